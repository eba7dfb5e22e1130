/*
 * Builds EOSError exceptions that carry a Windows error code, with the message either given or
 * made from the code and the system's text for it.
 */
#include "core/OSError.h"

#include "core/Text.h"

#include <windows.h>

namespace {

std::string SystemErrorText(uint32_t code) {
    const std::string text = SystemErrorMessage(code);
    // Code 2 with no system text gives just "System Error.  Code: 2.".
    return "System Error.  Code: " + std::to_string(code) + "." + (text.empty() ? text : "\r\n" + text);
}

} // namespace

EOSError::EOSError(uint32_t code) : std::runtime_error(SystemErrorText(code)), ErrorCode(code) {}

EOSError::EOSError(uint32_t code, const std::string& message) : std::runtime_error(message), ErrorCode(code) {}

EOSError EOSError::FromLastError() { return EOSError(GetLastError()); }
