// The size, speed and number texts with the locale's separators, the link colour, and the separators the
// machine user's locale gives.
#include "Formatting.h"
#include "MachineUser.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

using FormattingTest = guitest::TMachineUserTest;

const TLocaleSeparators kEnglish{".", ","};
const TLocaleSeparators kGerman{",", "."};
const TLocaleSeparators kFrench{",", "\u202F"};

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kTiB = uint64_t{1} << 40;

TEST_F(FormattingTest, SizesAndSpeedsInTheirUnitWithOneDecimalAtMost) {
    struct Case {
        uint64_t value;
        const char* size;
        const char* speed;
    };
    const Case cases[] = {
        {0, "0 MB", "0 MB/s"},
        {kMiB, "1 MB", "1 MB/s"},
        {kMiB + kMiB / 2, "1.5 MB", "1.5 MB/s"},
        {kMiB / 2, "0.5 MB", "0.5 MB/s"},
        {kMiB + kMiB / 4, "1.3 MB", "1.3 MB/s"},  // 1.25: halves away from zero
        {kMiB + kMiB / 20 - 1, "1 MB", "1 MB/s"}, // 1.0499...: the decimal rounds to 0 and is left out
        {1000 * kMiB, "1000 MB", "1000 MB/s"},    // no thousands separator
        {kGiB - 1, "1024 MB", "1024 MB/s"},       // the unit is chosen before rounding
        {kGiB, "1 GB", "1 GB/s"},
        {kGiB * 3 / 2, "1.5 GB", "1.5 GB/s"},
        {kTiB - 1, "1024 GB", "1024 GB/s"},
        {kTiB, "1 TB", "1 TB/s"},
        {kTiB * 2048 + kTiB / 10 * 3, "2048.3 TB", "2048.3 TB/s"},
        {UINT64_MAX, "16777216 TB", "16777216 TB/s"}, // no overflow at the top of the range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(FormatSize(c.value, kEnglish), c.size);
        EXPECT_EQ(FormatSpeed(c.value, kEnglish), c.speed);
    }
}

TEST_F(FormattingTest, DecimalSeparatorOfTheLocale) {
    EXPECT_EQ(FormatSize(kMiB * 3 / 2, kGerman), "1,5 MB");
    EXPECT_EQ(FormatSpeed(kGiB / 2 * 5, kFrench), "2,5 GB/s");
    EXPECT_EQ(FormatSize(1000 * kMiB, kGerman), "1000 MB");
}

TEST_F(FormattingTest, NumbersGetThousandsSeparatorsAndOtherPiecesStay) {
    struct Case {
        const char* text;
        const TLocaleSeparators& separators;
        const char* expected;
    };
    const Case cases[] = {
        {"123456789012 MB", kEnglish, "123,456,789,012 MB"},
        {"18446744073709551615", kEnglish, "18,446,744,073,709,551,615"}, // exact beyond a double's precision
        {"9007199254740993", kEnglish, "9,007,199,254,740,993"},          // 2^53 + 1
        {"18446744073709551616", kEnglish, "18446744073709551616"},       // beyond 64 bits: not a number here
        {"999", kEnglish, "999"},
        {"1000", kEnglish, "1,000"},
        {"1000 MB", kGerman, "1.000 MB"},
        {"Free RAM: 1000 MB", kFrench, "Free RAM: 1\u202F000 MB"},
        {"1023.5 MB", kEnglish, "1023.5 MB"},
        {"-5 abc +5 0x10 1e3", kEnglish, "-5 abc +5 0x10 1e3"},
        {"007", kEnglish, "7"},
        {"0", kEnglish, "0"},
        {"a  1000", kEnglish, "a  1,000"}, // a double blank holds an empty piece and stays
        {"1000 MB   ", kEnglish, "1,000 MB"},
        {"", kEnglish, ""},
        {"   ", kEnglish, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatNumbers(c.text, c.separators), c.expected);
    }
}

TEST_F(FormattingTest, LinkColourFollowsTheTheme) {
    EXPECT_EQ(LinkColor(true), QColor(135, 206, 250));
    EXPECT_EQ(LinkColor(false), QColor(65, 105, 225));
}

// The user's locale on the machine decides the separators of the texts formatted without explicit ones.
TEST(LocaleFormattingTest, SeparatorsComeFromTheMachineUsersLocale) {
    struct Case {
        const char16_t* locale; // null: none set, the system's default (English, United States)
        const char* decimal;
        const char* thousands;
    };
    const Case cases[] = {
        {nullptr, ".", ","},          {u"00000409", ".", ","},
        {u"00000407", ",", "."},      {u"00000807", ",", "."}, // German (Switzerland) goes by the language
        {u"0000040C", ",", "\u202F"}, {u"00000419", ",", "\u00A0"},
    };
    sim::Machine machine;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        guitest::RunAs(sim::UserIdentity{"user" + std::to_string(index++), false, 2, {}}, [&] {
            if (c.locale != nullptr) {
                HKEY key = nullptr;
                ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Control Panel\\International", 0, nullptr, 0,
                                          KEY_SET_VALUE, nullptr, &key, nullptr),
                          ERROR_SUCCESS);
                RegSetValueExW(key, u"Locale", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.locale),
                               static_cast<DWORD>((std::u16string_view(c.locale).size() + 1) * sizeof(char16_t)));
                RegCloseKey(key);
            }
            const TLocaleSeparators separators = LocaleSeparators();
            EXPECT_EQ(separators.Decimal, c.decimal);
            EXPECT_EQ(separators.Thousands, c.thousands);
            EXPECT_EQ(FormatNumbers("1000 " + FormatSize(kMiB * 3 / 2)),
                      std::string("1") + c.thousands + "000 1" + c.decimal + "5 MB");
        });
    }
    machine.Shutdown();
}

} // namespace
