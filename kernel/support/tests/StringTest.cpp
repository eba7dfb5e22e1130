// Owned strings, path joining and the canonical image path.
#include "SupportTest.h"

#include "OwnedUnicodeString.h"
#include "Paths.h"
#include "PoolTags.h"
#include "SystemPaths.h"

#include <optional>

namespace {

// A counted view of a u"" text; NULL for no text.
struct View {
    // Characters owns the UTF-16 text that String.Buffer points into. The text is moved in before
    // Buffer takes its data(). A copied View would still point at the source's characters, so
    // views are built in place, as the emplace calls further down do.
    std::u16string Characters;
    UNICODE_STRING String;
    explicit View(std::u16string text) : Characters(std::move(text)) {
        // Length and MaximumLength are both the byte count of the text, so no room for a
        // terminator is claimed and the routines under test must stop at Length. For u"x" both are
        // 2. Texts up to 0x7FFF characters (0xFFFE bytes) still fit the USHORT fields.
        String.Length = String.MaximumLength = (USHORT)(Characters.size() * sizeof(WCHAR));
        String.Buffer = Characters.data();
    }
};

// Checks the layout every owned string has: characters in the block, NUL-terminated, tagged "Xsu ".
void ExpectOwnedLayout(OwnedUnicodeString* string) {
    // An ASSERT in a void helper only returns from the helper; the calling test goes on with its
    // next line.
    ASSERT_NE(string, nullptr);
    // The text must sit at the address OwnedCharacters gives for the string's own block, so that
    // freeing that block frees the characters too.
    EXPECT_EQ(string->String.Buffer, OwnedCharacters(string));
    // Length counts bytes, so Length / 2 indexes the WCHAR just past the text, which must be NUL.
    // For a 5-character result, Length is 10 and index 5 is checked.
    EXPECT_EQ(string->String.Buffer[string->String.Length / 2], u'\0');
    // The 2 bytes beyond Length are the terminator's room; MaximumLength may be larger, as
    // JoinPath's is.
    EXPECT_LE(string->String.Length + 2u, string->String.MaximumLength);
    bool found = false;
    // Exactly the live blocks tagged "Xsu " are scanned. One must start at the string's address
    // and be header plus MaximumLength bytes long, proving header and text share one allocation.
    for (const auto& block : sim::LivePoolBlocks("Xsu ")) {
        if (block.Address == string) {
            found = true;
            EXPECT_EQ(block.Size, sizeof(OwnedUnicodeString) + string->String.MaximumLength);
        }
    }
    EXPECT_TRUE(found);
}

using OwnedStringTest = MachineTest;

TEST_F(OwnedStringTest, DuplicateCopiesIntoOneBlock) {
    View source(u"\\SystemRoot\\System32\\drivers\\memve.sys");
    OwnedUnicodeString* copy = nullptr;
    ASSERT_EQ(DuplicateUnicodeString(&copy, &source.String), STATUS_SUCCESS);
    ExpectOwnedLayout(copy);
    EXPECT_EQ(Text(&copy->String), source.Characters);
    // The copy's capacity is the source's byte length plus 2 for the NUL, not the source's
    // MaximumLength.
    EXPECT_EQ(copy->String.MaximumLength, source.String.Length + 2);
    // FreeOwnedString takes the pointer's address and clears it, which the next line checks.
    FreeOwnedString(&copy);
    EXPECT_EQ(copy, nullptr);

    // A NULL source is not an error: it yields an empty owned string.
    ASSERT_EQ(DuplicateUnicodeString(&copy, nullptr), STATUS_SUCCESS);
    ExpectOwnedLayout(copy);
    EXPECT_EQ(copy->String.Length, 0);
    // An empty string still holds a terminator, so its maximum is 2 bytes.
    EXPECT_EQ(copy->String.MaximumLength, 2);
    FreeOwnedString(&copy);
}

TEST_F(OwnedStringTest, DuplicateRefusesBadArgumentsAndLengthsThatWouldWrap) {
    View source(u"x");
    UNICODE_STRING noBuffer{4, 4, nullptr};
    std::u16string longest(0x7FFE, u'a'); // 0xFFFC bytes: the longest copy whose maximum still fits
    View fits(longest);
    // wraps is 0x7FFF characters, or 0xFFFE bytes. Adding 2 for the NUL gives 0x10000, which a
    // USHORT maximum cannot hold, so the copy must be refused as too long rather than wrap to 0.
    View wraps(longest + u"a");
    OwnedUnicodeString* copy = nullptr;
    EXPECT_EQ(DuplicateUnicodeString(nullptr, &source.String), STATUS_INVALID_PARAMETER);
    // A nonzero Length with a NULL Buffer is refused before anything is allocated.
    EXPECT_EQ(DuplicateUnicodeString(&copy, &noBuffer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DuplicateUnicodeString(&copy, &wraps.String), STATUS_NAME_TOO_LONG);
    // Every refusal above must leave the out pointer NULL.
    EXPECT_EQ(copy, nullptr);
    // The first following allocation with this tag fails. The refusals above must not have used it
    // up, since they allocate nothing.
    sim::FailPoolAllocation(TAG_OWNED_STRING, 1);
    EXPECT_EQ(DuplicateUnicodeString(&copy, &source.String), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(copy, nullptr);

    ASSERT_EQ(DuplicateUnicodeString(&copy, &fits.String), STATUS_SUCCESS);
    // 0xFFFC bytes of text plus 2 for the NUL is 0xFFFE, the largest even maximum a USHORT allows.
    EXPECT_EQ(copy->String.MaximumLength, 0xFFFE);
    FreeOwnedString(&copy);
}

// The holder replaced the inline buffer with a separate 64-byte block. FreeOwnedString must
// release that block as well, or TearDown's check for 'X'-tagged pool would list it.
TEST_F(OwnedStringTest, FreeAlsoFreesABufferTheHolderPutInItsPlace) {
    OwnedUnicodeString* string = nullptr;
    ASSERT_EQ(DuplicateUnicodeString(&string, nullptr), STATUS_SUCCESS);
    string->String.Buffer = static_cast<PWSTR>(PoolAllocateRoutine(64, TAG_OWNED_STRING, NonPagedPoolNx));
    string->String.MaximumLength = 64;
    FreeOwnedString(&string);
    EXPECT_EQ(string, nullptr);
    // Freeing through a pointer that is already NULL, or through a NULL address, must be harmless,
    // so callers may free unconditionally.
    FreeOwnedString(&string);
    FreeOwnedString(nullptr);
}

using JoinPathTest = MachineTest;

TEST_F(JoinPathTest, LeavesExactlyOneBackslashAtTheSeam) {
    struct Case {
        std::optional<std::u16string> First, Second;
        std::u16string Expected;
    };
    // Backslashes at the end of the first part and the start of the second collapse to one, and a
    // NULL or empty second part still leaves a trailing backslash. An empty first part followed by
    // a relative second gets no leading backslash. Two NULL parts give an empty string.
    const Case cases[] = {
        {u"\\Registry\\Machine\\System\\CurrentControlSet\\Services", u"MEMVEngine",
         u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\MEMVEngine"},
        {u"\\", u"name", u"\\name"},
        {u"\\Device\\Volume\\\\\\", u"\\\\\\dir\\file", u"\\Device\\Volume\\dir\\file"},
        {u"\\Device\\Volume", u"\\", u"\\Device\\Volume\\"},
        {u"\\Device\\Volume", std::nullopt, u"\\Device\\Volume\\"},
        {u"\\Device\\Volume", u"", u"\\Device\\Volume\\"},
        {u"\\\\\\", u"x", u"\\x"},
        {std::nullopt, u"\\\\\\x\\y", u"\\x\\y"},
        {u"", u"x\\y", u"x\\y"},
        {std::nullopt, u"\\\\", u"\\"},
        {std::nullopt, std::nullopt, u""},
    };
    for (const Case& c : cases) {
        std::optional<View> first, second;
        if (c.First) first.emplace(*c.First);
        // Only parts that are present get a View; a missing optional is passed as a NULL pointer
        // below.
        if (c.Second) second.emplace(*c.Second);
        SCOPED_TRACE(std::string(c.Expected.begin(), c.Expected.end()));
        OwnedUnicodeString* joined = nullptr;
        ASSERT_EQ(JoinPath(first ? &first->String : nullptr, second ? &second->String : nullptr, &joined),
                  STATUS_SUCCESS);
        ExpectOwnedLayout(joined);
        EXPECT_EQ(Text(&joined->String), c.Expected);
        // Capacity is computed from the inputs, not the joined text: both lengths in bytes plus 6.
        // For u"\\" and u"name" that is 5 characters, so 16 bytes, though u"\\name" needs only 10.
        size_t both = (c.First ? c.First->size() : 0) + (c.Second ? c.Second->size() : 0);
        EXPECT_EQ(joined->String.MaximumLength, both * 2 + 6);
        FreeOwnedString(&joined);
    }
}

TEST_F(JoinPathTest, RefusesBadArgumentsAndLengthsThatWouldWrap) {
    View part(u"x");
    UNICODE_STRING noBuffer{4, 4, nullptr};
    // 0x3FFE characters is 0x7FFC bytes. Two of them give 0xFFF8, and with the 6 extra bytes that
    // is 0xFFFE.
    View half(std::u16string(0x3FFE, u'a')); // two of these fill the largest maximum exactly
    // One character more makes 0x7FFC + 0x7FFE + 6 = 0x10000, which would wrap the USHORT maximum,
    // so the join must fail.
    View more(std::u16string(0x3FFF, u'a'));
    OwnedUnicodeString* joined = nullptr;
    // A NULL out pointer is refused even when both parts are valid.
    EXPECT_EQ(JoinPath(&part.String, &part.String, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(JoinPath(&noBuffer, &part.String, &joined), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(JoinPath(&half.String, &more.String, &joined), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(joined, nullptr);

    ASSERT_EQ(JoinPath(&half.String, &half.String, &joined), STATUS_SUCCESS);
    EXPECT_EQ(joined->String.MaximumLength, 0xFFFE);
    // 0xFFF8 bytes of text plus one 2-byte backslash at the seam.
    EXPECT_EQ(joined->String.Length, 0xFFFA);
    FreeOwnedString(&joined);
}

TEST_F(JoinPathTest, RecognisesDriveLetterLinkNames) {
    struct Case {
        std::u16string Name;
        BOOLEAN Expected;
    };
    const Case cases[] = {
        {u"\\??\\C:", TRUE},         {u"\\??\\z:", TRUE},        {u"\\DosDevices\\D:", TRUE},
        {u"\\dosdevices\\d:", TRUE}, {u"\\??\\1:", FALSE},       {u"\\??\\C:\\", FALSE},
        {u"\\??\\CC", FALSE},        {u"\\GLOBAL??\\C:", FALSE}, {u"\\DosDevices\\C:x", FALSE},
    };
    for (const Case& c : cases) {
        View name(c.Name);
        EXPECT_EQ(IsDriveLetterLinkName(&name.String), c.Expected) << std::string(c.Name.begin(), c.Name.end());
    }
}

class ImagePathTest : public MachineTest {
protected:
    // The test plants SystemRootPath itself, so the system paths are freed here, before the pool
    // check runs.
    void Release() override { FreeSystemPaths(); }
};

TEST_F(ImagePathTest, LoaderPathsBecomePathsUnderTheWindowsDirectory) {
    View windows(u"\\Device\\HarddiskVolume1\\Windows");
    // No library start happens in this fixture; the root is set directly, and the other system
    // paths stay unbuilt.
    ASSERT_EQ(DuplicateUnicodeString(&SystemRootPath, &windows.String), STATUS_SUCCESS);
    struct Case {
        std::u16string Path;
        std::u16string Expected;
    };
    // A "\\SystemRoot\\" prefix in any case is replaced by the root, and a relative path goes
    // below it. A bare name goes to System32\\Drivers and gains ".sys" only when it has no
    // extension, as "memve.drv" keeps its own.
    const Case cases[] = {
        {u"\\SystemRoot\\System32\\drivers\\memve.sys",
         u"\\Device\\HarddiskVolume1\\Windows\\System32\\drivers\\memve.sys"},
        {u"\\systemroot\\memdbus.sys", u"\\Device\\HarddiskVolume1\\Windows\\memdbus.sys"},
        {u"System32\\drivers\\memve.sys", u"\\Device\\HarddiskVolume1\\Windows\\System32\\drivers\\memve.sys"},
        {u"memve", u"\\Device\\HarddiskVolume1\\Windows\\System32\\Drivers\\memve.sys"},
        {u"memve.drv", u"\\Device\\HarddiskVolume1\\Windows\\System32\\Drivers\\memve.drv"},
    };
    for (const Case& c : cases) {
        View path(c.Path);
        OwnedUnicodeString* result = nullptr;
        ASSERT_EQ(CanonicalizeImagePath(&path.String, &result), STATUS_SUCCESS);
        ExpectOwnedLayout(result);
        EXPECT_EQ(Text(&result->String), c.Expected);
        FreeOwnedString(&result);
    }
}

TEST_F(ImagePathTest, PathsThatNeedWhatIsNotBuiltAreRefused) {
    struct Case {
        std::u16string Path;
        NTSTATUS Expected;
    };
    // No system path is built: every form that needs one ends too early (the link forms need none and are
    // covered with the host files).
    const Case cases[] = {
        {u"\\SystemRoot\\System32\\drivers\\memve.sys", STATUS_REINITIALIZATION_NEEDED},
        {u"System32\\drivers\\memve.sys", STATUS_REINITIALIZATION_NEEDED},
        {u"memve", STATUS_REINITIALIZATION_NEEDED},
        {u"\\Windows\\memve.sys", STATUS_REINITIALIZATION_NEEDED},
        {u"", STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        View path(c.Path);
        OwnedUnicodeString* result = nullptr;
        EXPECT_EQ(CanonicalizeImagePath(&path.String, &result), c.Expected)
            << std::string(c.Path.begin(), c.Path.end());
        // Every refused form must leave the out pointer NULL, whatever the status.
        EXPECT_EQ(result, nullptr);
    }
}

} // namespace
