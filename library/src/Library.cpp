// The library in a process: its state and lock, made when it is loaded and gone when it is unloaded; the
// requests every export sends; the caller's last error.
#include "LibraryState.h"

namespace {
LibraryState g_State;
}

LibraryState& State() { return g_State; }

// Nothing but the locks happens at load and unload: the event thread and the device handle end with the
// process.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&g_State.Lock);
        InitializeCriticalSection(&g_State.InitLock);
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        DeleteCriticalSection(&g_State.InitLock);
        DeleteCriticalSection(&g_State.Lock);
    }
    return TRUE;
}

namespace {
__attribute__((constructor)) void LibraryLoaded() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
__attribute__((destructor)) void LibraryUnloaded() { DllMain(nullptr, DLL_PROCESS_DETACH, nullptr); }
} // namespace

BOOL SendRequest(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength, DWORD* returned) {
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(State().EngineDevice.load(), code, const_cast<void*>(input), inputLength, output,
                              outputLength, &bytes, nullptr);
    if (returned) *returned = bytes;
    return ok;
}

VOLKIT_API uint32_t VolkitGetErrorCode(void) { return GetLastError(); }
