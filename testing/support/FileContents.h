// Whole files read with one read: the tests read volume and disk images of up to hundreds of MiB, which a
// stream read character by character makes slow where the tests' own code is not optimised.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

// The bytes of a file from offset on, as a std::string or a vector of bytes; none when it cannot be read.
template <typename Bytes = std::string>
inline Bytes FileContents(const std::string& path, uint64_t offset = 0) {
    Bytes bytes;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return bytes;
    const std::streamoff end = in.tellg();
    if (end <= (std::streamoff)offset) return bytes;
    bytes.resize((size_t)(end - (std::streamoff)offset));
    in.seekg((std::streamoff)offset);
    in.read(reinterpret_cast<char*>(bytes.data()), (std::streamsize)bytes.size());
    bytes.resize((size_t)in.gcount());
    return bytes;
}
