// The launch with Windows against a running machine: reg.exe started elevated by its full path, its
// parameters read back by the Microsoft command-line rules and applied as reg.exe would apply them, a
// refused elevation, and the theme answer read from the user's own registry key.
#include <core/AutoStart.h>
#include <core/OSError.h>
#include <core/PlatformOSUtil.h>
#include <core/Text.h>

#include <sim/Machine.h>
#include <sim/Process.h>
#include <sim/User.h>

#include <win32sim/Win32Controls.h>
#include <windows.h>

#include <gtest/gtest.h>

namespace {

const sim::UserIdentity kCarol{"carol", false, 2, {0x7101, 0}};

class AutoStartTest : public ::testing::Test {
protected:
    void SetUp() override { win32sim::ClearShellExecutions(); }
    void TearDown() override {
        win32sim::SetShellExecuteResult(nullptr);
        win32sim::ClearShellExecutions();
        machine.Shutdown();
    }
    static void AsCarol(const std::function<void()>& body) {
        sim::UserProcess process("memgui.exe", kCarol);
        process.Run(body);
    }
    sim::Machine machine;
};

// The arguments of a command line after the program's name, split as the Microsoft C runtime splits
// them: blanks outside quotes separate; 2n backslashes before a quote give n and the quote toggles
// quoting, 2n+1 give n and a literal quote; other backslashes are literal; "" inside quotes is a quote.
std::vector<std::string> SplitArguments(const std::string& line) {
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false, quoted = false;
    for (size_t i = 0; i < line.size();) {
        char c = line[i];
        if (!quoted && (c == ' ' || c == '\t')) {
            if (inArgument) arguments.push_back(current);
            current.clear();
            inArgument = false;
            i++;
            continue;
        }
        inArgument = true;
        if (c == '\\') {
            size_t count = 0;
            while (i < line.size() && line[i] == '\\') count++, i++;
            if (i < line.size() && line[i] == '"') {
                current.append(count / 2, '\\');
                if (count % 2) current += '"', i++;
            } else {
                current.append(count, '\\');
            }
        } else if (c == '"') {
            if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                current += '"';
                i += 2;
            } else {
                quoted = !quoted;
                i++;
            }
        } else {
            current += c;
            i++;
        }
    }
    if (inArgument) arguments.push_back(current);
    return arguments;
}

// What reg.exe does with "ADD HKLM\key /v name /t REG_SZ /d data" and "DELETE HKLM\key /v name /f", with
// the calling thread's token.
DWORD RegExeAsCaller(const win32sim::ShellExecution& execution) {
    std::vector<std::string> a = SplitArguments(Utf16ToUtf8(execution.Parameters));
    if (a.size() < 4 || a[1].rfind("HKLM\\", 0) != 0 || a[2] != "/v") return ERROR_INVALID_PARAMETER;
    std::u16string key = Utf8ToUtf16(a[1].substr(5)), name = Utf8ToUtf16(a[3]);
    HKEY handle = nullptr;
    if (a[0] == "ADD" && a.size() == 8 && a[4] == "/t" && a[5] == "REG_SZ" && a[6] == "/d") {
        std::u16string data = Utf8ToUtf16(a[7]);
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr) !=
            ERROR_SUCCESS)
            return ERROR_ACCESS_DENIED;
        RegSetValueExW(handle, name.c_str(), 0, REG_SZ, (const BYTE*)data.c_str(), (DWORD)(data.size() + 1) * 2);
    } else if (a[0] == "DELETE" && a.size() == 5 && a[4] == "/f") {
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &handle) != ERROR_SUCCESS)
            return ERROR_SUCCESS;
        RegDeleteValueW(handle, name.c_str());
    } else {
        return ERROR_INVALID_PARAMETER;
    }
    RegCloseKey(handle);
    return ERROR_SUCCESS;
}

// reg.exe started elevated: as the user's elevated token, HKLM being the administrators' to change.
DWORD ApplyRegExe(const win32sim::ShellExecution& execution) {
    sim::UserIdentity elevated = kCarol;
    elevated.Administrator = true;
    sim::Impersonate(elevated, SecurityImpersonation);
    DWORD result = RegExeAsCaller(execution);
    sim::RevertToSelf();
    return result;
}

std::u16string RunValue() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_READ, &key))
        return u"(no key)";
    char16_t data[512] = {};
    DWORD type = 0, size = sizeof(data) - 2;
    LSTATUS error = RegQueryValueExW(key, u"QuillbarrowRamDisk", nullptr, &type, (BYTE*)data, &size);
    RegCloseKey(key);
    if (error || type != REG_SZ) return u"(no value)";
    return data;
}

TEST(AutoStartParameters, ReadBackAsOneDataArgumentHoldingTheQuotedPath) {
    const std::string run = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    const struct {
        std::string Program;
        std::string Data; // what reg.exe stores
    } cases[] = {
        {"C:\\Program Files\\Quillbarrow RAM Disk\\memgui.exe",
         "\"C:\\Program Files\\Quillbarrow RAM Disk\\memgui.exe\" /hide"},
        {"D:\\memgui.exe", "\"D:\\memgui.exe\" /hide"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitArguments(TAutoStart(c.Program).AddParameters()),
                  (std::vector<std::string>{"ADD", run, "/v", "QuillbarrowRamDisk", "/t", "REG_SZ", "/d", c.Data}))
            << c.Program;
    }
    EXPECT_EQ(SplitArguments(TAutoStart::DeleteParameters()),
              (std::vector<std::string>{"DELETE", run, "/v", "QuillbarrowRamDisk", "/f"}));
}

TEST_F(AutoStartTest, RegExeChangesTheRunValueOnlyWhenNeeded) {
    AsCarol([] {
        const std::string program = "C:\\Program Files\\Quillbarrow RAM Disk\\memgui.exe";
        TAutoStart autoStart(program);
        EXPECT_FALSE(autoStart.GetEnabled()) << "a fresh machine has no Run key";
        // Carol's own program changes nothing there: only the elevated reg.exe does.
        win32sim::ShellExecution direct{};
        direct.Parameters = Utf8ToUtf16(autoStart.AddParameters());
        EXPECT_EQ(RegExeAsCaller(direct), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_FALSE(autoStart.GetEnabled());
        win32sim::SetShellExecuteResult(ApplyRegExe);

        autoStart.SetEnabled(true);
        EXPECT_TRUE(autoStart.GetEnabled());
        EXPECT_EQ(RunValue(), Utf8ToUtf16("\"" + program + "\" /hide"));
        std::vector<win32sim::ShellExecution> started = win32sim::ShellExecutions();
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].Verb, u"runas");
        EXPECT_EQ(started[0].File, u"C:\\Windows\\System32\\reg.exe") << "never a bare name the shell searches for";
        EXPECT_EQ(started[0].Parameters, Utf8ToUtf16(autoStart.AddParameters()));
        EXPECT_FALSE(started[0].HasDirectory);
        EXPECT_EQ(started[0].Show, SW_HIDE);
        EXPECT_EQ(started[0].Mask, 0u);

        autoStart.SetEnabled(true);
        EXPECT_EQ(win32sim::ShellExecutions().size(), 1u) << "enabled already: nothing started";

        autoStart.SetEnabled(false);
        EXPECT_FALSE(autoStart.GetEnabled()) << "the key stays, without the value";
        EXPECT_EQ(RunValue(), u"(no value)");
        ASSERT_EQ(win32sim::ShellExecutions().size(), 2u);
        EXPECT_EQ(win32sim::ShellExecutions()[1].Parameters, Utf8ToUtf16(TAutoStart::DeleteParameters()));

        // The user refuses the elevation: the system error is raised and nothing changed.
        win32sim::SetShellExecuteResult([](const win32sim::ShellExecution&) { return (DWORD)ERROR_CANCELLED; });
        try {
            autoStart.SetEnabled(true);
            ADD_FAILURE() << "no error raised";
        } catch (const EOSError& error) {
            EXPECT_EQ(error.ErrorCode, (uint32_t)ERROR_CANCELLED);
            EXPECT_EQ(std::string(error.what()).rfind("System Error.  Code: 1223.\r\n", 0), 0u) << error.what();
        }
        EXPECT_FALSE(autoStart.GetEnabled());
    });
}

TEST_F(AutoStartTest, TheDarkThemeIsAnExplicitZeroInTheUsersKey) {
    AsCarol([] {
        const char16_t* personalize = u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
        TPlatformOSUtil os;
        EXPECT_FALSE(os.IsDarkTheme()) << "no key";
        HKEY key = nullptr;
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_CURRENT_USER, personalize, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        EXPECT_FALSE(os.IsDarkTheme()) << "no value";
        const struct {
            DWORD Type;
            std::vector<uint8_t> Data;
            bool Dark;
        } cases[] = {
            {REG_DWORD, {1, 0, 0, 0}, false},
            {REG_DWORD, {0, 0, 0, 0}, true},
            {REG_SZ, {'0', 0, 0, 0}, false},
            {REG_BINARY, {0}, false},
        };
        for (const auto& c : cases) {
            ASSERT_EQ(RegSetValueExW(key, u"AppsUseLightTheme", 0, c.Type, c.Data.data(), (DWORD)c.Data.size()),
                      ERROR_SUCCESS);
            EXPECT_EQ(os.IsDarkTheme(), c.Dark) << c.Type << " " << (int)c.Data[0];
        }
        RegCloseKey(key);
    });
    // Another user's key is not carol's.
    sim::UserProcess bob("memgui.exe", sim::UserIdentity{"bob", false, 3, {0x7102, 0}});
    bob.Run([] { EXPECT_FALSE(TPlatformOSUtil().IsDarkTheme()); });
}

} // namespace
