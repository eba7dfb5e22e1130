// The model's texts and words that need no engine: labels, file-system words, mount bits, the hexadecimal
// field, image-status texts, free letters and the error type's message.
#include <core/FileSystems.h>
#include <core/OSError.h>
#include <core/OSUtil.h>
#include <core/Text.h>
#include <core/VirtualVolume.h>
#include <core/VolumeError.h>

#include <windows.h>
#include <win32sim/Win32Controls.h>

#include <gtest/gtest.h>

namespace {

TEST(VolumeLabel, IsCleanedAndCutForItsFileSystem) {
    const std::string forty(40, 'N');
    // FAT and FAT32 replace each listed punctuation character with '_'. exFAT and FAT32 cut the
    // label to 11 bytes, NTFS to 32. Text comes in as UTF-8 and the cut counts bytes of the
    // result: twelve UTF-8 bytes making six characters give six bytes. fsRAW and an ordinal out of
    // range give an empty label.
    const struct {
        TFileSystem FileSystem;
        std::string Text;
        std::string Label;
    } cases[] = {
        {fsFAT, "a:b/c.d", "a_b_c_d"},
        {fsFAT32, "\"+,./:;<=>?[\\]|", "___________"},
        {fsExFAT, "Data Disk Long", "Data Disk L"},
        {fsNTFS, forty, std::string(32, 'N')},
        // The ANSI code page's bytes, one per character: a cut never splits one.
        {fsExFAT, "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84", "\xC4\xC4\xC4\xC4\xC4\xC4"},
        {fsFAT32,
         "\xE2\x82\xAC"
         "123456789012",
         "\x80"
         "1234567890"},
        {fsNTFS, "\xE7\xA3\x81\xE7\x9B\x98?", "___"},
        {fsRAW, "Anything", ""},
        {(TFileSystem)7, "Anything", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MakeVolumeLabel(c.FileSystem, c.Text), c.Label) << c.Text;
    EXPECT_STREQ(FileSystemNames[fsExFAT], "exFAT");
}

TEST(FileSystemWord, CarriesTheOrdinalAndTheClusterShift) {
    // The low 16 bits hold the ordinal and the bits from 16 up hold log2 of the cluster size: 4096
    // = 2^12 gives 12 << 16, with fsFAT32 giving 2.
    EXPECT_EQ(FileSystemWord(fsFAT32, 4096), 2u | (12u << 16));
    EXPECT_EQ(FileSystemWord(fsNTFS, 0), 3u);
    EXPECT_EQ(FileSystemWord(fsRAW, 0), 0u);
    // An ordinal out of range is not kept in the low bits, while 512 still gives a shift of 9.
    EXPECT_EQ(FileSystemWord((TFileSystem)9, 512), 9u << 16);
}

class Flags : public TMemoryVolume {};

TEST(MountFlags, FollowTheFieldsAndTheSystemVersion) {
    // Removable plus all-users gives 0x6. HDD emulation gives 0xB0280, and an image file clears
    // 0x80000 from it, giving 0x30280. NUMA-node-only gives 0x100, but 0 on version 6.1, where
    // GetNumaNode also reports 0 instead of the set node 3.
    const struct {
        bool Removable, AllUsers, Hdd, NumaOnly, Image, Windows7;
        uint32_t Flags;
    } cases[] = {
        {false, false, false, false, false, false, 0},      {true, true, false, false, false, false, 0x6},
        {false, false, true, false, false, false, 0xB0280}, {false, false, true, false, true, false, 0x30280},
        {false, false, false, true, false, false, 0x100},   {false, false, false, true, false, true, 0},
    };
    for (const auto& c : cases) {
        Flags volume;
        volume.Removable = c.Removable;
        volume.AllUsers = c.AllUsers;
        volume.HddEmulation = c.Hdd;
        volume.NumaNodeOnly = c.NumaOnly;
        volume.NumaNode = 3;
        volume.ImageFile = c.Image ? "C:\\a.img" : "";
        // Version 6.1 stands for Windows 7 and 10.0 for any later system. The build number does
        // not change between cases.
        win32sim::SetReportedVersion(c.Windows7 ? 6 : 10, c.Windows7 ? 1 : 0, 7601);
        EXPECT_EQ(volume.GetFlags(), c.Flags);
        EXPECT_EQ(volume.GetNumaNode(), c.Windows7 ? 0u : 3u);
    }
    win32sim::SetReportedVersion(6, 2, 9200);
    // 6.2 is the first version counted as Windows 8 or later.
    EXPECT_TRUE(IsWindows8OrLater());
    // Leaves the simulated system at 10.0 rather than the 6.2 set above.
    win32sim::SetReportedVersion(10, 0, 19045);
}

TEST(StatusTexts, AreFixedOrTheValueInAnEightWideField) {
    // Upper-case hex, right-aligned in eight characters: 11 is "B" after seven blanks.
    EXPECT_EQ(HexField8(11), "       B");
    EXPECT_EQ(HexField8(0xC000000Du), "C000000D");
    EXPECT_EQ(ImageStatusText(0), "Image load succeeded");
    EXPECT_EQ(ImageStatusText(10), "Unknown reason");
    // Only some codes have a fixed text: 11 has none, so the hex field stands in for it.
    EXPECT_EQ(ImageStatusText(11), "       B");
    EXPECT_EQ(SystemErrorMessage(5), "Access is denied.");
    EXPECT_EQ(NtStatusMessage(0xC000009Au), "Insufficient system resources exist to complete the API.\r\n");
    EXPECT_EQ(NtStatusMessage(0xDEADBEEFu), "");
}

// Inserts are filled by number or in order; a text with an insert left without a value is no text at all, so
// that "message number 0x%1 in the message file for %2" never reaches a box.
TEST(StatusTexts, InsertsAreFilledOrTheTextIsDropped) {
    // "%1!s!" takes a numbered value, "%%" gives one '%', and %hs, %ws and %s take the values in
    // order. A missing value empties the whole text. A lone '%' is kept.
    const struct {
        const char* text;
        std::vector<std::string> values;
        const char* filled;
    } cases[] = {
        {"No inserts.", {}, "No inserts."},
        {"%2 before %1.", {"one", "two"}, "two before one."},
        {"%1!s! with a format, 100%% sure.", {"it"}, "it with a format, 100% sure."},
        {"The file or directory %hs is corrupt.", {"C:\\x.img"}, "The file or directory C:\\x.img is corrupt."},
        {"Volume %hs in drive %ws, %s.", {"A", "B", "C"}, "Volume A in drive B, C."},
        {"The file or directory %hs is corrupt.", {}, ""},
        {"message number 0x%1 in the message file for %2.", {"5"}, ""},
        {"A lone % stays.", {}, "A lone % stays."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FillSystemInserts(c.text, c.values), c.filled);
    }
    // The system's own texts with inserts: its failure to find a text, and an NT status about a file.
    EXPECT_EQ(SystemErrorMessage(ERROR_MR_MID_NOT_FOUND), "");
    EXPECT_EQ(NtStatusMessage(0xC0000102u), "");
    EXPECT_EQ(NtStatusMessage(0xC0000102u, {"C:\\r.img"}),
              "{Corrupt File}\r\nThe file or directory C:\\r.img is corrupt and unreadable. Please run the Chkdsk "
              "utility.\r\n");
    // A code without a text gives the code alone.
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    EXPECT_STREQ(EVolumeError::Create("Saving image failed").what(),
                 "Saving image failed\r\n\r\nWin32 error code = 317.");
    EXPECT_STREQ(EOSError(ERROR_MR_MID_NOT_FOUND).what(), "System Error.  Code: 317.");
}

TEST(VolumeErrors, CarryTheLibraryCodeOnlyWhenThereIsOne) {
    // Clears the last error so that Create appends no code and ErrorCode stays 0.
    SetLastError(0);
    EVolumeError plain = EVolumeError::Create("Link creation failed");
    EXPECT_STREQ(plain.what(), "Link creation failed");
    EXPECT_EQ(plain.ErrorCode, 0u);
    SetLastError(ERROR_ACCESS_DENIED);
    EVolumeError coded = EVolumeError::Create("Unmounting volume failed");
    EXPECT_STREQ(coded.what(), "Unmounting volume failed\r\n\r\nWin32 error code = 5: Access is denied.");
    EXPECT_EQ(coded.ErrorCode, 5u);
    // The last error is still 5 here, yet CreateFmt appends no code.
    EVolumeError formatted = EVolumeError::CreateFmt("Letter R is already in use");
    EXPECT_EQ(formatted.ErrorCode, 0u);
    EXPECT_STREQ(formatted.what(), "Letter R is already in use");
}

TEST(DriveLetters, FreeAreThoseWhoseBitIsClear) {
    // Bits 2 and 3 are C and D, leaving 26 - 2 = 24 free letters.
    std::set<char> free = FreeDriveLettersOfMask((1u << 2) | (1u << 3));
    EXPECT_EQ(free.size(), 24u);
    EXPECT_TRUE(free.count('A') && free.count('B') && free.count('Z'));
    EXPECT_FALSE(free.count('C') || free.count('D'));
}

TEST(Utf8, RoundTripsThroughUtf16) {
    const std::string text = "C:\\Bilder\\\xC3\xA4rger \xF0\x9F\x92\xBE.img";
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
    // A two-byte UTF-8 character is one UTF-16 unit, and a four-byte one becomes a surrogate pair
    // of two units.
    EXPECT_EQ(Utf8ToUtf16("\xC3\xA4").size(), 1u);
    EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x92\xBE").size(), 2u);
}

// A path or text given as UTF-8 never becomes a NUL that cuts it short, nor a lone surrogate: each byte
// of an ill-formed sequence becomes U+FFFD.
TEST(Utf8, IllFormedSequencesBecomeReplacementCharacters) {
    const struct {
        const char* Name;
        std::string Bytes;
        std::u16string Text;
    } cases[] = {
        {"overlong NUL", "a\xC0\x80z", u"a\uFFFD\uFFFDz"},
        {"overlong slash", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"high surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"low surrogate", "\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"stray continuation", "\x80", u"\uFFFD"},
        {"cut off", "x\xE2\x82", u"x\uFFFD\uFFFD"},
        {"last before the surrogates", "\xED\x9F\xBF", u"\uD7FF"},
    };
    // Each byte of an ill-formed sequence gives its own U+FFFD, so a four-byte sequence gives
    // four. U+D7FF, just below the surrogates, is decoded normally.
    for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.Bytes), c.Text) << c.Name;
    // EF BF BD is U+FFFD in UTF-8.
    EXPECT_EQ(Utf16ToUtf8(u"a\xD800z"), "a\xEF\xBF\xBDz") << "an unpaired surrogate";
}

} // namespace
