// Image files as the host sees them, read by the tests with the format's byte table (not the engine's
// structures): the header block, the data area and the trailer block.
#pragma once

#include "FileContents.h"
#include "HandlerTestSupport.h"

inline constexpr uint64_t kBlock = 4096;
inline constexpr uint32_t kImageSignature = 0x1D475F3E;

inline std::string ReadHost(const fs::path& path, uint64_t offset = 0, uint64_t length = UINT64_MAX) {
    if (length == UINT64_MAX) return FileContents(path.string(), offset);
    std::ifstream in(path, std::ios::binary);
    in.seekg((std::streamoff)offset);
    std::string bytes(length, '\0');
    in.read(bytes.data(), (std::streamsize)length);
    bytes.resize((size_t)in.gcount());
    return bytes;
}

inline void WriteHost(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

template <typename T>
T Field(const std::string& bytes, size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// A native image as the host sees it: header block, data, trailer block with the same header.
inline void ExpectNativeImage(const fs::path& path, uint64_t dataSize) {
    ASSERT_EQ(fs::file_size(path), dataSize + 2 * kBlock);
    std::string leading = ReadHost(path, 0, kBlock), trailing = ReadHost(path, dataSize + kBlock, kBlock);
    EXPECT_EQ(Field<uint32_t>(leading, 0), kImageSignature);
    EXPECT_EQ(Field<uint32_t>(leading, 4), 1u);
    EXPECT_EQ(Field<uint32_t>(leading, 84), kBlock) << "data offset";
    EXPECT_EQ(Field<uint64_t>(leading, 88), dataSize) << "data size";
    EXPECT_TRUE(leading == trailing) << "the trailer repeats the header block";
}

// The data area of a native image (from Skip bytes into it) in a file of its own.
inline std::string ExtractData(const fs::path& image, uint64_t dataSize, const std::string& to, uint64_t skip = 0) {
    WriteHost(to, ReadHost(image, kBlock + skip, dataSize - skip));
    return to;
}
