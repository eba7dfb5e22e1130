// Bytes as lowercase hexadecimal text, two digits a byte (the reports print unique IDs so).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace engineclient {

inline std::string Hex(const uint8_t* bytes, size_t length) {
    std::string text;
    char digits[3];
    for (size_t i = 0; i < length; i++) {
        std::snprintf(digits, sizeof(digits), "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

} // namespace engineclient
