#include "core/OSError.h"

#include "core/Text.h"

#include <windows.h>

EOSError::EOSError(uint32_t code)
    : std::runtime_error("System Error.  Code: " + std::to_string(code) + ".\r\n" + SystemErrorMessage(code)),
      ErrorCode(code) {}

EOSError EOSError::FromLastError() { return EOSError(GetLastError()); }
