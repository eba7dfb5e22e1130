// Reading INF files: the INF syntax through SetupOpenInfFileW and its line and field calls, the target
// folder, the class, GetPrivateProfileSectionW, and the bus package's own INF against what driver
// installation needs of it.
#include "SetupTestSupport.h"

#include <cstring>

namespace setuptest {
namespace {

// The sample covers comments, quoted fields with doubled quotes, %string% substitution with a key
// in another case, a missing string, %%, a directory id, blank fields, a keyless line and a
// section repeated with different case.
const char kSample[] = R"(; a comment before the first section
[Version]
Signature = "$Windows NT$"
Class = Sample
ClassGuid = {4d36e97b-e325-11ce-bfc1-08002be10318}

[strings]
Name = "Sample, Inc."
Plain = word
Quoted = "a ""quoted"" word"

[Fields]
  key   =   one ,  two  , three   ; trailing comment
Subst = %Name%, %plain%, [%missing%], 100%%, %12%\x.sys
quotes = "a, b; c", " kept blanks ", "", x"y"z
keyless, line
Empty = , , last

[DestinationDirs]
DefaultDestDir = 12
Named = 11, sub

[FIELDS]
Repeated = yes
)";

// Writes the sample to the host's setup folder before each test; kPath is that file as the machine
// sees it.
class InfReading : public SetupTest {
protected:
    void SetUp() override { WriteHostFile(HostC("setup/sample.inf"), kSample); }
    static constexpr const char16_t* kPath = u"C:\\setup\\sample.inf";
};

// Finds the first line of a section with the key, or the section's first line when the key is
// null, and returns one field; index 0 is the key. Failures return markers so the comparison shows
// which step failed.
std::u16string Field(HINF inf, const char16_t* section, const char16_t* key, DWORD index) {
    INFCONTEXT context{};
    if (!SetupFindFirstLineW(inf, section, key, &context)) return u"<no line " + std::u16string(key ? key : u"") + u">";
    // Fields longer than 256 characters come back as "<no field>".
    WCHAR buffer[256];
    DWORD needed = 0;
    if (!SetupGetStringFieldW(&context, index, buffer, 256, &needed)) return u"<no field>";
    return buffer;
}

TEST_F(InfReading, LinesKeysAndFields) {
    As(kAdmin, [] {
        UINT errorLine = 99;
        HINF inf = SetupOpenInfFileW(kPath, nullptr, INF_STYLE_WIN4, &errorLine);
        ASSERT_NE(inf, INVALID_HANDLE_VALUE) << GetLastError();
        struct Case {
            const char16_t* Section;
            const char16_t* Key;
            DWORD Index;
            const char16_t* Expected;
        };
        const Case cases[] = {
            {u"Fields", u"KEY", 0, u"key"}, // keys compare without regard to case
            {u"fields", u"key", 1, u"one"},
            {u"Fields", u"key", 2, u"two"},
            {u"Fields", u"key", 3, u"three"},
            {u"Fields", u"Subst", 1, u"Sample, Inc."},
            {u"Fields", u"Subst", 2, u"word"},
            {u"Fields", u"Subst", 3, u"[%missing%]"},
            {u"Fields", u"Subst", 4, u"100%"},
            {u"Fields", u"Subst", 5, u"C:\\Windows\\System32\\drivers\\x.sys"},
            {u"Fields", u"quotes", 1, u"a, b; c"},
            {u"Fields", u"quotes", 2, u" kept blanks "},
            {u"Fields", u"quotes", 3, u""},
            {u"Fields", u"quotes", 4, u"xyz"},
            {u"Fields", nullptr, 1, u"one"}, // the first line
            {u"Fields", u"Empty", 1, u""},
            {u"Fields", u"Empty", 3, u"last"},
            {u"Fields", u"Repeated", 1, u"yes"}, // a repeated section continues the first
            {u"Strings", u"Quoted", 1, u"a \"quoted\" word"},
            {u"Version", u"Signature", 1, u"$Windows NT$"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(Narrow(std::u16string(c.Section) + u"/" + (c.Key ? c.Key : u"(first)")));
            EXPECT_EQ(Narrow(Field(inf, c.Section, c.Key, c.Index)), Narrow(c.Expected));
        }

        // A keyless line, walked to from the one before; the number of fields of each.
        INFCONTEXT context{};
        // The quotes line has four fields; the line after it is keyless and has two.
        ASSERT_TRUE(SetupFindFirstLineW(inf, u"Fields", u"quotes", &context));
        EXPECT_EQ(SetupGetFieldCount(&context), 4u);
        ASSERT_TRUE(SetupFindNextLine(&context, &context));
        EXPECT_EQ(SetupGetFieldCount(&context), 2u);
        WCHAR buffer[16];
        DWORD needed = 0;
        // On a keyless line field 1 is its first word, "keyless", so "line" is field 2.
        ASSERT_TRUE(SetupGetStringFieldW(&context, 2, buffer, 16, &needed));
        EXPECT_EQ(Narrow(buffer), "line");
        // Asking past the last field fails with ERROR_INVALID_PARAMETER.
        EXPECT_FALSE(SetupGetStringFieldW(&context, 3, buffer, 16, &needed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

        // Size answers and missing lines.
        ASSERT_TRUE(SetupFindFirstLineW(inf, u"Strings", u"Name", &context));
        // "Sample, Inc." has 12 characters, and needed counts its zero as well: 13.
        EXPECT_FALSE(SetupGetStringFieldW(&context, 1, buffer, 5, &needed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(needed, 13u);
        EXPECT_FALSE(SetupFindFirstLineW(inf, u"Fields", u"nothing", &context));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_LINE_NOT_FOUND);
        EXPECT_FALSE(SetupFindFirstLineW(inf, u"Nowhere", nullptr, &context));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SECTION_NOT_FOUND);

        // Target folders: a section's own entry (with its folder below the id), else DefaultDestDir.
        needed = 0;
        // With no buffer only the size comes back: 28, for "C:\\Windows\\System32\\drivers" (27
        // characters) plus its zero.
        EXPECT_TRUE(SetupGetTargetPathW(inf, nullptr, nullptr, nullptr, 0, &needed));
        EXPECT_EQ(needed, 28u);
        WCHAR path[MAX_PATH];
        // One character short of that fails.
        EXPECT_FALSE(SetupGetTargetPathW(inf, nullptr, nullptr, path, needed - 1, &needed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        ASSERT_TRUE(SetupGetTargetPathW(inf, nullptr, nullptr, path, MAX_PATH, nullptr));
        EXPECT_EQ(Narrow(path), "C:\\Windows\\System32\\drivers");
        // Named = 11, sub: directory id 11 is the System32 folder, and sub is appended to it.
        ASSERT_TRUE(SetupGetTargetPathW(inf, nullptr, u"Named", path, MAX_PATH, nullptr));
        EXPECT_EQ(Narrow(path), "C:\\Windows\\System32\\sub");
        SetupCloseInfFile(inf);
    });
}

TEST_F(InfReading, OpenRefusesWhatIsNoInfOfThatStyle) {
    // old.inf carries a signature that is not a Windows NT one. broken.inf has an unclosed section
    // header on its fourth line.
    WriteHostFile(HostC("setup/old.inf"), "[Version]\nSignature=\"$Unknown$\"\n");
    WriteHostFile(HostC("setup/broken.inf"), "[Version]\nSignature=\"$Windows NT$\"\n\n[Broken\nx=1\n");
    // A UTF-16 file with a byte order mark. The lengths are given explicitly because the text
    // contains zero bytes.
    WriteHostFile(HostC("setup/unicode.inf"),
                  std::string("\xFF\xFE[\0V\0e\0r\0s\0i\0o\0n\0]\0\n\0", 22) +
                      std::string("S\0i\0g\0n\0a\0t\0u\0r\0e\0=\0$\0C\0h\0i\0c\0a\0g\0o\0$\0", 38));
    As(kAdmin, [] {
        struct Case {
            const char16_t* Path;
            DWORD Style;
            DWORD Error; // 0: opens
            // The line an open reports for an error, compared only when the open fails.
            UINT Line;
        };
        const Case cases[] = {
            {u"C:\\setup\\sample.inf", INF_STYLE_WIN4, 0, 0},
            {u"C:\\setup\\unicode.inf", INF_STYLE_WIN4, 0, 0},
            {u"C:\\setup\\old.inf", INF_STYLE_WIN4, ERROR_WRONG_INF_STYLE, 0},
            {u"C:\\setup\\old.inf", INF_STYLE_OLDNT, 0, 0},
            {u"C:\\setup\\broken.inf", INF_STYLE_WIN4, ERROR_GENERAL_SYNTAX, 4},
            {u"C:\\setup\\missing.inf", INF_STYLE_WIN4, ERROR_FILE_NOT_FOUND, 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(Narrow(c.Path));
            UINT line = 0;
            HINF inf = SetupOpenInfFileW(c.Path, nullptr, c.Style, &line);
            if (c.Error == 0) {
                EXPECT_NE(inf, INVALID_HANDLE_VALUE) << GetLastError();
                SetupCloseInfFile(inf);
            } else {
                EXPECT_EQ(inf, INVALID_HANDLE_VALUE);
                EXPECT_EQ(GetLastError(), c.Error);
                EXPECT_EQ(line, c.Line);
            }
        }
        GUID guid{};
        WCHAR name[MAX_CLASS_NAME_LEN];
        DWORD needed = 0;
        // "Sample" needs 7 characters with its zero, so a buffer of 6 fails and reports 7.
        EXPECT_FALSE(SetupDiGetINFClassW(u"C:\\setup\\sample.inf", &guid, name, 6, &needed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(needed, 7u);
        ASSERT_TRUE(SetupDiGetINFClassW(u"C:\\setup\\sample.inf", &guid, name, MAX_CLASS_NAME_LEN, &needed));
        EXPECT_EQ(Narrow(name), "Sample");
        // The first and last parts of the GUID come from the sample's Version section.
        EXPECT_EQ(guid.Data1, 0x4d36e97bu);
        EXPECT_EQ(guid.Data4[7], 0x18);
        // old.inf lacks a Windows NT signature, so its class is not read.
        EXPECT_FALSE(SetupDiGetINFClassW(u"C:\\setup\\old.inf", &guid, name, MAX_CLASS_NAME_LEN, &needed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_WRONG_INF_STYLE);
    });
}

TEST_F(InfReading, PrivateProfileSections) {
    // Blanks around keys and values, a comment, trailing commas, a keyless line, an empty section
    // and a following section.
    WriteHostFile(HostC("setup/files.inf"), "[SourceDisksFiles]\n  memdbus.sys  =  1 \n; note\nother.sys=1,,\n"
                                            "bare line\n\n[Empty]\n[Next]\nx=y\n");
    As(kAdmin, [] {
        WCHAR buffer[64];
        // The section name matches without regard to case. Blanks around '=' are dropped and so is
        // the comment. Each line ends in a zero and one more zero closes the list; n does not
        // count that final zero (14 + 14 + 10 = 38).
        DWORD n = GetPrivateProfileSectionW(u"sourcedisksfiles", buffer, 64, u"C:\\setup\\files.inf");
        std::u16string expected(u"memdbus.sys=1\0other.sys=1,,\0bare line\0", 38);
        ASSERT_EQ(n, expected.size());
        EXPECT_EQ(std::u16string(buffer, n + 1), expected + u'\0');

        // Too small: whole lines that fit, two zeros, and the size less two.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        // With room for 20 characters only the first line (14) fits whole. The result is 20 less
        // 2, that is 18, with the buffer's last two characters zeroed.
        n = GetPrivateProfileSectionW(u"SourceDisksFiles", buffer, 20, u"C:\\setup\\files.inf");
        EXPECT_EQ(n, 18u);
        EXPECT_EQ(std::u16string(buffer, 15), std::u16string(u"memdbus.sys=1\0\0", 15));
        EXPECT_EQ(buffer[18], 0);
        EXPECT_EQ(buffer[19], 0);

        // An empty section returns 0 and leaves an empty list in the buffer.
        EXPECT_EQ(GetPrivateProfileSectionW(u"Empty", buffer, 64, u"C:\\setup\\files.inf"), 0u);
        EXPECT_EQ(buffer[0], 0);
        EXPECT_EQ(GetPrivateProfileSectionW(u"Absent", buffer, 64, u"C:\\setup\\files.inf"), 0u);
        // A missing file also returns 0; only the last error tells it apart from an empty section.
        EXPECT_EQ(GetPrivateProfileSectionW(u"Next", buffer, 64, u"C:\\setup\\missing.inf"), 0u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    });
}

// The bus package has what installing and removing it needs: a class, a driver for "Root\MEMD" whose
// service "MEMDPort" loads before the engine's group, the files it copies and their folder.
TEST_F(InfReading, BusPackageHasWhatInstallationNeeds) {
    fs::copy_file(MEMDBUS_INF, HostC("setup/memdbus.inf"));
    As(kAdmin, [] {
        const char16_t* path = u"C:\\setup\\memdbus.inf";
        GUID guid{};
        WCHAR name[MAX_CLASS_NAME_LEN];
        ASSERT_TRUE(SetupDiGetINFClassW(path, &guid, name, MAX_CLASS_NAME_LEN, nullptr)) << GetLastError();
        EXPECT_EQ(Narrow(name), "SCSIAdapter");
        HINF inf = SetupOpenInfFileW(path, nullptr, INF_STYLE_WIN4, nullptr);
        ASSERT_NE(inf, INVALID_HANDLE_VALUE);
        WCHAR target[MAX_PATH];
        ASSERT_TRUE(SetupGetTargetPathW(inf, nullptr, nullptr, target, MAX_PATH, nullptr));
        EXPECT_EQ(Narrow(target), "C:\\Windows\\System32\\drivers");
        // In a models line the key is the description, field 1 is the install section and field 2
        // is the hardware id. Both architecture lists carry the bus id.
        EXPECT_EQ(Narrow(Field(inf, u"Quillbarrow.NTamd64", nullptr, 2)), "Root\\MEMD");
        EXPECT_EQ(Narrow(Field(inf, u"Quillbarrow.NTarm64", nullptr, 2)), "Root\\MEMD");
        EXPECT_EQ(Narrow(Field(inf, u"MemdBus_Install.NT.Services", u"AddService", 1)), "MEMDPort");
        // StartType 0 and ServiceType 1 become the Start and Type values the first SetupApi test
        // reads after installation.
        EXPECT_EQ(Narrow(Field(inf, u"MemdBus_Service", u"StartType", 1)), "0");
        EXPECT_EQ(Narrow(Field(inf, u"MemdBus_Service", u"ServiceType", 1)), "1");
        EXPECT_EQ(Narrow(Field(inf, u"MemdBus_Service", u"LoadOrderGroup", 1)), "SCSI miniport");
        // The %12% in ServiceBinary is substituted as the drivers folder.
        EXPECT_EQ(Narrow(Field(inf, u"MemdBus_Service", u"ServiceBinary", 1)),
                  "C:\\Windows\\System32\\drivers\\memdbus.sys");
        SetupCloseInfFile(inf);
        WCHAR files[256];
        // memdbus.sys is the only file listed for copying.
        DWORD n = GetPrivateProfileSectionW(u"SourceDisksFiles", files, 256, path);
        EXPECT_EQ(std::u16string(files, n), std::u16string(u"memdbus.sys=1\0", 14));
    });
}

} // namespace
} // namespace setuptest
