// The "add" description parser: how a text splits into items, how items are found, and each typed getter
// with its one error message and its default.
#include <core/CmdLineParams.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace {

// Parses the text into a fresh object and returns it by value, so each case starts with no items
// left over from another text.
TCmdLineParams Params(const std::string& text) {
    TCmdLineParams params;
    params.SetText(text);
    return params;
}

// Returns the message of the ECmdLineError that the body throws, or "(no error)" if the body
// returns. Any other exception type leaves this function and fails the test.
std::string ErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ECmdLineError& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(CmdLineParams, SplitsAtCommasOutsideQuotes) {
    using Items = std::vector<std::string>;
    // Quotes group commas and are then dropped, and a doubled quote inside quotes gives one quote.
    // An unclosed quote runs to the end. Blanks and tabs are trimmed around each item. A trailing
    // comma adds an empty last item, a lone comma gives two empty items, and an empty text gives
    // none.
    const struct {
        std::string Text;
        Items Expected;
    } cases[] = {
        {"size=1G,letter=R:,label=\"a,b\"", {"size=1G", "letter=R:", "label=a,b"}},
        {"\"label=a,b\",x=1", {"label=a,b", "x=1"}},
        {" a = 1 , b=2 c ,\t", {"a = 1", "b=2 c", ""}},
        {"a=\"say \"\"hi\"\", ok\"", {"a=say \"hi\", ok"}},
        {"a=\"x,y", {"a=x,y"}},
        {",", {"", ""}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Params(c.Text).Items(), c.Expected) << c.Text;
}

TEST(CmdLineParams, FindsTheFirstItemByItsName) {
    // The text holds two names that differ only by case, a blank before '=', blanks around a
    // value, an empty value and a name with no '='.
    TCmdLineParams params = Params("type=ram,Size=1G,size=2G,size =3G,label= My Disk ,empty=,flag");
    EXPECT_EQ(params.GetValue("SIZE"), "1G") << "the first of two, without regard to case";
    EXPECT_EQ(params.GetValue("label"), "My Disk");
    EXPECT_EQ(params.GetValue("size "), "3G") << "a blank before '=' belongs to the name";
    EXPECT_EQ(params.GetValue("flag"), "");
    EXPECT_EQ(params.GetValue("missing"), "");
    // An empty value counts as absent, so GetValueDef below returns its default for "empty".
    EXPECT_FALSE(params.HasValue("empty"));
    EXPECT_TRUE(params.HasValue("type"));
    EXPECT_EQ(params.GetValueDef("empty", "fat32"), "fat32");
    EXPECT_EQ(params.GetValueDef("type", "disk"), "ram");
}

// K, M and G multiply by 1024, 1024² and 1024³ in either case, and a blank may stand before the
// unit. For example, 8589934591G is 8589934591 × 2^30 = 9223372035781033984, which still fits.
// 8589934592G is 2^63, one past INT64_MAX, while -2^63 is exactly INT64_MIN. 17179869185G, wrapped
// mod 2^64, would give 1073741824.
TEST(CmdLineParams, SizesCountBytesWithTheirUnit) {
    const struct {
        std::string Value;
        int64_t Bytes;
        std::string Error; // empty: no error
    } cases[] = {
        {"512", 512, ""},
        {"64k", 65536, ""},
        {"2M", 2097152, ""},
        {"1G", 1073741824, ""},
        {"10 m", 10485760, ""},
        {"-2K", -2048, ""},
        {"+3", 3, ""},
        {"9223372036854775807", INT64_MAX, ""},
        {"-9223372036854775808", INT64_MIN, ""},
        {"8589934591G", 9223372035781033984, ""}, // the largest count of gigabytes that fits
        {"-8589934592G", INT64_MIN, ""},
        // A product past 64 bits is refused, never wrapped to a small size.
        {"8589934592G", 0, "incorrect value for size: 8589934592G"},
        {"17179869185G", 0, "incorrect value for size: 17179869185G"},
        {"9223372036854775807K", 0, "incorrect value for size: 9223372036854775807K"},
        {"-8589934593g", 0, "incorrect value for size: -8589934593g"},
        {"1T", 0, "incorrect value for size: 1T"},
        {"abcK", 0, "incorrect value for size: abc"},
        {"0x10", 0, "incorrect value for size: 0x10"},
        {"$10", 0, "incorrect value for size: $10"},
        {"9223372036854775808", 0, "incorrect value for size: 9223372036854775808"},
        {"G", 0, "incorrect value for size: "},
        {"", 0, "incorrect value for size: "},
    };
    // In the error messages the unit letter is cut off before the value is quoted, so "abcK"
    // reports "abc" and "G" reports an empty value.
    for (const auto& c : cases) {
        TCmdLineParams params = Params("size=" + c.Value);
        if (c.Error.empty()) {
            EXPECT_EQ(params.GetSize("size"), c.Bytes) << c.Value;
        } else {
            EXPECT_EQ(ErrorOf([&] { params.GetSize("size"); }), c.Error) << c.Value;
            // The Def getter returns the default where the plain getter throws.
            EXPECT_EQ(params.GetSizeDef("size", 7), 7) << c.Value;
        }
    }
}

TEST(CmdLineParams, LettersBoolsAndEnumsRaiseOnAnythingElse) {
    // A letter is one character with an optional ':'. A bool accepts "YES" or "no", but not
    // "true". An enum gives the index of the value in the names.
    TCmdLineParams params = Params("a=R,b=R:,c=1,d=RX,e=YES,f=no,g=true,fs=FAT32,h=ntfs2");
    EXPECT_EQ(params.GetLetter("a"), 'R');
    EXPECT_EQ(params.GetLetter("b"), 'R');
    EXPECT_EQ(params.GetLetter("c"), '1') << "any character";
    EXPECT_EQ(ErrorOf([&] { params.GetLetter("d"); }), "incorrect value for d: RX");
    EXPECT_EQ(ErrorOf([&] { params.GetLetter("none"); }), "incorrect value for none: ");

    EXPECT_TRUE(params.GetBool("e"));
    EXPECT_FALSE(params.GetBool("f"));
    EXPECT_EQ(ErrorOf([&] { params.GetBool("g"); }), "incorrect value for g: true");
    EXPECT_TRUE(params.GetBoolDef("g", true));
    EXPECT_FALSE(params.GetBoolDef("none", false));
    EXPECT_TRUE(params.GetBoolDef("e", false));

    const std::vector<std::string> names = {"RAW", "FAT", "FAT32", "NTFS", "exFAT"};
    // "FAT32" is at index 2 of the names.
    EXPECT_EQ(params.GetEnum("fs", names), 2);
    EXPECT_EQ(ErrorOf([&] { params.GetEnum("h", names); }), "incorrect value for h: ntfs2");
    // A value that matches no name gives the default, here 4, instead of throwing.
    EXPECT_EQ(params.GetEnumDef("h", names, 4), 4);
    EXPECT_EQ(params.GetEnumDef("fs", names, 4), 2);
}

} // namespace
