// SHA-512 against the system's sha512sum, at the padding boundaries and beyond one block, with the
// library's byte order (each 8-byte group of the standard digest reversed).
#include "Sha512.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The standard digest of the bytes, as sha512sum computes it from a file.
std::vector<uint8_t> ReferenceDigest(const std::vector<uint8_t>& bytes) {
    std::string path = (std::filesystem::temp_directory_path() / ("sha512-" + std::to_string(::getpid()))).string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    }
    std::string command = "sha512sum '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<uint8_t> digest;
    if (!pipe) return digest;
    char hex[129] = {};
    if (fread(hex, 1, 128, pipe) == 128) {
        for (int i = 0; i < 64; i++) digest.push_back((uint8_t)std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    }
    pclose(pipe);
    std::filesystem::remove(path);
    return digest;
}

std::vector<uint8_t> Pattern(size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; i++) bytes[i] = (uint8_t)(i * 7 + (i >> 8) + 1);
    return bytes;
}

TEST(Sha512, MatchesSha512sumWithEachWordReversed) {
    struct Case {
        const char* Name;
        std::vector<uint8_t> Bytes;
    };
    std::vector<Case> cases = {{"empty", {}}, {"abc", {'a', 'b', 'c'}}, {"one MiB", Pattern(1 << 20)}};
    // Around the lengths where the padding spills into another block.
    for (size_t length : {1, 111, 112, 113, 127, 128, 129, 239, 240, 255, 256})
        cases.push_back({"pattern", Pattern(length)});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + ", " + std::to_string(c.Bytes.size()) + " bytes");
        std::vector<uint8_t> reference = ReferenceDigest(c.Bytes);
        ASSERT_EQ(reference.size(), 64u) << "sha512sum did not answer";
        UCHAR digest[64];
        ASSERT_EQ(Sha512(c.Bytes.empty() ? nullptr : c.Bytes.data(), c.Bytes.size(), digest), STATUS_SUCCESS);
        for (int word = 0; word < 8; word++) {
            for (int b = 0; b < 8; b++)
                EXPECT_EQ(digest[word * 8 + b], reference[word * 8 + 7 - b]) << "word " << word << " byte " << b;
        }
    }
}

TEST(Sha512, KnownPrefixAndArguments) {
    UCHAR digest[64];
    ASSERT_EQ(Sha512("abc", 3, digest), STATUS_SUCCESS);
    const UCHAR prefix[8] = {0xba, 0x7a, 0x61, 0x93, 0xa1, 0x35, 0xaf, 0xdd};
    EXPECT_EQ(std::memcmp(digest, prefix, 8), 0);
    EXPECT_EQ(Sha512(nullptr, 0, digest), STATUS_SUCCESS);
    EXPECT_EQ(Sha512(nullptr, 1, digest), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Sha512("abc", 3, nullptr), STATUS_INVALID_PARAMETER);
    // Fed in pieces that straddle block boundaries, the digest is the same.
    std::vector<uint8_t> bytes = Pattern(1000);
    UCHAR whole[64], pieces[64];
    ASSERT_EQ(Sha512(bytes.data(), bytes.size(), whole), STATUS_SUCCESS);
    Sha512Context context;
    Sha512Init(&context);
    size_t at = 0;
    for (size_t piece : {1, 126, 129, 0, 300, 444}) {
        Sha512Update(&context, bytes.data() + at, piece);
        at += piece;
    }
    Sha512Final(&context, pieces);
    EXPECT_EQ(std::memcmp(whole, pieces, 64), 0);
}

} // namespace
