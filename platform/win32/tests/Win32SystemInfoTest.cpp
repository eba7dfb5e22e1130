// The system's answers to programs against a running machine: the names of the user and the computer,
// special folders, disk space, the environment and temporary files, file times, locale facts and system
// metrics, each with Windows' size rules and error codes.
#include <sim/Machine.h>
#include <sim/Process.h>
#include <sim/User.h>
#include <wdm.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <sys/time.h>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

const sim::UserIdentity kAlice{"alice", false, 2, {0x4201, 0}};
const sim::UserIdentity kAdmin{"admin", true, 2, {0x4202, 0}};

std::u16string Text(const WCHAR* text) { return text; }
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

void SetValue(HKEY root, const char16_t* subKey, const char16_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, subKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, (const BYTE*)data, size), ERROR_SUCCESS);
    RegCloseKey(key);
}
void SetText(HKEY root, const char16_t* subKey, const char16_t* name, const char16_t* text, DWORD type = REG_SZ) {
    SetValue(root, subKey, name, type, text, (DWORD)((std::char_traits<char16_t>::length(text) + 1) * 2));
}
void SetNumber(HKEY root, const char16_t* subKey, const char16_t* name, DWORD value) {
    SetValue(root, subKey, name, REG_DWORD, &value, sizeof(value));
}

// The FILETIME of a UTC calendar time, by the C library's own calendar.
ULONGLONG FileTimeOf(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return (ULONGLONG)timegm(&t) * 10000000ull + 116444736000000000ull;
}
ULONGLONG Ticks(const FILETIME& time) { return ((ULONGLONG)time.dwHighDateTime << 32) | time.dwLowDateTime; }

class Win32SystemInfo : public ::testing::Test {
protected:
    void SetUp() override {
        c = sim::HostDriveFolder('C');
        // The profile folder, as the machine's logon makes it.
        fs::create_directories(c / "Users" / "alice" / "folder");
        std::ofstream(c / "Users" / "alice" / "file.txt") << "text";
    }
    void TearDown() override { machine.Shutdown(); }

    void As(const sim::UserIdentity& who, const std::function<void()>& body) {
        sim::UserProcess process("app.exe", who);
        process.Run(body);
    }
    void AsAlice(const std::function<void()>& body) { As(kAlice, body); }

    sim::Machine machine;
    fs::path c;
};

// The name is the account's as first given, whoever asks in what case; impersonation names the client; the
// size counts the terminator, and a buffer too small says how big it must be.
TEST_F(Win32SystemInfo, TheUserNameIsTheCallersAccount) {
    As(sim::UserIdentity{"Carol", false, 2, {}}, [] {});
    struct Case {
        sim::UserIdentity Who;
        const char16_t* Name;
    };
    const Case cases[] = {
        {kAlice, u"alice"},
        {sim::UserIdentity{"carol", false, 3, {}}, u"Carol"},
        {sim::SystemUser(), u"SYSTEM"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Who.UserName);
        As(k.Who, [&k] {
            WCHAR name[UNLEN + 1];
            DWORD size = UNLEN + 1;
            ASSERT_TRUE(GetUserNameW(name, &size)) << GetLastError();
            EXPECT_EQ(Text(name), k.Name);
            DWORD length = (DWORD)std::char_traits<char16_t>::length(k.Name);
            EXPECT_EQ(size, length + 1);
            size = length;
            name[0] = u'#';
            EXPECT_FALSE(GetUserNameW(name, &size));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
            EXPECT_EQ(size, length + 1);
            EXPECT_EQ(name[0], u'#') << "nothing written";
            size = 0;
            EXPECT_FALSE(GetUserNameW(nullptr, &size));
            EXPECT_EQ(size, length + 1);
            EXPECT_FALSE(GetUserNameW(name, nullptr));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        });
    }
    AsAlice([] {
        sim::Impersonate(sim::UserIdentity{"dave", false, 2, {}}, SecurityImpersonation);
        WCHAR name[UNLEN + 1];
        DWORD size = UNLEN + 1;
        EXPECT_TRUE(GetUserNameW(name, &size));
        EXPECT_EQ(Text(name), u"dave");
        sim::RevertToSelf();
    });
}

// The name of the machine's registry; its length without the terminator on success, the size needed with
// it when the buffer is too small (ERROR_BUFFER_OVERFLOW, not ERROR_INSUFFICIENT_BUFFER).
TEST_F(Win32SystemInfo, TheComputerNameComesFromTheRegistry) {
    auto ask = [](DWORD size, const char16_t* name, DWORD answered, DWORD error) {
        WCHAR buffer[MAX_COMPUTERNAME_LENGTH + 1] = {u'#'};
        SetLastError(777);
        EXPECT_EQ(GetComputerNameW(buffer, &size) != FALSE, error == ERROR_SUCCESS);
        EXPECT_EQ(GetLastError(), error == ERROR_SUCCESS ? 777u : error);
        EXPECT_EQ(size, answered);
        EXPECT_EQ(Text(buffer), name);
    };
    AsAlice([&] {
        ask(MAX_COMPUTERNAME_LENGTH + 1, u"WORKSTATION", 11, ERROR_SUCCESS);
        ask(12, u"WORKSTATION", 11, ERROR_SUCCESS);
        ask(11, u"#", 12, ERROR_BUFFER_OVERFLOW);
        ask(0, u"#", 12, ERROR_BUFFER_OVERFLOW);
        EXPECT_FALSE(GetComputerNameW(nullptr, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    });
    As(kAdmin, [] {
        SetText(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName",
                u"LAB-7");
    });
    AsAlice([&] { ask(16, u"LAB-7", 5, ERROR_SUCCESS); });
}

// Per-user folders lie in the caller's profile, the all-users data folder is C:\ProgramData; a folder is
// made with CSIDL_FLAG_CREATE, is E_FAIL when missing without it, and an unknown CSIDL is E_INVALIDARG.
TEST_F(Win32SystemInfo, SpecialFoldersOfTheUserAndOfAllUsers) {
    AsAlice([this] {
        struct Case {
            int Csidl;
            HANDLE Token;
            HRESULT Result;
            const char16_t* Path;
        };
        const Case cases[] = {
            {CSIDL_APPDATA, nullptr, E_FAIL, u""},
            {CSIDL_APPDATA | CSIDL_FLAG_DONT_VERIFY, nullptr, S_OK, u"C:\\Users\\alice\\AppData\\Roaming"},
            {CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, S_OK, u"C:\\Users\\alice\\AppData\\Roaming"},
            {CSIDL_APPDATA, nullptr, S_OK, u"C:\\Users\\alice\\AppData\\Roaming"},
            {CSIDL_LOCAL_APPDATA, nullptr, E_FAIL, u""},
            {CSIDL_PROFILE, nullptr, S_OK, u"C:\\Users\\alice"},
            {CSIDL_COMMON_APPDATA, nullptr, S_OK, u"C:\\ProgramData"},
            {CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, S_OK, u"C:\\ProgramData"},
            {CSIDL_WINDOWS, nullptr, S_OK, u"C:\\Windows"},
            {CSIDL_APPDATA | CSIDL_FLAG_DONT_VERIFY, INVALID_HANDLE_VALUE, S_OK,
             u"C:\\Users\\Default\\AppData\\Roaming"},
            {0x0099, nullptr, E_INVALIDARG, u""},
            // Another user's profile is theirs to make folders in.
            {CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, INVALID_HANDLE_VALUE, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
             u""},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.Csidl);
            WCHAR path[MAX_PATH] = {u'#'};
            EXPECT_EQ(SHGetFolderPathW(nullptr, k.Csidl, k.Token, SHGFP_TYPE_CURRENT, path), k.Result);
            EXPECT_EQ(Text(path), k.Path);
        }
        EXPECT_TRUE(fs::is_directory(c / "Users" / "alice" / "AppData" / "Roaming"));
        EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, nullptr), E_INVALIDARG);
        WCHAR path[MAX_PATH];
        EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 7, path), E_INVALIDARG);
    });
    As(sim::SystemUser(), [] {
        WCHAR path[MAX_PATH];
        EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_DONT_VERIFY, nullptr, 0, path), S_OK);
        EXPECT_EQ(Text(path), u"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming");
    });
}

// The space of the host drive C: is its file system's; a file, a missing folder and a missing drive fail.
TEST_F(Win32SystemInfo, DiskSpaceOfAFolderAndItsErrors) {
    struct statvfs host {};
    ASSERT_EQ(statvfs(c.c_str(), &host), 0);
    AsAlice([&host] {
        for (const char16_t* folder : {u"C:\\", u"C:", u"c:\\Users\\alice\\folder"}) {
            SCOPED_TRACE(Narrow(folder));
            ULARGE_INTEGER available{}, total{}, free{};
            ASSERT_TRUE(GetDiskFreeSpaceExW(folder, &available, &total, &free)) << GetLastError();
            EXPECT_EQ(total.QuadPart, (ULONGLONG)host.f_blocks * host.f_frsize);
            EXPECT_LE(available.QuadPart, free.QuadPart);
            EXPECT_LE(free.QuadPart, total.QuadPart);
            EXPECT_TRUE(GetDiskFreeSpaceExW(folder, nullptr, nullptr, nullptr)) << "every output is optional";
        }
        struct Case {
            const char16_t* Folder;
            DWORD Error;
        };
        const Case cases[] = {
            {u"C:\\Users\\alice\\file.txt", ERROR_DIRECTORY},
            {u"C:\\Users\\alice\\missing", ERROR_PATH_NOT_FOUND},
            {u"C:\\Users\\alice\\missing\\deeper", ERROR_PATH_NOT_FOUND},
            {u"Q:\\", ERROR_PATH_NOT_FOUND},
            {u"relative", ERROR_INVALID_NAME},
            {nullptr, ERROR_PATH_NOT_FOUND},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.Folder ? Narrow(k.Folder) : "null");
            ULARGE_INTEGER total{{123, 0}};
            EXPECT_FALSE(GetDiskFreeSpaceExW(k.Folder, nullptr, &total, nullptr));
            EXPECT_EQ(GetLastError(), k.Error);
            EXPECT_EQ(total.QuadPart, 123u) << "untouched";
        }
    });
}

// The host drive C: answers as its file system stand-in does; a root is written with its backslash, and a
// name longer than its buffer, a missing drive and a missing root fail.
TEST_F(Win32SystemInfo, VolumeInformationOfARootAndItsErrors) {
    AsAlice([] {
        WCHAR label[MAX_PATH + 1] = {u'x'}, name[MAX_PATH + 1] = {};
        DWORD serial = 0, longest = 0, flags = 0;
        ASSERT_TRUE(GetVolumeInformationW(u"C:\\", label, MAX_PATH + 1, &serial, &longest, &flags, name, MAX_PATH + 1))
            << GetLastError();
        EXPECT_EQ(Text(name), u"NTFS");
        EXPECT_EQ(Text(label), u"");
        EXPECT_EQ(longest, 255u);
        EXPECT_NE(flags & FILE_UNICODE_ON_DISK, 0u);
        EXPECT_TRUE(GetVolumeInformationW(u"c:/", nullptr, 0, nullptr, nullptr, nullptr, name, 5))
            << "every output is optional; four characters and the terminator fit";
        struct Case {
            const char16_t* Root;
            DWORD NameUnits;
            DWORD Error;
        };
        const Case cases[] = {
            {u"C:", MAX_PATH + 1, ERROR_INVALID_NAME},
            {u"relative\\", MAX_PATH + 1, ERROR_INVALID_NAME},
            {u"Q:\\", MAX_PATH + 1, ERROR_PATH_NOT_FOUND},
            {nullptr, MAX_PATH + 1, ERROR_PATH_NOT_FOUND},
            {u"C:\\", 4, ERROR_BAD_LENGTH},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.Root ? Narrow(k.Root) : "null");
            WCHAR kept[MAX_PATH + 1] = {u'k', 0};
            EXPECT_FALSE(GetVolumeInformationW(k.Root, nullptr, 0, nullptr, nullptr, nullptr, kept, k.NameUnits));
            EXPECT_EQ(GetLastError(), k.Error);
            EXPECT_EQ(Text(kept), u"k") << "untouched";
        }
        // The error mode is the process's, answered as set.
        const UINT before = SetErrorMode(SEM_FAILCRITICALERRORS);
        EXPECT_EQ(GetErrorMode(), UINT(SEM_FAILCRITICALERRORS));
        EXPECT_EQ(SetErrorMode(before), UINT(SEM_FAILCRITICALERRORS));
    });
}

// The environment of a logon from the registry and the caller's token; unknown references stay; sizes
// count the terminator and a buffer too small is not written.
TEST_F(Win32SystemInfo, EnvironmentReferencesExpandAsAtLogon) {
    AsAlice([] {
        struct Case {
            const char16_t* Source;
            const char16_t* Expanded;
        };
        const Case cases[] = {
            {u"%USERNAME%", u"alice"},
            {u"%username%@%COMPUTERNAME%", u"alice@WORKSTATION"},
            {u"%USERPROFILE%", u"C:\\Users\\alice"},
            {u"%APPDATA%\\Maker", u"C:\\Users\\alice\\AppData\\Roaming\\Maker"},
            {u"%LOCALAPPDATA%", u"C:\\Users\\alice\\AppData\\Local"},
            {u"%TEMP%", u"C:\\Users\\alice\\AppData\\Local\\Temp"},
            {u"%HOMEDRIVE%%HOMEPATH%", u"C:\\Users\\alice"},
            {u"%SystemRoot%|%windir%|%SystemDrive%", u"C:\\Windows|C:\\Windows|C:"},
            {u"%ComSpec%", u"C:\\Windows\\system32\\cmd.exe"},
            {u"%ProgramData%|%ALLUSERSPROFILE%|%PUBLIC%", u"C:\\ProgramData|C:\\ProgramData|C:\\Users\\Public"},
            {u"%NOPE%", u"%NOPE%"},
            {u"%NOPE%%USERNAME%", u"%NOPE%alice"},
            {u"%NOPE%USERNAME%", u"%NOPEalice"}, // the closing % of a name that is none may open the next
            {u"100%", u"100%"},
            {u"%%", u"%%"},
            {u"", u""},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(Narrow(k.Source));
            WCHAR out[MAX_PATH + 1];
            DWORD length = (DWORD)std::char_traits<char16_t>::length(k.Expanded);
            EXPECT_EQ(ExpandEnvironmentStringsW(k.Source, out, MAX_PATH + 1), length + 1);
            EXPECT_EQ(Text(out), k.Expanded);
            out[0] = u'#';
            EXPECT_EQ(ExpandEnvironmentStringsW(k.Source, out, length), length + 1);
            EXPECT_EQ(out[0], u'#');
            EXPECT_EQ(ExpandEnvironmentStringsW(k.Source, nullptr, 0), length + 1);
        }
        WCHAR value[64];
        EXPECT_EQ(GetEnvironmentVariableW(u"username", value, 64), 5u);
        EXPECT_EQ(Text(value), u"alice");
        EXPECT_EQ(GetEnvironmentVariableW(u"USERNAME", value, 5), 6u);
        EXPECT_EQ(GetEnvironmentVariableW(u"NOPE", value, 64), 0u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ENVVAR_NOT_FOUND);
    });
    // The user's own variables follow the system's and may refer to them.
    AsAlice([] {
        SetText(HKEY_CURRENT_USER, u"Environment", u"TMP", u"%USERPROFILE%\\tmp", REG_EXPAND_SZ);
        SetText(HKEY_CURRENT_USER, u"Environment", u"Path", u"%USERPROFILE%\\bin", REG_EXPAND_SZ);
        WCHAR out[MAX_PATH];
        ExpandEnvironmentStringsW(u"%TMP%|%Path%", out, MAX_PATH);
        EXPECT_EQ(Text(out), u"C:\\Users\\alice\\tmp|C:\\Windows\\system32;C:\\Windows;C:\\Users\\alice\\bin");
    });
}

// The temporary folder with its backslash, from TMP, TEMP or the profile; the size needed counts the
// terminator and leaves the buffer alone.
TEST_F(Win32SystemInfo, TheTemporaryFolderEndsInABackslash) {
    AsAlice([] {
        const std::u16string expected = u"C:\\Users\\alice\\AppData\\Local\\Temp\\";
        WCHAR path[MAX_PATH + 1];
        EXPECT_EQ(GetTempPathW(MAX_PATH + 1, path), expected.size());
        EXPECT_EQ(Text(path), expected);
        path[0] = u'#';
        EXPECT_EQ(GetTempPathW((DWORD)expected.size(), path), expected.size() + 1);
        EXPECT_EQ(path[0], u'#');
        EXPECT_EQ(GetTempPathW(0, nullptr), expected.size() + 1);
        EXPECT_EQ(GetTempPathW((DWORD)expected.size() + 1, path), expected.size());

        SetText(HKEY_CURRENT_USER, u"Environment", u"TMP", u"D:\\scratch", REG_SZ);
        EXPECT_EQ(GetTempPathW(MAX_PATH + 1, path), 11u);
        EXPECT_EQ(Text(path), u"D:\\scratch\\") << "TMP before TEMP, existing or not";
    });
}

// A chosen number makes a new empty file whose name no file has; a given number only names one; a path
// that is no folder, a folder the caller may not write in, and a name too long fail with their codes.
TEST_F(Win32SystemInfo, TemporaryFileNamesAreMadeOnce) {
    AsAlice([this] {
        WCHAR name[MAX_PATH];
        UINT first = GetTempFileNameW(u"C:\\Users\\alice", u"memgui.exe", 0, name);
        ASSERT_NE(first, 0u) << GetLastError();
        std::u16string made = name;
        EXPECT_EQ(made.substr(0, 18), u"C:\\Users\\alice\\mem");
        EXPECT_EQ(made.substr(made.size() - 4), u".TMP");
        fs::path host = c / "Users" / "alice" / Narrow(made.substr(15));
        ASSERT_TRUE(fs::is_regular_file(host));
        EXPECT_EQ(fs::file_size(host), 0u);
        // The next number's file exists already: it is passed over.
        char next[16];
        std::snprintf(next, sizeof(next), "mem%X.TMP", first + 1);
        std::ofstream(c / "Users" / "alice" / next) << "taken";
        UINT second = GetTempFileNameW(u"C:\\Users\\alice\\", u"mem", 0, name);
        EXPECT_EQ(second, first + 2);
        EXPECT_TRUE(fs::is_regular_file(c / "Users" / "alice" / Narrow(Text(name).substr(15))));
        EXPECT_EQ(fs::file_size(c / "Users" / "alice" / next), 5u) << "an existing file is not touched";

        EXPECT_EQ(GetTempFileNameW(u"C:\\Users\\alice", u"abc", 0x1234A, name), 0x234Au);
        EXPECT_EQ(Text(name), u"C:\\Users\\alice\\abc234A.TMP");
        EXPECT_FALSE(fs::exists(c / "Users" / "alice" / "abc234A.TMP")) << "a given number makes no file";

        struct Case {
            std::u16string Folder;
            DWORD Error;
        };
        const Case cases[] = {
            {u"C:\\Users\\alice\\missing", ERROR_DIRECTORY},
            {u"C:\\Users\\alice\\file.txt", ERROR_DIRECTORY},
            {u"C:\\Windows", ERROR_ACCESS_DENIED},
            {u"C:\\" + std::u16string(250, u'a'), ERROR_BUFFER_OVERFLOW},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(Narrow(k.Folder));
            EXPECT_EQ(GetTempFileNameW(k.Folder.c_str(), u"x", 0, name), 0u);
            EXPECT_EQ(GetLastError(), k.Error);
        }
    });
}

// Times and sizes of files and folders as the host file system keeps them; conversions to calendar dates
// and to the machine's local time.
TEST_F(Win32SystemInfo, FileTimesSizesAndTheirConversions) {
    const ULONGLONG y2k = FileTimeOf(2000, 1, 1, 0, 0, 0);
    struct timeval times[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(utimes((c / "Users" / "alice" / "file.txt").c_str(), times), 0);
    AsAlice([y2k] {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        ASSERT_TRUE(GetFileAttributesExW(u"C:\\Users\\alice\\file.txt", GetFileExInfoStandard, &data));
        EXPECT_EQ(Ticks(data.ftLastWriteTime), y2k);
        EXPECT_EQ(data.nFileSizeLow, 4u);
        EXPECT_EQ(data.nFileSizeHigh, 0u);
        EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
        ASSERT_TRUE(GetFileAttributesExW(u"C:\\Users\\alice\\folder", GetFileExInfoStandard, &data));
        EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
        EXPECT_EQ(data.nFileSizeLow, 0u);
        EXPECT_FALSE(GetFileAttributesExW(u"C:\\Users\\alice\\missing", GetFileExInfoStandard, &data));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        EXPECT_FALSE(GetFileAttributesExW(u"C:\\Users\\alice\\file.txt", GetFileExMaxInfoLevel, &data));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

        struct Case {
            ULONGLONG Ticks;
            SYSTEMTIME Time; // year, month, day of week, day, hour, minute, second, ms
        };
        const Case cases[] = {
            {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
            {y2k, {2000, 1, 6, 1, 0, 0, 0, 0}},
            {FileTimeOf(2024, 2, 29, 12, 34, 56) + 7890000, {2024, 2, 4, 29, 12, 34, 56, 789}},
            {FileTimeOf(2100, 3, 1, 23, 59, 59), {2100, 3, 1, 1, 23, 59, 59, 0}},
            {FileTimeOf(1999, 12, 31, 23, 59, 59) + 9999999, {1999, 12, 5, 31, 23, 59, 59, 999}},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.Ticks);
            FILETIME time{(DWORD)k.Ticks, (DWORD)(k.Ticks >> 32)};
            SYSTEMTIME t{};
            ASSERT_TRUE(FileTimeToSystemTime(&time, &t));
            EXPECT_EQ(std::memcmp(&t, &k.Time, sizeof(t)), 0)
                << t.wYear << "-" << t.wMonth << "-" << t.wDay << " (" << t.wDayOfWeek << ") " << t.wHour << ":"
                << t.wMinute << ":" << t.wSecond << "." << t.wMilliseconds;
        }
        FILETIME tooLate{0, 0x80000000u};
        SYSTEMTIME t{};
        EXPECT_FALSE(FileTimeToSystemTime(&tooLate, &t));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

        FILETIME utc{(DWORD)y2k, (DWORD)(y2k >> 32)}, local{};
        ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
        EXPECT_EQ(Ticks(local), y2k) << "a machine without a time zone keeps UTC";
    });
    for (LONG bias : {-60, 300}) {
        SCOPED_TRACE(bias);
        As(kAdmin, [bias] {
            SetNumber(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation", u"ActiveTimeBias",
                      (DWORD)bias);
        });
        AsAlice([y2k, bias] {
            FILETIME utc{(DWORD)y2k, (DWORD)(y2k >> 32)}, local{};
            ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
            EXPECT_EQ((LONGLONG)Ticks(local) - (LONGLONG)y2k, -(LONGLONG)bias * 600000000ll);
        });
    }
}

// The first day of the week of the locale, the user's own choice for the user's default locale; Windows'
// size rules in both character sets.
TEST_F(Win32SystemInfo, TheFirstDayOfTheWeekOfALocale) {
    AsAlice([] {
        struct Case {
            LCID Locale;
            LCTYPE Type;
            const char16_t* Text; // null: fails with Error
            DWORD Error;
        };
        const Case cases[] = {
            {LOCALE_USER_DEFAULT, LOCALE_IFIRSTDAYOFWEEK, u"6", 0}, // English (United States): Sunday
            {LOCALE_SYSTEM_DEFAULT, LOCALE_IFIRSTDAYOFWEEK, u"6", 0},
            {0x0407, LOCALE_IFIRSTDAYOFWEEK, u"0", 0},
            {0x0C07, LOCALE_IFIRSTDAYOFWEEK, u"0", 0}, // German (Austria), by its language
            {0x0809, LOCALE_IFIRSTDAYOFWEEK, u"0", 0},
            {0x0411, LOCALE_IFIRSTDAYOFWEEK, u"6", 0},
            {0x0407, LOCALE_ILANGUAGE, u"0407", 0},
            {LOCALE_USER_DEFAULT, LOCALE_ILANGUAGE, u"0409", 0},
            {0x0436, LOCALE_IFIRSTDAYOFWEEK, nullptr, ERROR_INVALID_PARAMETER}, // a locale the machine lacks
            {0x00100407, LOCALE_IFIRSTDAYOFWEEK, nullptr, ERROR_INVALID_PARAMETER},
            {0x0407, 0x9999, nullptr, ERROR_INVALID_FLAGS},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.Locale);
            WCHAR text[8] = {u'#'};
            char narrow[8] = {'#'};
            int length = k.Text ? (int)std::char_traits<char16_t>::length(k.Text) + 1 : 0;
            SetLastError(777);
            EXPECT_EQ(GetLocaleInfoW(k.Locale, k.Type, text, 8), length);
            EXPECT_EQ(GetLocaleInfoA(k.Locale, k.Type, narrow, 8), length);
            EXPECT_EQ(GetLastError(), k.Text ? 777u : k.Error);
            if (!k.Text) continue;
            EXPECT_EQ(Text(text), k.Text);
            EXPECT_EQ(std::string(narrow), Narrow(k.Text));
            EXPECT_EQ(GetLocaleInfoW(k.Locale, k.Type, nullptr, 0), length) << "the size needed";
            text[0] = u'#';
            EXPECT_EQ(GetLocaleInfoW(k.Locale, k.Type, text, length - 1), 0);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
            EXPECT_EQ(GetLocaleInfoA(k.Locale, k.Type, narrow, length - 1), 0);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        }
        WCHAR text[4];
        EXPECT_EQ(GetLocaleInfoW(0x0407, LOCALE_IFIRSTDAYOFWEEK, nullptr, 4), 0);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

        // The user's own choice, and the user's own locale.
        SetText(HKEY_CURRENT_USER, u"Control Panel\\International", u"iFirstDayOfWeek", u"2");
        EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_IFIRSTDAYOFWEEK, text, 4), 2);
        EXPECT_EQ(Text(text), u"2");
        EXPECT_EQ(GetLocaleInfoW(0x0409, LOCALE_IFIRSTDAYOFWEEK, text, 4), 2);
        EXPECT_EQ(Text(text), u"2") << "the user's locale by its id";
        EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_IFIRSTDAYOFWEEK | LOCALE_NOUSEROVERRIDE, text, 4), 2);
        EXPECT_EQ(Text(text), u"6");
        EXPECT_EQ(GetLocaleInfoW(0x0407, LOCALE_IFIRSTDAYOFWEEK, text, 4), 2);
        EXPECT_EQ(Text(text), u"0") << "another locale has no user choice";
        SetText(HKEY_CURRENT_USER, u"Control Panel\\International", u"iFirstDayOfWeek", u"9");
        SetText(HKEY_CURRENT_USER, u"Control Panel\\International", u"Locale", u"00000407");
        EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_IFIRSTDAYOFWEEK, text, 4), 2);
        EXPECT_EQ(Text(text), u"0") << "a choice that is no day is passed over";
    });
}

// Icon sizes at the user's resolution; an index without a metric answers 0.
TEST_F(Win32SystemInfo, IconMetricsFollowTheDisplayResolution) {
    struct Case {
        DWORD Dpi; // 0: no value
        int Small, Large;
    };
    const Case cases[] = {{0, 16, 32}, {96, 16, 32}, {120, 20, 40}, {144, 24, 48}, {192, 32, 64}, {12, 16, 32}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Dpi);
        AsAlice([&k] {
            if (k.Dpi) SetNumber(HKEY_CURRENT_USER, u"Control Panel\\Desktop", u"LogPixels", k.Dpi);
            EXPECT_EQ(GetSystemMetrics(SM_CXSMICON), k.Small);
            EXPECT_EQ(GetSystemMetrics(SM_CYSMICON), k.Small);
            EXPECT_EQ(GetSystemMetrics(SM_CXICON), k.Large);
            EXPECT_EQ(GetSystemMetrics(SM_CYICON), k.Large);
            EXPECT_EQ(GetSystemMetrics(9999), 0);
        });
    }
}

} // namespace
