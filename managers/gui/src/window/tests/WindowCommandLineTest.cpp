// The window's command line against a recording window: the tokenizer, the switch tests, every command with
// its values and errors, the add command's parameter list and its undo, the refusal when the window may not
// be controlled, and lines handed over by a second start.
#include "NotPermitted.h"
#include "ProgramSwitches.h"
#include "WindowCommandLine.h"

#include "core/BootVolume.h"
#include "core/CmdLineParams.h"
#include "core/ModuleResources.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Steps = std::vector<std::string>;

const std::string kNotPermitted = "ENotPermitted: You are running this application as a regular user and you "
                                  "cannot change any settings. In order to control the application you should "
                                  "launch it as administrator.";

// A window that records every operation as one line ("Mount R", "Unmount R force", "SaveConfig 1", ...),
// keeps its disks in a plain list and fails the operations named in FailOnce (once each).
class TRecordingWindow : public IWindowCommands {
public:
    bool Control = true;
    std::set<std::string> FailOnce;
    std::set<char> RefuseUnmount; // the unmount of these letters returns False (a refused forced retry)
    Steps Recorded;
    std::vector<std::unique_ptr<TUserVolume>> Disks;

    TUserVolume& AddDisk(TVolumeKind kind, char letter, bool mounted = false, const std::string& image = {},
                         bool saveToImage = false) {
        std::unique_ptr<TUserVolume> disk;
        if (kind == vkLogon) {
            disk = std::make_unique<TLogonVolume>();
        } else {
            disk = std::make_unique<TBootVolume>();
        }
        disk->SetLetter(letter);
        disk->Mounted = mounted;
        disk->ImageFile = image;
        disk->SaveToImage = saveToImage;
        Disks.push_back(std::move(disk));
        return *Disks.back();
    }
    std::string Letters() const {
        std::string letters;
        for (const auto& disk : Disks) letters += disk->Letter;
        return letters;
    }

    bool CanControl() const override { return Control; }
    size_t VolumeCount() const override { return Disks.size(); }
    TUserVolume& VolumeAt(size_t index) const override { return *Disks.at(index); }
    TUserVolume* FindByLetter(const std::string& text) const override {
        for (const auto& disk : Disks) {
            if (disk->MatchesLetter(text)) return disk.get();
        }
        return nullptr;
    }
    void AddVolume(std::unique_ptr<TUserVolume> volume) override {
        Step(std::string("Add ") + (volume->GetKind() == vkLogon ? "logon " : "boot ") + volume->Letter);
        Disks.push_back(std::move(volume));
    }
    void RemoveVolume(TUserVolume& volume) override {
        Step(std::string("Remove ") + volume.Letter);
        std::erase_if(Disks, [&](const auto& disk) { return disk.get() == &volume; });
    }
    void ImportConfig(const std::string& fileName) override { Step("ImportConfig " + fileName); }
    void SaveConfig(uint8_t parts) override { Step("SaveConfig " + std::to_string(parts)); }
    bool MountVolume(TUserVolume& volume) override {
        Step(std::string("Mount ") + volume.Letter);
        volume.Mounted = true;
        return true;
    }
    bool UnmountVolume(TUserVolume& volume, bool del, bool force) override {
        const char letter = volume.Letter;
        Step(std::string(del ? "Delete " : "Unmount ") + letter + (force ? " force" : ""));
        if (RefuseUnmount.contains(letter)) return false;
        volume.Mounted = false;
        if (del) std::erase_if(Disks, [&](const auto& disk) { return disk.get() == &volume; });
        return true;
    }
    void MountAll() override { Step("MountAll"); }
    void UnmountAll(bool force) override { Step(force ? "UnmountAll force" : "UnmountAll"); }
    void SaveToImage(TUserVolume& volume) override { Step(std::string("Save ") + volume.Letter); }

private:
    void Step(const std::string& step) {
        Recorded.push_back(step);
        if (FailOnce.erase(step) > 0) throw std::runtime_error(step + " failed");
    }
};

// What a run raised, as "class: message"; empty when nothing.
template <typename Run>
std::string Raised(Run run) {
    try {
        run();
    } catch (const ECmdLineError& error) {
        return std::string("ECmdLineError: ") + error.what();
    } catch (const ENotPermitted& error) {
        return std::string("ENotPermitted: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return {};
}

class WindowCommandLineTest : public ::testing::Test {
protected:
    // R: "At Logon", mounted, saved to its image at the end; S: "At Startup", not mounted; T: "At Logon",
    // mounted, without an image.
    void SetUp() override {
        Window.AddDisk(vkLogon, 'R', true, "C:\\Images\\r.img", true);
        Window.AddDisk(vkBoot, 'S');
        Window.AddDisk(vkLogon, 'T', true);
    }
    // The three disks again, nothing recorded.
    void Reset() {
        Window.Disks.clear();
        SetUp();
        Window.Recorded.clear();
    }
    std::string Run(const std::string& line) {
        return Raised([&] { Line.ProcessCommandLine(line); });
    }

    lang::TEmbeddedResources Resources;
    lang::TLanguage English{Resources, 0x0409};
    TRecordingWindow Window;
    TWindowCommandLine Line{Window, English};
};

TEST(SplitCommandLine, Tokens) {
    struct Case {
        std::string text;
        Steps tokens;
    } cases[] = {
        {"memgui.exe /mount:R", {"memgui.exe", "/mount:R"}},
        {"\"C:\\Program Files\\memgui.exe\" /mount:all", {"C:\\Program Files\\memgui.exe", "/mount:all"}},
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"/add:\"label=My Disk\",size=1M", {"/add:label=My Disk,size=1M"}},
        // Quotes switch the state; inside quotes a doubled one is a quote.
        {"a\"\"b", {"ab"}},
        {"\"say \"\"hi\"\" now\"", {"say \"hi\" now"}},
        {"a \"\" b", {"a", "b"}},
        {"\"\"", {}},
        {"", {}},
        {"    ", {}},
        {"  a   b  ", {"a", "b"}},
        {"a\tb \t c", {"a", "b", "c"}},
        // Backslashes count only before a quote.
        {"C:\\dir\\ x\\\\y", {"C:\\dir\\", "x\\\\y"}},
        {"a\\\"b", {"a\"b"}},
        {"\"a\\\\\" b", {"a\\", "b"}},
        {"\"a\\\\\\\" b\"", {"a\\\" b"}},
        {"/add:label=\\\"x y\\\"", {"/add:label=\"x", "y\""}},
        // An unclosed quote runs to the end.
        {"a \"b c", {"a", "b c"}},
        // 8-bit text passes byte for byte: Latin-1 bytes, UTF-8 sequences.
        {"/add:label=\xC4\xE9 /import:C:\\\xC3\xA9\xE2\x82\xAC.xml",
         {"/add:label=\xC4\xE9", "/import:C:\\\xC3\xA9\xE2\x82\xAC.xml"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SplitCommandLine(c.text), c.tokens);
    }
}

TEST(SplitCommandLine, ReadsBackEveryArgumentJoinWrote) {
    const std::vector<std::string> arguments[] = {
        {"C:\\Program Files\\memgui.exe", "/mount:all"},
        // A quote inside one argument never makes a second one (nor a second command).
        {"memgui", "/add:type=logon,letter=N,size=16M,label=Ann\" /del:all \"Bee"},
        {"memgui", "/add:letter=R,size=1M,label=\"a,b\""},
        {"memgui", "\"", "\"\"", "a\"b\"c", "\" /del:all"},
        // Backslashes before a quote, at an argument's end, and ones that stand alone.
        {"memgui", "/import:C:\\My Disks\\", "C:\\dir\\", "a\\\"b", "\\\\server\\share", "\\"},
        {"memgui", "/add:label=x\\\\\" y", "tab\there", "\xC3\xA9 \xE2\x82\xAC"},
    };
    for (const auto& line : arguments) {
        const std::string joined = JoinCommandLine(line);
        SCOPED_TRACE(joined);
        EXPECT_EQ(SplitCommandLine(joined), line);
    }
}

TEST(SplitCommandLine, SwitchesAndValues) {
    struct Case {
        std::string name, token;
        bool matches;
        std::string value;
    } values[] = {
        {"mount", "/mount:R", true, "R"},      {"mount", "/MOUNT:r", true, "r"},
        {"mount", "-Mount:all", true, "all"},  {"mount", "/mount:", false, ""},
        {"mount", "-mount:", false, ""},       {"mount", "/mount", false, ""},
        {"mount", "mount:R", false, ""},       {"mount", "/mountx:R", false, ""},
        {"mount", "+mount:R", false, ""},      {"import", "/import:\"C:\\a b.xml\"", true, "C:\\a b.xml"},
        {"import", "/import:\"\"", false, ""}, {"add", "/add:letter=R:,size=1M", true, "letter=R:,size=1M"},
    };
    for (const Case& c : values) {
        SCOPED_TRACE(c.token);
        std::string value;
        EXPECT_EQ(GetSwitchValue(c.name, c.token, value), c.matches);
        if (c.matches) {
            EXPECT_EQ(value, c.value);
        }
    }
    struct Switch {
        std::string token;
        bool matches;
    } switches[] = {{"/force", true},   {"-FORCE", true}, {"/Force", true},  {"/force:1", false},
                    {"/forced", false}, {"force", false}, {"//force", false}};
    for (const Switch& c : switches) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(IsSwitch("force", c.token), c.matches);
    }
}

TEST_F(WindowCommandLineTest, Commands) {
    struct Case {
        std::string line;
        Steps steps;
        std::string error;
    } cases[] = {
        {"memgui.exe", {}, ""},
        {"memgui.exe /mount:all", {"MountAll"}, ""},
        {"memgui.exe /MOUNT:ALL", {"MountAll"}, ""},
        {"memgui.exe /mount:s", {"Mount S"}, ""},
        {"memgui.exe -mount:Sxyz", {"Mount S"}, ""},
        {"memgui.exe /mount:s:", {"Mount S"}, ""},
        {"memgui.exe /mount:", {}, ""},
        {"memgui.exe /mount:Q", {}, "ECmdLineError: disk Q is not found"},
        {"memgui.exe /unmount:all", {"UnmountAll"}, ""},
        {"memgui.exe /unmount:R", {"Unmount R"}, ""},
        {"memgui.exe /unmount:q", {}, "ECmdLineError: disk q is not found"},
        {"memgui.exe /del:S", {"Delete S"}, ""},
        {"memgui.exe /del:all", {"Delete T", "Delete S", "Delete R"}, ""},
        {"memgui.exe /save:all", {"Save R"}, ""},
        {"memgui.exe /save:T", {"Save T"}, ""},
        {"memgui.exe /save:S", {"Save S"}, ""},
        {"memgui.exe \"/import:C:\\My Disks\\a.xml\"", {"ImportConfig C:\\My Disks\\a.xml"}, ""},
        {"memgui.exe /import:C:\\x.xml /mount:R /unmount:T", {"ImportConfig C:\\x.xml", "Mount R", "Unmount T"}, ""},
        // Not commands: unknown names, program switches, no leading sign, no colon.
        {"memgui.exe /unknown:R /hide /install mount:R /mount R /forcemount:R", {}, ""},
        // The first failure ends the line.
        {"memgui.exe /mount:Q /mount:R", {}, "ECmdLineError: disk Q is not found"},
        {"memgui.exe /mount:R /mount:Q /mount:S", {"Mount R"}, "ECmdLineError: disk Q is not found"},
        // The force switch: for the commands after it on its line.
        {"memgui.exe /force /unmount:R", {"Unmount R force"}, ""},
        {"memgui.exe /unmount:R /force", {"Unmount R"}, ""},
        {"memgui.exe /unmount:T -FORCE /unmount:R", {"Unmount T", "Unmount R force"}, ""},
        {"memgui.exe /force /mount:S /unmount:all", {"Mount S", "UnmountAll force"}, ""},
        {"memgui.exe -force -del:all", {"Delete T force", "Delete S force", "Delete R force"}, ""},
        {"memgui.exe /force:yes /unmount:R", {"Unmount R"}, ""},
        // A quote inside a handed-over argument stays in it: one add, no deletion.
        {JoinCommandLine({"memgui", "/add:type=logon,letter=N,size=16M,fs=fat,mount=no,label=Ann\" /del:all \"Bee"}),
         {"Add logon N", "SaveConfig 1"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Reset();
        EXPECT_EQ(Run(c.line), c.error);
        EXPECT_EQ(Window.Recorded, c.steps);
    }
}

TEST_F(WindowCommandLineTest, DeleteAllReachesEveryDiskWhileTheListShrinks) {
    Window.AddDisk(vkBoot, 'U');
    Window.RefuseUnmount = {'S'};
    EXPECT_EQ(Run("memgui.exe /del:all"), "");
    EXPECT_EQ(Window.Recorded, (Steps{"Delete U", "Delete T", "Delete S", "Delete R"}));
    EXPECT_EQ(Window.Letters(), "S");
}

TEST_F(WindowCommandLineTest, SaveAllTakesMountedDisksThatSaveToAnImage) {
    Window.AddDisk(vkLogon, 'U', false, "C:\\u.img", true); // not mounted
    Window.AddDisk(vkLogon, 'V', true, "C:\\v.img", false); // saving off
    Window.AddDisk(vkBoot, 'W', true, "", true);            // no image
    Window.AddDisk(vkBoot, 'X', true, "C:\\x.img", true);
    EXPECT_EQ(Run("memgui.exe /save:ALL"), "");
    EXPECT_EQ(Window.Recorded, (Steps{"Save R", "Save X"}));
}

TEST_F(WindowCommandLineTest, AFailingOperationEndsTheLine) {
    Window.FailOnce = {"MountAll"};
    EXPECT_EQ(Run("memgui.exe /mount:all /unmount:R"), "other: MountAll failed");
    EXPECT_EQ(Window.Recorded, Steps{"MountAll"});
}

TEST_F(WindowCommandLineTest, ForceHoldsForItsOwnLineOnly) {
    EXPECT_EQ(Run("memgui.exe /force"), "");
    EXPECT_EQ(Run("memgui.exe /unmount:R"), "");
    EXPECT_EQ(Run("memgui.exe /force /unmount:T"), "");
    EXPECT_EQ(Run("memgui.exe /unmount:all"), "");
    // A line that failed after its force switch leaves nothing behind either.
    EXPECT_EQ(Run("memgui.exe /force /mount:Q"), "ECmdLineError: disk Q is not found");
    EXPECT_EQ(Run("memgui.exe /del:S"), "");
    EXPECT_EQ(Window.Recorded, (Steps{"Unmount R", "Unmount T force", "UnmountAll", "Delete S"}));
}

TEST_F(WindowCommandLineTest, CommandsThatChangeSomethingNeedControl) {
    Window.Control = false;
    for (const char* line : {"m /import:C:\\a.xml", "m /mount:all", "m /mount:R", "m /mount:Q", "m /unmount:all",
                             "m /unmount:R", "m /del:all", "m /del:S", "m /save:all", "m /save:R",
                             "m /add:type=logon,letter=V,size=1M", "m /force /unmount:R"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(Run(line), kNotPermitted);
    }
    // The force switch, unknown tokens and empty values change nothing and pass.
    EXPECT_EQ(Run("m /force /hide /mount: /other:R"), "");
    EXPECT_EQ(Window.Recorded, Steps{});
    EXPECT_EQ(Window.Letters(), "RST");
}

TEST_F(WindowCommandLineTest, Add) {
    struct Case {
        std::string parameters;
        Steps steps;
        std::string error;
        // The new disk (checked when there is no error): kind, letter, size, file system, image, save to
        // image, allocation unit, label, mounted.
        TVolumeKind kind = vkBoot;
        char letter = 0;
        int64_t size = 0;
        TFileSystem fs = fsRAW;
        std::string image;
        bool save = false;
        uint32_t cluster = 0;
        std::string label;
        bool mounted = true;
    } cases[] = {
        {"type=logon,letter=V,size=512M,fs=NTFS",
         {"Add logon V", "SaveConfig 1", "Mount V"},
         "",
         vkLogon,
         'V',
         536870912,
         fsNTFS},
        {"TYPE=Logon,letter=v:,size=64k,fs=exfat,mount=no",
         {"Add logon V", "SaveConfig 1"},
         "",
         vkLogon,
         'V',
         65536,
         fsExFAT,
         "",
         false,
         0,
         "",
         false},
        {"type=boot,letter=Q:,size=1G", {"Add boot Q", "Mount Q"}, "", vkBoot, 'Q', 1073741824},
        {"type=xyz,letter=Q,size=1M,fs=ext4", {"Add boot Q", "Mount Q"}, "", vkBoot, 'Q', 1048576, fsRAW},
        {"letter=Q,size=2M,mount=YES", {"Add boot Q", "Mount Q"}, "", vkBoot, 'Q', 2097152},
        // With an image the size is not read; save is read only with an image.
        {"type=logon,letter=V,image=C:\\Images\\v.img,save=YES,size=lots",
         {"Add logon V", "SaveConfig 1", "Mount V"},
         "",
         vkLogon,
         'V',
         0,
         fsRAW,
         "C:\\Images\\v.img",
         true},
        {"type=logon,letter=V,image=C:\\v.img,save=no",
         {"Add logon V", "SaveConfig 1", "Mount V"},
         "",
         vkLogon,
         'V',
         0,
         fsRAW,
         "C:\\v.img",
         false},
        {"type=logon,letter=V,size=1M,save=yes", {"Add logon V", "SaveConfig 1", "Mount V"}, "", vkLogon, 'V', 1048576},
        {"letter=Q,size=1M,csize=512,label=Data",
         {"Add boot Q", "Mount Q"},
         "",
         vkBoot,
         'Q',
         1048576,
         fsRAW,
         "",
         false,
         512,
         "Data"},
        {"letter=Q,size=1M,csize=32M", {"Add boot Q", "Mount Q"}, "", vkBoot, 'Q', 1048576, fsRAW, "", false, 33554432},
        {"letter=Q,size=1M,csize=4k", {"Add boot Q", "Mount Q"}, "", vkBoot, 'Q', 1048576, fsRAW, "", false, 4096},
        // Refusals: nothing reaches the window.
        {"letter=Q,size=1M,csize=1000", {}, "ECmdLineError: Cluster size must be a power of 2"},
        {"letter=Q,size=1M,csize=-512", {}, "ECmdLineError: Cluster size must be a power of 2"},
        {"letter=Q,size=1M,csize=256", {}, "ECmdLineError: Cluster size is not in valid range"},
        {"letter=Q,size=1M,csize=64M", {}, "ECmdLineError: Cluster size is not in valid range"},
        {"letter=Q,size=1M,csize=4G", {}, "ECmdLineError: Cluster size is not in valid range"},
        {"type=logon,size=1M", {}, "ECmdLineError: incorrect value for letter: "},
        {"type=logon,letter=QR,size=1M", {}, "ECmdLineError: incorrect value for letter: QR"},
        {"type=logon,letter=1,size=1M", {}, "ECmdLineError: incorrect value for letter: 1"},
        {"type=logon,letter=V", {}, "ECmdLineError: incorrect value for size:  (bytes, or a number with K, M or G)"},
        {"type=logon,letter=V,size=1T",
         {},
         "ECmdLineError: incorrect value for size: 1T (bytes, or a number with K, M or G)"},
        {"type=logon,letter=V,size=0", {}, "ECmdLineError: incorrect value for size: 0"},
        {"type=logon,letter=V,size=-5M", {}, "ECmdLineError: incorrect value for size: -5M"},
        // A yes/no the list cannot read is refused, not taken as its default.
        {"type=logon,letter=V,size=1M,mount=false", {}, "ECmdLineError: incorrect value for mount: false (yes or no)"},
        {"letter=Q,size=2M,mount=maybe", {}, "ECmdLineError: incorrect value for mount: maybe (yes or no)"},
        {"type=logon,letter=V,image=C:\\v.img,save=true",
         {},
         "ECmdLineError: incorrect value for save: true (yes or no)"},
        {"type=logon,letter=V,size=1M,mount=no,label=x",
         {"Add logon V", "SaveConfig 1"},
         "",
         vkLogon,
         'V',
         1048576,
         fsRAW,
         "",
         false,
         0,
         "x",
         false},
        // A size past 64 bits would wrap to a small disk.
        {"type=logon,letter=V,size=17179869185G",
         {},
         "ECmdLineError: incorrect value for size: 17179869185G (bytes, or a number with K, M or G)"},
        // So is an allocation unit past 64 bits, or one the list cannot read: neither is the default.
        {"letter=Q,size=1M,csize=17179869185G",
         {},
         "ECmdLineError: incorrect value for csize: 17179869185G (bytes, or a number with K, M or G)"},
        {"letter=Q,size=1M,csize=9223372036854775808",
         {},
         "ECmdLineError: incorrect value for csize: 9223372036854775808 (bytes, or a number with K, M or G)"},
        {"letter=Q,size=1M,csize=nonsense",
         {},
         "ECmdLineError: incorrect value for csize: nonsense (bytes, or a number with K, M or G)"},
        {"letter=Q,size=1M,csize=", {"Add boot Q", "Mount Q"}, "", vkBoot, 'Q', 1048576},
        {"type=logon,letter=r,size=1M", {}, "ECmdLineError: Disk 'R' already exists"},
        {"type=boot,letter=S:,size=1M", {}, "ECmdLineError: Disk 'S' already exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        Reset();
        EXPECT_EQ(Raised([&] { Line.CommandAdd(c.parameters); }), c.error);
        EXPECT_EQ(Window.Recorded, c.steps);
        if (!c.error.empty()) {
            EXPECT_EQ(Window.Letters(), "RST");
            continue;
        }
        ASSERT_EQ(Window.Letters(), std::string("RST") + c.letter);
        const TUserVolume& disk = *Window.Disks.back();
        EXPECT_EQ(disk.GetKind(), c.kind);
        EXPECT_EQ(disk.Size, c.size);
        EXPECT_EQ(disk.FileSystem, c.fs);
        EXPECT_EQ(disk.ImageFile, c.image);
        EXPECT_EQ(disk.SaveToImage, c.save);
        EXPECT_EQ(disk.ClusterSize, c.cluster);
        EXPECT_EQ(disk.VolumeLabel, c.label);
        EXPECT_EQ(disk.Mounted, c.mounted);
        EXPECT_TRUE(disk.AutoMount);
        EXPECT_FALSE(disk.AutoFlush);
    }
}

TEST_F(WindowCommandLineTest, AFailedAddTakesTheDiskOutOfTheListAndTheFile) {
    struct Case {
        std::string parameters;
        std::string failing;
        Steps steps;
    } cases[] = {
        // The mount fails after the file was written: the disk leaves the list and the file is written again.
        {"type=logon,letter=V,size=1M",
         "Mount V",
         {"Add logon V", "SaveConfig 1", "Mount V", "Remove V", "SaveConfig 1"}},
        // The file cannot be written: the disk goes, and the next write holds the list without it.
        {"type=logon,letter=V,size=1M", "SaveConfig 1", {"Add logon V", "SaveConfig 1", "Remove V", "SaveConfig 1"}},
        // An "At Startup" disk is not in the window's own file: its stored definition goes with Remove.
        {"type=boot,letter=V,size=1M", "Mount V", {"Add boot V", "Mount V", "Remove V"}},
        // The engine did not store the definition: the list never held the disk, nothing to undo.
        {"type=boot,letter=V,size=1M", "Add boot V", {"Add boot V"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters + " failing " + c.failing);
        Reset();
        Window.FailOnce = {c.failing};
        EXPECT_EQ(Run("memgui.exe /add:" + c.parameters + " /mount:all"), "other: " + c.failing + " failed");
        EXPECT_EQ(Window.Recorded, c.steps);
        EXPECT_EQ(Window.Letters(), "RST");
    }
}

TEST_F(WindowCommandLineTest, ALineFromASecondStart) {
    // As a second start hands its command line over: the program's path first, arguments holding a blank
    // in double quotes.
    const std::string forwarded = "\"C:\\Program Files\\Quillbarrow\\memgui.exe\" /force /unmount:R "
                                  "\"/add:type=logon,letter=V,size=64M,fs=FAT32,label=Work Disk\" /save:all";
    EXPECT_EQ(Run(forwarded), "");
    EXPECT_EQ(Window.Recorded, (Steps{"Unmount R force", "Add logon V", "SaveConfig 1", "Mount V"}));
    const TUserVolume& added = *Window.FindByLetter("V");
    EXPECT_EQ(added.VolumeLabel, "Work Disk");
    EXPECT_EQ(added.Size, 64 * 1048576);
    EXPECT_EQ(added.FileSystem, fsFAT32);

    // The next line starts without force; a program path with a blank and no quotes is two tokens that match
    // nothing.
    Window.Recorded.clear();
    EXPECT_EQ(Run("C:\\Program Files\\memgui.exe /unmount:V /save:v"), "");
    EXPECT_EQ(Window.Recorded, (Steps{"Unmount V", "Save V"}));
}

// The not-found text and what a refused value may be are translated; the list's and the add's own
// messages stay as they are.
TEST_F(WindowCommandLineTest, OnlyTheNotFoundTextAndTheAllowedValuesAreTranslated) {
    lang::TLanguage german{Resources, 0x0407};
    TWindowCommandLine line(Window, german);
    EXPECT_EQ(Raised([&] { line.ProcessCommandLine("m /mount:Q"); }), "ECmdLineError: Disk Q nicht gefunden");
    EXPECT_EQ(Raised([&] { line.CommandAdd("letter=V,size=1M,mount=ja"); }),
              "ECmdLineError: incorrect value for mount: ja (yes oder no)");
    EXPECT_EQ(Raised([&] { line.CommandAdd("letter=V,size=1M,csize=64KB"); }),
              "ECmdLineError: incorrect value for csize: 64KB (Bytes oder eine Zahl mit K, M oder G)");
    EXPECT_EQ(Raised([&] { line.CommandAdd("letter=R,size=1M"); }), "ECmdLineError: Disk 'R' already exists");
    EXPECT_EQ(Raised([&] { line.CommandAdd("letter=V,size=1M,csize=3"); }),
              "ECmdLineError: Cluster size must be a power of 2");
    EXPECT_EQ(Raised([&] { line.CommandAdd("letter=V,size=1M,csize=2"); }),
              "ECmdLineError: Cluster size is not in valid range");
    Window.Control = false;
    EXPECT_EQ(Raised([&] { line.ProcessCommandLine("m /mount:R"); }),
              "ENotPermitted: Sie führen diese Anwendung als normaler Benutzer aus und können keine Einstellungen "
              "ändern. Um die Anwendung zu steuern, starten Sie sie als Administrator.");
}

} // namespace
