// Driver installation, removal, start and restart: not offered yet. The machine loads its drivers itself
// from the services its registry names.
#include "LibraryState.h"

namespace {
uint8_t NotImplemented() {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
}
} // namespace

VOLKIT_API uint8_t VolkitInstallEngine(const char16_t*, uint8_t, const char16_t*, const char16_t*, uint8_t,
                                       uint8_t* RestartNeeded) {
    if (RestartNeeded) *RestartNeeded = 0;
    return NotImplemented();
}
VOLKIT_API uint8_t VolkitUninstallEngine(const char16_t*, const char16_t*) { return NotImplemented(); }
VOLKIT_API uint8_t VolkitStartEngine(void) { return NotImplemented(); }
VOLKIT_API uint8_t VolkitReboot(uint8_t) { return NotImplemented(); }
