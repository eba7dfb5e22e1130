// The bytes between the machine process and its clients: frames on a stream socket (a 32-bit length, then
// the payload), and the little-endian numbers and byte runs a payload is made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hostwire {

// The largest buffer one system call moves either way, and the largest frame (that buffer and its call).
constexpr uint32_t kMostTransfer = 16u << 20;
constexpr uint32_t kMostFrame = kMostTransfer + 64 * 1024;

class Writer {
public:
    Writer& U8(uint8_t value) { return Raw(&value, 1); }
    Writer& U16(uint16_t value) { return Raw(&value, 2); }
    Writer& U32(uint32_t value) { return Raw(&value, 4); }
    Writer& U64(uint64_t value) { return Raw(&value, 8); }
    Writer& Raw(const void* data, size_t length);
    // A byte run: its 32-bit length, then the bytes.
    Writer& Run(const void* data, uint32_t length) { return U32(length).Raw(data, length); }
    std::vector<uint8_t>& Bytes() { return m_Bytes; }

private:
    std::vector<uint8_t> m_Bytes;
};

// Reads a payload; a read past its end fails the reader, and every later read gives zeros.
class Reader {
public:
    Reader(const uint8_t* data, size_t length) : m_At(data), m_Left(length) {}
    explicit Reader(const std::vector<uint8_t>& bytes) : Reader(bytes.data(), bytes.size()) {}
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    uint64_t U64();
    // Length bytes in place (nullptr when they are not all there).
    const uint8_t* Raw(size_t length);
    // A byte run of at most Most bytes: false when it is longer or goes past the payload.
    bool Run(uint32_t most, const uint8_t** data, uint32_t* length);
    std::string Text(uint32_t most);
    bool Ok() const { return m_Ok; }
    bool AtEnd() const { return m_Ok && m_Left == 0; }

private:
    bool Take(void* out, size_t length);
    const uint8_t* m_At;
    size_t m_Left;
    bool m_Ok = true;
};

// One frame; with PassFd, that descriptor travels with it (SCM_RIGHTS). False when the peer is gone.
bool SendFrame(int socket, const std::vector<uint8_t>& payload, int passFd = -1);
// The next frame, at most kMostFrame bytes; a descriptor passed with it lands in *PassedFd (else -1). False
// when the peer is gone, the frame is longer than a frame may be, or (with StallMs, milliseconds, not -1)
// the frame has begun and that long passes with none of its bytes arriving. Waiting for a frame to begin
// has no bound.
bool ReceiveFrame(int socket, std::vector<uint8_t>* payload, int* passedFd = nullptr, int stallMs = -1);

} // namespace hostwire
