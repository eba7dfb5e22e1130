// Placeholders, the formatter every translated text goes through, and the UTF-8 reader of language files.
#include "core/TextFormat.h"
#include "core/Utf8Text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace lang {
namespace {

// Each case lists the placeholder kinds a text yields, in order: %% is a literal percent, so "%%s"
// yields none while "%%%s" yields s; a percent before a space, a dot, x or the text's end starts
// no placeholder.
TEST(TextFormatTest, PlaceholdersInOrder) {
    struct Case {
        const char16_t* text;
        const char16_t* kinds;
    };
    const Case cases[] = {
        {u"Free RAM: %s", u"s"},
        {u"%s requires the disk to be %u to %u MB in size", u"suu"},
        {u"exceeding 95% of the available RAM", u""},
        {u"100%% and %d", u"d"},
        {u"%.0n and %x and %", u""},
        {u"%%s", u""},
        {u"%%%s", u"s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::u16string(c.text)));
        EXPECT_EQ(PlaceholdersOf(c.text), c.kinds);
    }
    // Kinds are compared in order: "Size %u of %s" gives "us", as does the German text, while "%s:
    // %u" gives "su".
    EXPECT_TRUE(SamePlaceholders(u"Size %u of %s", u"Größe %u von %s"));
    EXPECT_FALSE(SamePlaceholders(u"Size %u of %s", u"%s: %u"));
    // Two texts hold the same placeholders exactly when their lists are equal, one a prefix of the other too.
    for (const Case& a : cases) {
        for (const Case& b : cases) {
            SCOPED_TRACE(testing::PrintToString(std::u16string(a.text) + u" | " + b.text));
            EXPECT_EQ(SamePlaceholders(a.text, b.text), std::u16string_view(a.kinds) == b.kinds);
        }
    }
}

TEST(TextFormatTest, FormatsTextsAndNumbers) {
    // An int and an unsigned argument both fill %u, and the 64-bit extremes below come out whole.
    EXPECT_EQ(FormatText(u"%s requires %u to %u MB", {u"FAT", 100, 2047u}), u"FAT requires 100 to 2047 MB");
    EXPECT_EQ(FormatText(u"There are %d disks", {-3}), u"There are -3 disks");
    EXPECT_EQ(FormatText(u"%d|%u", {std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()}),
              u"-9223372036854775808|18446744073709551615");
    // A percent that starts no placeholder is copied as it stands, and %% becomes one percent.
    EXPECT_EQ(FormatText(u"95% of %s, 100%%", {std::u16string(u"RAM")}), u"95% of RAM, 100%");
    EXPECT_EQ(FormatText(u"ends in %", {}), u"ends in %");
}

TEST(TextFormatTest, RefusesArgumentsThatDoNotMatch) {
    struct Case {
        const char* name;
        const char16_t* format;
        std::vector<FormatArg> args;
    };
    const Case cases[] = {
        {"too few arguments", u"%s and %s", {u"one"}},
        {"too many arguments", u"%s", {u"one", u"two"}},
        {"number for %s", u"%s", {5}},
        {"text for %d", u"%d", {u"five"}},
        {"negative for %u", u"%u", {-1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(FormatText(c.format, c.args), EFormatError);
    }
}

// In these cases each byte of an ill-formed sequence becomes its own U+FFFD: the cut-off E7 A3
// gives two, the sequence above U+10FFFF gives four; the four-byte sequence becomes a surrogate
// pair.
TEST(Utf8TextTest, DecodesAndReplacesIllFormedSequences) {
    struct Case {
        const char* name;
        std::string bytes;
        std::u16string text;
        bool valid;
    };
    const Case cases[] = {
        {"ASCII", "Add", u"Add", true},
        {"two-byte", "L\xC3\xB6schen", u"Löschen", true},
        {"three-byte", "\xE7\xA3\x81\xE7\x9B\x98", u"磁盘", true},
        {"four-byte", "\xF0\x9F\x93\x88", u"\U0001F4C8", true},
        {"stray continuation", "a\x80z", u"a\uFFFDz", false},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD", false},
        {"surrogate code point", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
        {"cut off", "ok\xE7\xA3", u"ok\uFFFD\uFFFD", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8ToUtf16(c.bytes), c.text);
        EXPECT_EQ(IsValidUtf8(c.bytes), c.valid);
        // Only valid input is encoded back, since a replacement character no longer says which
        // bytes it stood for.
        if (c.valid) {
            EXPECT_EQ(Utf16ToUtf8(c.text), c.bytes);
        }
    }
}

} // namespace
} // namespace lang
