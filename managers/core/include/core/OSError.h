// The exception of a failed system call: its Win32 code and the system's text for it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

class EOSError : public std::runtime_error {
public:
    // "System Error.  Code: <decimal>.\r\n<system text>" for the code.
    explicit EOSError(uint32_t code);
    // The code with a message of the caller's (one that says what failed, around the system's text).
    EOSError(uint32_t code, const std::string& message);
    // For the calling thread's last error.
    static EOSError FromLastError();

    uint32_t ErrorCode;
};
