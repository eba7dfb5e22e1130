// Volume options from a command line: sizes with their suffixes and the limits where they overflow, and the
// file-system names.
#include "EngineProtocol.h"
#include "VolumeOptions.h"

#include <gtest/gtest.h>

namespace {

using engineclient::ParseNumber;

// Each case is parsed and compared with its expected optional, and SCOPED_TRACE names the text of
// any case that fails.
TEST(VolumeOptions, Numbers) {
    struct Case {
        const char* Text;
        bool WithSuffix;
        std::optional<uint64_t> Value;
    };
    // The cases sit at the limits. 2^64-1 parses and 2^64 overflows in strtoull; 17179869183G is
    // the largest G value, and one more fails the shift check. "4K" without suffixes, an unknown
    // or longer suffix, and empty, signed, space-led or digitless texts all give nullopt.
    const Case cases[] = {
        {"0", true, 0},
        {"512", false, 512},
        {"4K", true, 4096},
        {"64m", true, 64ull << 20},
        {"2G", true, 2ull << 30},
        {"4K", false, std::nullopt},
        {"18446744073709551615", false, UINT64_MAX},
        {"18446744073709551616", false, std::nullopt},
        {"17179869183G", true, 17179869183ull << 30},
        {"17179869184G", true, std::nullopt},
        {"4KB", true, std::nullopt},
        {"4T", true, std::nullopt},
        {"", true, std::nullopt},
        {"-1", true, std::nullopt},
        {" 1", true, std::nullopt},
        {"K", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(ParseNumber(c.Text, c.WithSuffix), c.Value);
    }
}

// Options are matched exactly, so upper case fails, and FileSystemName reads the same table back.
TEST(VolumeOptions, FileSystems) {
    EXPECT_EQ(engineclient::ParseFileSystem("exfat"), (uint32_t)FILE_SYSTEM_EXFAT);
    EXPECT_EQ(engineclient::ParseFileSystem("FAT"), std::nullopt) << "the option is written in lower case";
    EXPECT_EQ(engineclient::ParseFileSystem("ext4"), std::nullopt);
    EXPECT_STREQ(engineclient::FileSystemName(FILE_SYSTEM_FAT32), "FAT32");
    EXPECT_STREQ(engineclient::FileSystemName(FILE_SYSTEM_NONE), "none");
}

} // namespace
