// The exception of the volume model: a fixed English text and the Win32 code the control library
// reported (0 when none).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

class EVolumeError : public std::runtime_error {
public:
    // After a failing library call: reads the calling thread's library error code; when it is not 0 the
    // message gets two line breaks, "Win32 error code = ", the code in decimal, ": " and its system text.
    static EVolumeError Create(const std::string& message);
    // A text already formatted by the caller: no code, no suffix.
    static EVolumeError CreateFmt(const std::string& message);

    uint32_t ErrorCode = 0;

private:
    EVolumeError(const std::string& message, uint32_t code) : std::runtime_error(message), ErrorCode(code) {}
};
