// VolkitInitialize and tear-down; the event thread, which sleeps alertably so that the engine's events
// (user APCs) run in it, takes each into the cache and then tells the caller's callback.
#include "LibraryState.h"

namespace {

// The generation of the event thread running on this thread (0 on every other thread).
thread_local uint64_t t_EventThreadGeneration = 0;

bool OnEventThread() { return t_EventThreadGeneration != 0; }

void HandleEngineEvent(uint64_t handle, uint32_t code) {
    if (code == MEMV_EVENT_EJECT_REQUEST || code == MEMV_EVENT_LETTERS_CHANGED) {
        LibraryLock lock;
        CachedVolume* volume = FindCached(handle);
        VolumeInfoReply reply;
        if (volume && QueryVolume(handle, &reply)) {
            volume->Flags = reply.Flags;
            volume->DriveLetter = reply.DriveLetter ? UpperLetter(reply.DriveLetter) : 0;
            volume->SessionId = reply.SessionId;
            volume->LogonId = reply.LogonId;
            volume->SessionLocal = reply.SessionLocal;
        }
    } else if (code == MEMV_EVENT_VOLUME_REMOVING) {
        LibraryLock lock;
        auto it = State().VolumeCache.find(handle);
        if (it != State().VolumeCache.end()) {
            FreeBlock(it->second);
            State().VolumeCache.erase(it);
        }
    }
    // Outside the lock: the callback may call any export.
    if (VolkitEventCallback callback = State().EventCallback.load()) callback(handle, code);
}

// The engine's user APC: the volume handle, then the event code.
VOID EngineEventApc(PVOID context, PVOID code, PVOID) {
    SavedError saved; // the thread's own error stays as it was
    HandleEngineEvent((uint64_t)(ULONG_PTR)context, (uint32_t)(ULONG_PTR)code);
}

DWORD WINAPI NotifyThreadProc(LPVOID parameter) {
    t_EventThreadGeneration = (uint64_t)(ULONG_PTR)parameter;
    while (State().EventGeneration.load() == t_EventThreadGeneration) SleepEx(10000, TRUE);
    return 0;
}

// Queued to the event thread to end its wait at once.
VOID WINAPI WakeEventThread(ULONG_PTR) {}

// Ends the event thread (called without the library lock, which the thread may need to finish an event):
// it leaves its loop at its next wake-up, which the queued APC makes immediate. The thread ending drops
// its registration with the engine. On the event thread itself (a callback tearing down) there is nothing
// to wait for: the thread ends once the callback returns.
void StopEventThread(HANDLE thread) {
    State().EventGeneration++;
    if (!thread) return;
    if (!OnEventThread()) {
        QueueUserAPC(WakeEventThread, thread, 0);
        WaitForSingleObject(thread, INFINITE);
    }
    CloseHandle(thread);
}

// Tear-down, with InitLock held and the library lock not: the event thread first, then the cache, the
// device and the state under the lock. The last error stays the one the caller or the failing step left.
void TearDown() {
    SavedError saved;
    HANDLE thread;
    {
        LibraryLock lock;
        thread = State().EventThread;
        State().EventThread = nullptr;
        State().EventCallback = nullptr;
    }
    StopEventThread(thread);
    LibraryLock lock;
    ClearVolumeCache();
    if (HANDLE device = State().EngineDevice.exchange(nullptr)) CloseHandle(device);
    State().Initialised = false;
}

uint8_t Initialize(VolkitEventCallback callback) {
    if (!callback) {
        TearDown();
        return 0;
    }
    {
        LibraryLock lock;
        if (State().Initialised) return 1; // the first callback stays in force
    }
    HANDLE device = CreateFileW(MEMV_CONTROL_WIN32_NAME, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        TearDown();
        return 0;
    }
    State().EngineDevice = device;
    uint64_t generation = State().EventGeneration.load() + 1;
    State().EventGeneration = generation;
    HANDLE thread = CreateThread(nullptr, 0, NotifyThreadProc, (LPVOID)(ULONG_PTR)generation, 0, nullptr);
    {
        LibraryLock lock;
        State().EventThread = thread;
    }
    if (!thread) {
        TearDown();
        return 0;
    }
    NotifyRegistration registration{(uint64_t)(ULONG_PTR)thread, (uint64_t)(ULONG_PTR)EngineEventApc};
    if (!SendRequest(IOCTL_MEMV_REGISTER_NOTIFY, &registration, sizeof(registration), nullptr, 0)) {
        TearDown();
        return 0;
    }
    {
        LibraryLock lock;
        if (RefreshVolumeCache()) {
            State().EventCallback = callback;
            State().Initialised = true;
            return 1;
        }
    }
    TearDown();
    return 0;
}

} // namespace

// Initialisation and tear-down are serialised by InitLock. A callback that calls this on the event thread
// while another thread is tearing down (and so waits for the event thread) is turned away with ERROR_BUSY
// instead of waiting for it.
VOLKIT_API uint8_t VolkitInitialize(VolkitEventCallback Callback) {
    if (OnEventThread()) {
        if (!TryEnterCriticalSection(&State().InitLock)) {
            SetLastError(ERROR_BUSY);
            return 0;
        }
    } else {
        EnterCriticalSection(&State().InitLock);
    }
    uint8_t result = Initialize(Callback);
    LeaveCriticalSection(&State().InitLock);
    return result;
}
