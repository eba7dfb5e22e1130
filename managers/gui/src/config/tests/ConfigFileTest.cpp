// The configuration file on the machine: written documents read back by two readers of their own (xmllint and
// Python's xml.etree) and by the program, hand-made files, hostile files refused whole, the file kept after a
// refused read, export and import, and failing writes that leave the old file in place.
#include "ConfigFile.h"

#include "VolkitTestSupport.h"

#include "core/OSError.h"
#include "core/Text.h"

#include <sim/HostDrives.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// Machine path of the folder that holds the own file, as the program sees it.
const std::string kFolder = "C:\\ProgramData\\Quillbarrow\\RAM Disk";
const std::string kOwnFile = kFolder + "\\ramdisk.xml";

// Host directory behind the simulated drive C, used to read and plant files directly.
fs::path HostFolder() { return fs::path(sim::HostDriveFolder('C')) / "ProgramData" / "Quillbarrow" / "RAM Disk"; }

// Reads the file byte for byte so written documents can be compared exactly.
std::string HostBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Truncates, so each planted document fully replaces what was there.
void WriteHost(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A program's output and exit code.
std::pair<int, std::string> RunTool(const std::string& command) {
    // Only standard output is captured; commands that need error text redirect it with 2>&1
    // themselves.
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, out};
    char buffer[4096];
    // Reads until end of output before closing, so pclose does not cut the tool off.
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, n);
    // pclose gives the wait status, which is 0 only when the tool exited with 0.
    return {pclose(pipe), out};
}

// Single quotes keep the space in "RAM Disk" inside one shell word.
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The state a window keeps, with the file over it.
struct TState {
    // Config is declared after Options, Apps and Volumes, so they are constructed before it takes
    // references to them.
    explicit TState(const lang::TLanguage& language) : Config(Options, Apps, Volumes, language) {
        Config.FileName = kOwnFile;
    }
    TConfigOptions Options;
    TAutoStartingApps Apps;
    TUserVolumeList Volumes;
    TConfigFile Config;
};

class ConfigFile : public VolkitTest {
protected:
    void SetUp() override {
        VolkitTest::SetUp();
        // Creates the own file's folder so saves of the own file have somewhere to go without
        // creating it.
        fs::create_directories(HostFolder());
    }
    void TearDown() override {
        // Injected file faults are cleared even when a test fails, so none leak into the next
        // test.
        sim::ClearHostFileFaults();
        VolkitTest::TearDown();
    }

    // Runs the body in a program of the machine's administrator, with the control library, and rethrows here
    // what it threw.
    static void AsAdmin(const std::function<void()>& body) { AsUser(kAdmin, body); }
    // The exception is captured inside the program and rethrown outside, so EXPECT_THROW works
    // across the program boundary.
    static void AsUser(const sim::UserIdentity& who, const std::function<void()>& body) {
        std::exception_ptr error;
        AsProgram(who, [&] {
            // An ASSERT failure here returns only from this lambda, and then body never runs.
            ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
            try {
                body();
            } catch (...) {
                error = std::current_exception();
            }
            // Runs whether or not body threw, because the exception was caught above.
            VolkitInitialize(nullptr);
        });
        if (error) std::rethrow_exception(error);
    }

    lang::TEmbeddedResources resources_;
    lang::TLanguage english_{resources_, 0x0409};
};

// Every field differs from its default, so any field lost in writing or reading shows up.
std::unique_ptr<TLogonVolume> FullDisk() {
    auto disk = std::make_unique<TLogonVolume>();
    disk->SetLetter('r');
    // 1073741823 is one byte short of 1024 MiB, so the truncation to whole MiB is visible.
    disk->Size = 1073741823; // written as 1023
    disk->FileSystem = fsFAT32;
    // The & and < must be escaped on writing and restored on reading.
    disk->VolumeLabel = "Données & <tmp>";
    // A backslash and a non-ASCII letter check that paths and UTF-8 survive.
    disk->Folders = {"Temp", "Work\\Ä"};
    disk->ImageFile = "C:\\Users\\ann\\r.img";
    disk->SaveToImage = true;
    disk->AutoFlush = true;
    disk->FlushMinutes = 15;
    disk->ClusterSize = 4096;
    disk->Removable = true;
    disk->HddEmulation = true;
    disk->NumaNode = 1;
    disk->NumaNodeOnly = true;
    disk->WipeOnUnmount = true;
    disk->AutoMount = false;
    return disk;
}

// The expected output of the Python reader: one path per text-bearing leaf, in document order,
// which follows WriteDiskElement's order. The letter was set as 'r' and is written as R.
const char* const kFullDiskLines = "ramdisk/mount[0]/item[0]/image[0]/filename[0]=C:\\Users\\ann\\r.img\n"
                                   "ramdisk/mount[0]/item[0]/folders[0]/name[0]=Temp\n"
                                   "ramdisk/mount[0]/item[0]/folders[0]/name[1]=Work\\Ä\n"
                                   "ramdisk/mount[0]/item[0]/filesystem[0]=2\n"
                                   "ramdisk/mount[0]/item[0]/size[0]=1023\n"
                                   "ramdisk/mount[0]/item[0]/savetoimage[0]=True\n"
                                   "ramdisk/mount[0]/item[0]/autoflush[0]=True\n"
                                   "ramdisk/mount[0]/item[0]/flushtime[0]=15\n"
                                   "ramdisk/mount[0]/item[0]/clustersize[0]=4096\n"
                                   "ramdisk/mount[0]/item[0]/letter[0]=R\n"
                                   "ramdisk/mount[0]/item[0]/removable[0]=True\n"
                                   "ramdisk/mount[0]/item[0]/label[0]=Données & <tmp>\n"
                                   "ramdisk/mount[0]/item[0]/compressed[0]=False\n"
                                   "ramdisk/mount[0]/item[0]/hddemulation[0]=True\n"
                                   "ramdisk/mount[0]/item[0]/numanode[0]=1\n"
                                   "ramdisk/mount[0]/item[0]/specnuma[0]=True\n"
                                   "ramdisk/mount[0]/item[0]/wipe[0]=True\n"
                                   "ramdisk/mount[0]/item[0]/mountable[0]=False\n";

// Written, read by xmllint and by xml.etree, read back by the program and written again to the same bytes.
TEST_F(ConfigFile, WrittenFilesReadBackTheSameByEveryReader) {
    std::string written;
    AsAdmin([&] {
        TState state(english_);
        // Fields in order: UserAccess, LocalLinks, ShowTrayIcon, AllowEject.
        state.Options = {false, true, false, true};
        // Commands with quotes, < and & check escaping in the autorun section.
        state.Apps.SetItems({"C:\\Tools\\a.exe /x", "\"C:\\Program Files\\b.exe\" <&>"});
        state.Volumes.Add(FullDisk());
        auto plain = std::make_unique<TLogonVolume>();
        plain->SetLetter('S');
        // Other fields stay at their defaults, which gives the second item's expected lines.
        plain->Size = 1024 * MiB;
        state.Volumes.Add(std::move(plain));
        state.Config.Save(kOwnFileParts);
    });
    const fs::path file = HostFolder() / "ramdisk.xml";
    written = HostBytes(file);
    // A successful save moves the temporary file over the target, so no ramdisk.tmp remains.
    EXPECT_FALSE(fs::exists(HostFolder() / "ramdisk.tmp"));

    // The well-formedness check; its error text is shown in the failure message.
    const auto [lintCode, lintOut] = RunTool("xmllint --noout " + Quoted(file) + " 2>&1");
    EXPECT_EQ(lintCode, 0) << lintOut;
    const auto [count, countOut] = RunTool("xmllint --xpath 'count(/ramdisk/mount/item)' " + Quoted(file));
    // Trailing newlines are stripped from xmllint's output before comparing.
    EXPECT_EQ(countOut.substr(0, countOut.find_last_not_of("\n") + 1), "2");
    // PYTHON and READ_CONFIG_SCRIPT come from the build; the script prints the lines compared
    // below.
    const auto [pyCode, lines] = RunTool(std::string(PYTHON) + " " + READ_CONFIG_SCRIPT + " " + Quoted(file));
    ASSERT_EQ(pyCode, 0) << lines;
    // The second item's flushtime is 0 because the disk's own value is written; the reader's 60
    // applies only when the element is missing.
    EXPECT_EQ(lines, std::string("ramdisk/config[0]/useraccess[0]=False\n"
                                 "ramdisk/config[0]/locallinks[0]=True\n"
                                 "ramdisk/config[0]/trayicon[0]=False\n"
                                 "ramdisk/config[0]/alloweject[0]=True\n") +
                         kFullDiskLines +
                         "ramdisk/mount[0]/item[1]/image[0]/filename[0]=\n"
                         "ramdisk/mount[0]/item[1]/folders[0]=\n"
                         "ramdisk/mount[0]/item[1]/filesystem[0]=0\n"
                         "ramdisk/mount[0]/item[1]/size[0]=1024\n"
                         "ramdisk/mount[0]/item[1]/savetoimage[0]=False\n"
                         "ramdisk/mount[0]/item[1]/autoflush[0]=False\n"
                         "ramdisk/mount[0]/item[1]/flushtime[0]=0\n"
                         "ramdisk/mount[0]/item[1]/clustersize[0]=0\n"
                         "ramdisk/mount[0]/item[1]/letter[0]=S\n"
                         "ramdisk/mount[0]/item[1]/removable[0]=False\n"
                         "ramdisk/mount[0]/item[1]/label[0]=\n"
                         "ramdisk/mount[0]/item[1]/compressed[0]=False\n"
                         "ramdisk/mount[0]/item[1]/hddemulation[0]=False\n"
                         "ramdisk/mount[0]/item[1]/numanode[0]=0\n"
                         "ramdisk/mount[0]/item[1]/specnuma[0]=False\n"
                         "ramdisk/mount[0]/item[1]/wipe[0]=False\n"
                         "ramdisk/mount[0]/item[1]/mountable[0]=True\n"
                         "ramdisk/autorun[0]/filename[0]=C:\\Tools\\a.exe /x\n"
                         "ramdisk/autorun[0]/filename[1]=\"C:\\Program Files\\b.exe\" <&>\n");

    AsAdmin([&] {
        TState state(english_);
        state.Config.Load(kOwnFileParts);
        EXPECT_EQ(state.Options, (TConfigOptions{false, true, false, true}));
        EXPECT_EQ(state.Apps.Items(),
                  (std::vector<std::string>{"C:\\Tools\\a.exe /x", "\"C:\\Program Files\\b.exe\" <&>"}));
        ASSERT_EQ(state.Volumes.Count(), 2u);
        const auto& disk = dynamic_cast<const TLogonVolume&>(state.Volumes.GetItem(0));
        EXPECT_EQ(disk.Letter, 'R');
        // 1073741823 bytes went out as 1023 MiB and come back as 1023 * MiB bytes.
        EXPECT_EQ(disk.Size, 1023 * int64_t(MiB));
        EXPECT_EQ(disk.FileSystem, fsFAT32);
        EXPECT_EQ(disk.VolumeLabel, "Données & <tmp>");
        EXPECT_EQ(disk.Folders, (std::vector<std::string>{"Temp", "Work\\Ä"}));
        EXPECT_EQ(disk.ImageFile, "C:\\Users\\ann\\r.img");
        EXPECT_TRUE(disk.SaveToImage && disk.AutoFlush && disk.Removable && disk.HddEmulation && disk.NumaNodeOnly);
        EXPECT_FALSE(disk.Compressed);
        EXPECT_EQ(disk.FlushMinutes, 15u);
        EXPECT_EQ(disk.ClusterSize, 4096u);
        EXPECT_EQ(disk.NumaNode, 1u);
        EXPECT_TRUE(disk.WipeOnUnmount);
        EXPECT_FALSE(disk.AutoMount);
        // True because ParseConfigDocument hands the file's locallinks to every disk it reads.
        EXPECT_TRUE(disk.SessionLocal) << "the file's locallinks";
        // 1024 MiB, exactly 1073741824 bytes, survives without loss.
        EXPECT_EQ(state.Volumes.GetItem(1).Size, 1073741824);
        state.Config.Save(kOwnFileParts);
    });
    // A second save of the state read back yields the same bytes as the first.
    EXPECT_EQ(HostBytes(file), written);
}

// Files written by hand: indentation, comments, CR LF, CDATA, any names for the listed children, Boolean and
// number forms, and defaults for whatever is missing.
TEST_F(ConfigFile, HandMadeFilesReadAsWritten) {
    // Covers indentation, a comment, CR LF, CDATA, children with any names, numeric and mixed-case
    // Booleans, and a repeated letter element.
    WriteHost(HostFolder() / "ramdisk.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                            "<!-- written by hand -->\r\n"
                                            "<ramdisk>\r\n"
                                            "  <config>\r\n"
                                            "    <useraccess>false</useraccess>\r\n"
                                            "    <locallinks>TRUE</locallinks>\r\n"
                                            "    <trayicon>0</trayicon>\r\n"
                                            "  </config>\r\n"
                                            "  <mount>\r\n"
                                            "    <disk>\r\n"
                                            "      <letter>t</letter>\r\n"
                                            "      <size> 64 </size>\r\n"
                                            "      <label><![CDATA[a<b>&c]]></label>\r\n"
                                            "      <folders><folder>One</folder><other>Two</other></folders>\r\n"
                                            "      <savetoimage>-1</savetoimage>\r\n"
                                            "      <autoflush>1</autoflush>\r\n"
                                            "      <letter>X</letter>\r\n"
                                            "    </disk>\r\n"
                                            "  </mount>\r\n"
                                            "  <autorun><app>one.exe</app><!-- none --><x>two.exe</x></autorun>\r\n"
                                            "</ramdisk>\r\n");
    AsAdmin([&] {
        TState state(english_);
        // Replaced by the file's two applications, not kept.
        state.Apps.SetItems({"old.exe"});
        state.Config.Load(kOwnFileParts);
        // trayicon 0 reads as false; alloweject is absent and takes its default true.
        EXPECT_EQ(state.Options, (TConfigOptions{false, true, false, true}));
        EXPECT_EQ(state.Apps.Items(), (std::vector<std::string>{"one.exe", "two.exe"}));
        ASSERT_EQ(state.Volumes.Count(), 1u);
        const auto& disk = dynamic_cast<const TLogonVolume&>(state.Volumes.GetItem(0));
        EXPECT_EQ(disk.Letter, 'T') << "the first letter element counts";
        // " 64 " is trimmed before conversion.
        EXPECT_EQ(disk.Size, 64 * int64_t(MiB));
        EXPECT_EQ(disk.VolumeLabel, "a<b>&c");
        EXPECT_EQ(disk.Folders, (std::vector<std::string>{"One", "Two"}));
        // -1 is a non-zero number and reads as true.
        EXPECT_TRUE(disk.SaveToImage);
        EXPECT_TRUE(disk.AutoFlush);
        // flushtime is absent, so the reader's fallback of 60 applies.
        EXPECT_EQ(disk.FlushMinutes, 60u);
        EXPECT_TRUE(disk.AutoMount);
        EXPECT_FALSE(disk.WipeOnUnmount);
        // filesystem is absent, so it falls back to fsRAW.
        EXPECT_EQ(disk.FileSystem, fsRAW);

        // Only the root: the options go back to their defaults, no applications, no disks.
        WriteHost(HostFolder() / "ramdisk.xml", "<ramdisk/>");
        TState empty(english_);
        empty.Options = {false, true, false, false};
        empty.Apps.SetItems({"old.exe"});
        empty.Config.Load(kOwnFileParts);
        // HasOptions is set even without a "config" section, so every option returns to its
        // default.
        EXPECT_EQ(empty.Options, TConfigOptions{});
        // HasApps is set too, so the application list is cleared.
        EXPECT_EQ(empty.Apps.Count(), 0u);
        EXPECT_EQ(empty.Volumes.Count(), 0u);

        // No file: nothing changes.
        fs::remove(HostFolder() / "ramdisk.xml");
        empty.Options = {false, true, false, false};
        // With no file, Load returns before parsing, leaving the options and the flag as they
        // were.
        empty.Config.Load(kOwnFileParts);
        EXPECT_EQ(empty.Options, (TConfigOptions{false, true, false, false}));
        EXPECT_FALSE(empty.Config.KeptAfterReadError());
    });
}

struct HostileCase {
    const char* Name;
    std::string Document;
    const char* Detail; // a part of the message after "Config file corrupted: "
};

// Wraps one item in the "mount" section of a valid root.
std::string Disk(const std::string& inner) { return "<ramdisk><mount><item>" + inner + "</item></mount></ramdisk>"; }

std::vector<HostileCase> HostileCases() {
    std::string nested = "<ramdisk>";
    // 200 levels, far beyond kMaxConfigDepth, so the depth check fires rather than anything else.
    for (int i = 0; i < 200; ++i) nested += "<a>";
    for (int i = 0; i < 200; ++i) nested += "</a>";
    nested += "</ramdisk>";
    // Nested entity definitions inside a DTD; the reader stops at the DTD token before any entity
    // is expanded.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE ramdisk [<!ENTITY a \"haha\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">]>"
        "<ramdisk><mount><item><letter>R</letter><label>&e;</label></item></mount></ramdisk>";
    // Each case pairs a document with a piece of text the refusal message must contain.
    return {
        {"cut off", "<ramdisk><mount><item><letter>R</letter>", "line 1"},
        {"not XML", "letter=R", "line 1"},
        {"wrong root", "<config><useraccess>False</useraccess></config>", "root element"},
        {"deeply nested", nested, "nest deeper"},
        {"huge", "<ramdisk><!--" + std::string(kMaxConfigFileBytes, 'x') + "--></ramdisk>", "larger than"},
        {"billion laughs", laughs, "document type"},
        {"external entity",
         "<!DOCTYPE ramdisk [<!ENTITY x SYSTEM "
         "\"file:///etc/passwd\">]><ramdisk><autorun><f>&x;</f></autorun></ramdisk>",
         "document type"},
        {"undeclared entity", "<ramdisk><autorun><f>&x;</f></autorun></ramdisk>", "line 1"},
        {"attribute", "<ramdisk><config useraccess=\"False\"/></ramdisk>", "attributes"},
        {"Boolean word", Disk("<letter>R</letter><savetoimage>yes</savetoimage>"), "'yes' is not a valid boolean"},
        {"option word", "<ramdisk><config><trayicon>on</trayicon></config></ramdisk>", "'on' is not a valid boolean"},
        {"size with unit", Disk("<letter>R</letter><size>64M</size>"), "'64M' is not a valid integer"},
        {"negative size", Disk("<letter>R</letter><size>-1</size>"), "out of range"},
        {"size overflowing bytes", Disk("<letter>R</letter><size>8796093022208</size>"), "out of range"},
        {"size overflowing numbers", Disk("<letter>R</letter><size>99999999999999999999</size>"),
         "not a valid integer"},
        {"flush time too large", Disk("<letter>R</letter><flushtime>4294967296</flushtime>"), "out of range"},
        {"file system unknown", Disk("<letter>R</letter><filesystem>5</filesystem>"), "out of range"},
        {"letter a digit", Disk("<letter>1</letter>"), "not a drive letter"},
        {"letter beyond Z", Disk("<letter>\xC3\x84</letter>"), "not a drive letter"},
        {"letter missing", Disk("<size>64</size>"), "no letter"},
        {"letter empty", Disk("<letter></letter>"), "no letter"},
        {"good disk, then a bad one",
         "<ramdisk><mount><item><letter>R</letter></item><item><letter>S</letter><wipe>2x</wipe></item></mount></"
         "ramdisk>",
         "'2x' is not a valid boolean"},
    };
}

// Each hostile file is refused whole with the reader's text: options, applications and disks stay as they were,
// nothing is mounted, and nothing outside the file is read.
TEST_F(ConfigFile, HostileFilesAreRefusedWholeAndNothingIsMounted) {
    // Each case starts from a fresh state with non-default options and one application, so any
    // change shows.
    for (const HostileCase& c : HostileCases()) {
        SCOPED_TRACE(c.Name);
        WriteHost(HostFolder() / "ramdisk.xml", c.Document);
        AsAdmin([&] {
            TState state(english_);
            state.Options = {false, true, false, false};
            state.Apps.SetItems({"kept.exe"});
            try {
                state.Config.Load(kOwnFileParts);
                ADD_FAILURE() << "no error";
            } catch (const EConfigError& error) {
                const std::string message = error.what();
                // rfind with position 0 finds only a match at the very start, so this checks the
                // message prefix.
                EXPECT_EQ(message.rfind("Config file corrupted: ", 0), 0u) << message;
                EXPECT_NE(message.find(c.Detail), std::string::npos) << message;
                // The message must carry no text taken from an outside file.
                EXPECT_EQ(message.find("root:"), std::string::npos) << "no text from elsewhere";
            }
            EXPECT_EQ(state.Options, (TConfigOptions{false, true, false, false}));
            EXPECT_EQ(state.Apps.Items(), std::vector<std::string>{"kept.exe"});
            EXPECT_EQ(state.Volumes.Count(), 0u);
            // A refused own file sets the flag, whatever the reason.
            EXPECT_TRUE(state.Config.KeptAfterReadError());
            state.Volumes.MountLogonVolumes();
            // Mounting the logon disks of the still-empty list must leave nothing mounted.
            EXPECT_EQ(Volumes(), std::vector<uint64_t>{});
        });
    }
    // The text is the current language's.
    WriteHost(HostFolder() / "ramdisk.xml", "<x/>");
    // The same refusal, with the German resources, must start with the German translation.
    lang::TLanguage german(resources_, 0x0407);
    AsAdmin([&] {
        TState state(german);
        // The inner catch checks the prefix and then rethrows, so EXPECT_THROW still sees the
        // EConfigError.
        EXPECT_THROW(
            {
                try {
                    state.Config.Load(kOwnFileParts);
                } catch (const EConfigError& error) {
                    EXPECT_EQ(std::string(error.what())
                                  .rfind(Utf16ToUtf8(german.Translate(u"Config file corrupted")) + ": ", 0),
                              0u);
                    throw;
                }
            },
            EConfigError);
    });
}

// A refused own file is kept: the save at the end of the program leaves it alone; the first save after a
// change keeps a copy beside it before writing the new file.
TEST_F(ConfigFile, ARefusedFileIsKeptUntilSomethingChanges) {
    // The first item is valid and the second has a non-numeric size, so the whole file is refused.
    const std::string refused = "<ramdisk><mount><item><letter>R</letter></item><item><letter>S</letter><size>x</"
                                "size></item></mount></ramdisk>";
    WriteHost(HostFolder() / "ramdisk.xml", refused);
    AsAdmin([&] {
        TState state(english_);
        EXPECT_THROW(state.Config.Load(kOwnFileParts), EConfigError);
        EXPECT_TRUE(state.Config.KeptAfterReadError());
        // A closing save after the refusal leaves the bytes and creates no temporary file.
        state.Config.Save(kOwnFileParts, {}, TSaveCause::Closing);
        EXPECT_EQ(HostBytes(HostFolder() / "ramdisk.xml"), refused);
        EXPECT_FALSE(fs::exists(HostFolder() / "ramdisk.tmp"));
        // An export is no save of the own file.
        state.Config.Export(kFolder + "\\export.xml");
        EXPECT_TRUE(state.Config.KeptAfterReadError());

        auto disk = std::make_unique<TLogonVolume>();
        disk->SetLetter('T');
        state.Volumes.Add(std::move(disk));
        // A change save first copies the refused file to ramdisk.xml.bak, then writes the new file
        // and clears the flag.
        state.Config.Save(kOwnFileParts);
        EXPECT_FALSE(state.Config.KeptAfterReadError());
    });
    EXPECT_EQ(HostBytes(HostFolder() / "ramdisk.xml.bak"), refused);
    const std::string now = HostBytes(HostFolder() / "ramdisk.xml");
    EXPECT_NE(now.find("<letter>T</letter>"), std::string::npos);
}

// Export writes both kinds of disks and nothing else; import reads them whole before the list is emptied, adds
// both kinds and writes the own file, which lists only the "At Logon" disks. A refused import changes nothing.
TEST_F(ConfigFile, ExportAndImport) {
    const std::string exported = kFolder + "\\disks.xml";
    AsAdmin([&] {
        TState state(english_);
        state.Apps.SetItems({"app.exe"});
        state.Volumes.Add(FullDisk());
        auto boot = std::make_unique<TBootVolume>();
        boot->SetLetter('S');
        boot->Size = 32 * MiB;
        boot->FileSystem = fsExFAT;
        // Checks that the mountable switch is written and read back for boot disks too.
        boot->AutoMount = false;
        state.Volumes.Add(std::move(boot));
        state.Config.Export(exported);
        TUserVolumeList::DeleteAllBootVolumes();
    });
    const auto [code, lines] =
        RunTool(std::string(PYTHON) + " " + READ_CONFIG_SCRIPT + " " + Quoted(HostFolder() / "disks.xml"));
    ASSERT_EQ(code, 0);
    // The export mask writes neither options nor applications.
    EXPECT_EQ(lines.find("config"), std::string::npos);
    EXPECT_EQ(lines.find("autorun"), std::string::npos);
    EXPECT_NE(lines.find(kFullDiskLines), std::string::npos) << lines;
    // A boot item carries no wipe, so letter is followed directly by removable.
    EXPECT_NE(lines.find("ramdisk/boot[0]/item[0]/letter[0]=S\nramdisk/boot[0]/item[0]/removable"), std::string::npos);
    EXPECT_EQ(lines.find("ramdisk/boot[0]/item[0]/wipe"), std::string::npos);

    AsAdmin([&] {
        TState state(english_);
        // Import reads no options, so the imported disks should take this value.
        state.Options.LocalLinks = true;
        auto old = std::make_unique<TLogonVolume>();
        old->SetLetter('Q');
        state.Volumes.Add(std::move(old));
        int emptied = 0;
        // Counts calls to tell whether the list was emptied, and empties it the way the window
        // would.
        const auto empty = [&] {
            ++emptied;
            while (state.Volumes.Count() > 0) state.Volumes.Remove(state.Volumes.GetItem(0));
        };

        // A digit letter makes the parse fail before EmptyList could run.
        WriteHost(HostFolder() / "bad.xml", "<ramdisk><boot><item><letter>9</letter></item></boot></ramdisk>");
        EXPECT_THROW(state.Config.Import(kFolder + "\\bad.xml", empty), EConfigError);
        EXPECT_THROW(state.Config.Import(kFolder + "\\none.xml", empty), EOSError);
        // Neither failed import reached EmptyList, so the old disk Q is still there.
        EXPECT_EQ(emptied, 0);
        ASSERT_EQ(state.Volumes.Count(), 1u);

        state.Config.Import(exported, empty);
        EXPECT_EQ(emptied, 1);
        ASSERT_EQ(state.Volumes.Count(), 2u);
        // Disks come in document order: mount items first, then boot items.
        EXPECT_EQ(state.Volumes.GetItem(0).Letter, 'R');
        EXPECT_EQ(state.Volumes.GetItem(1).GetKind(), vkBoot);
        EXPECT_EQ(state.Volumes.GetItem(1).Size, 32 * int64_t(MiB));
        EXPECT_FALSE(state.Volumes.GetItem(1).AutoMount) << "a boot disk's switch survives the round trip";
        EXPECT_TRUE(state.Volumes.GetItem(1).SessionLocal);
        TUserVolumeList::DeleteAllBootVolumes();
    });
    const std::string own = HostBytes(HostFolder() / "ramdisk.xml");
    EXPECT_NE(own.find("<letter>R</letter>"), std::string::npos);
    // The own file is written with kOwnFileParts, which has no boot section, so the imported boot
    // disk S is absent.
    EXPECT_EQ(own.find("<boot>"), std::string::npos);
    EXPECT_EQ(own.find("<letter>S</letter>"), std::string::npos);
}

// A write that fails half-way, or a folder that is not there, leaves the old file as it was and no temporary
// file; a left-over temporary file of an earlier crash is written over.
TEST_F(ConfigFile, FailedWritesLeaveTheOldFile) {
    WriteHost(HostFolder() / "ramdisk.xml", "<ramdisk/>");
    // A leftover temporary file from an earlier crash, which saves must overwrite.
    WriteHost(HostFolder() / "ramdisk.tmp", "<ramdisk><mou");
    AsAdmin([&] {
        TState state(english_);
        state.Volumes.Add(FullDisk());
        // Makes a host file write fail, so the save throws partway through.
        sim::FailHostFileWrite(1);
        EXPECT_THROW(state.Config.Save(kOwnFileParts), EOSError);
        sim::ClearHostFileFaults();
        // A path that is not the own file gets no folder created, so the write fails.
        EXPECT_THROW(state.Config.Save(kOwnFileParts, "C:\\ProgramData\\Nowhere\\ramdisk.xml"), EOSError);
    });
    // Both failures leave the previous document in place and remove the temporary file.
    EXPECT_EQ(HostBytes(HostFolder() / "ramdisk.xml"), "<ramdisk/>");
    EXPECT_FALSE(fs::exists(HostFolder() / "ramdisk.tmp"));

    WriteHost(HostFolder() / "ramdisk.tmp", "<ramdisk><mou");
    AsAdmin([&] {
        TState state(english_);
        // A working save overwrites the leftover temporary file and moves it into place.
        state.Config.Save(kOwnFileParts);
    });
    EXPECT_FALSE(fs::exists(HostFolder() / "ramdisk.tmp"));
    // The resulting file is well-formed XML.
    EXPECT_EQ(RunTool("xmllint --noout " + Quoted(HostFolder() / "ramdisk.xml")).first, 0);
}

// A standard user saves the shared file and saves it again, the new file moved over his own; another standard
// user may not replace it and leaves nothing behind; an administrator may.
TEST_F(ConfigFile, AStandardUserReplacesHisOwnFileOnly) {
    const fs::path file = HostFolder() / "ramdisk.xml", temp = HostFolder() / "ramdisk.tmp";
    // The first save creates the shared file, and the second replaces that same user's file.
    AsUser(kAlice, [&] {
        TState state(english_);
        state.Config.Save(kOwnFileParts);
        state.Options.ShowTrayIcon = !state.Options.ShowTrayIcon;
        state.Config.Save(kOwnFileParts);
    });
    const std::string saved = HostBytes(file);
    EXPECT_EQ(RunTool("xmllint --noout " + Quoted(file)).first, 0);
    EXPECT_FALSE(fs::exists(temp));
    AsUser(kBob, [&] {
        TState state(english_);
        // The box says which file could not be written, then the system's reason.
        try {
            // A second standard user is refused with access denied.
            state.Config.Save(kOwnFileParts);
            ADD_FAILURE() << "the save went through";
        } catch (const EOSError& error) {
            EXPECT_EQ(error.ErrorCode, static_cast<uint32_t>(ERROR_ACCESS_DENIED));
            // Save puts the translated prefix and the path before the system's text, separated by
            // a blank line.
            EXPECT_EQ(std::string(error.what()),
                      "Error writing config file: " + kFolder +
                          "\\ramdisk.xml\r\n\r\nSystem Error.  Code: 5.\r\nAccess is denied.");
        }
    });
    EXPECT_EQ(HostBytes(file), saved);
    EXPECT_FALSE(fs::exists(temp)) << "the refused save's file would bar the next one";
    AsAdmin([&] {
        TState state(english_);
        // An administrator's save goes through and leaves no temporary file.
        state.Config.Save(kOwnFileParts);
    });
    EXPECT_FALSE(fs::exists(temp));
}

} // namespace
