// The library in a process: its state and lock, made when it is loaded and gone when it is unloaded; the
// requests every export sends; the caller's last error.
#include "LibraryState.h"

// Never destroyed: a program may end with its event thread still handling an event (memctl never closes
// the library), and that thread must still find the state and its lock while the process exits.
LibraryState& State() {
    static LibraryState* state = new LibraryState();
    return *state;
}

// Nothing but the locks happens at load and unload: the event thread and the device handle end with the
// process. When the process ends (reserved not null) its other threads may still run here, unlike on
// Windows, where they are gone by then; the locks stay for them, as Windows asks of a library whose
// process is ending.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&State().Lock);
        InitializeCriticalSection(&State().InitLock);
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH && !reserved) {
        DeleteCriticalSection(&State().InitLock);
        DeleteCriticalSection(&State().Lock);
    }
    return TRUE;
}

namespace {
__attribute__((constructor)) void LibraryLoaded() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
// A library linked into its program is unloaded only as the process ends.
__attribute__((destructor)) void LibraryUnloaded() { DllMain(nullptr, DLL_PROCESS_DETACH, (LPVOID)1); }
} // namespace

BOOL SendRequest(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength, DWORD* returned) {
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(State().EngineDevice.load(), code, const_cast<void*>(input), inputLength, output,
                              outputLength, &bytes, nullptr);
    if (returned) *returned = bytes;
    return ok;
}

VOLKIT_API uint32_t VolkitGetErrorCode(void) { return GetLastError(); }
