// Little-endian fields of on-disk records, read and written in place.
#pragma once

#include <cstdint>

namespace ntos::diskbytes {

// Bytes are combined low byte first, whatever the host's order: 0x55 0xAA reads as 0xAA55.
inline uint16_t U16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t U32(const uint8_t* p) { return (uint32_t)U16(p) | (uint32_t)U16(p + 2) << 16; }
inline uint64_t U64(const uint8_t* p) { return (uint64_t)U32(p) | (uint64_t)U32(p + 4) << 32; }

// Writes the low byte first; bits of v above 16 are dropped.
inline void Put16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}
inline void Put64(uint8_t* p, uint64_t v) {
    Put32(p, (uint32_t)v);
    Put32(p + 4, (uint32_t)(v >> 32));
}

} // namespace ntos::diskbytes
