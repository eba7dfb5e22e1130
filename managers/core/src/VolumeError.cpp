/*
 * Builds EVolumeError values. Create adds the engine's last error code and its system text, and
 * keeps the code. CreateFmt keeps the message as it is, with code 0.
 */
#include "core/VolumeError.h"

#include "core/Text.h"

#include <Volkit.h>

EVolumeError EVolumeError::Create(const std::string& message) {
    uint32_t code = VolkitGetErrorCode();
    if (code == 0) return EVolumeError(message, 0);
    const std::string text = SystemErrorMessage(code);
    return EVolumeError(message + "\r\n\r\nWin32 error code = " + std::to_string(code) +
                            (text.empty() ? std::string(".") : ": " + text),
                        code);
}

EVolumeError EVolumeError::CreateFmt(const std::string& message) { return EVolumeError(message, 0); }
