// Critical sections: a recursive host lock per section. They never enter the kernel, as on Windows when
// the section is free.
#include "Win32Internal.h"

#include <mutex>

namespace {
std::recursive_mutex& LockOf(LPCRITICAL_SECTION section) {
    return *static_cast<std::recursive_mutex*>(section->DebugInfo);
}
} // namespace

extern "C" VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    *lpCriticalSection = {};
    lpCriticalSection->LockCount = -1;
    lpCriticalSection->DebugInfo = new std::recursive_mutex;
}

extern "C" VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    LockOf(lpCriticalSection).lock();
    lpCriticalSection->RecursionCount++; // only the owner changes it
}

extern "C" BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (!LockOf(lpCriticalSection).try_lock()) return FALSE;
    lpCriticalSection->RecursionCount++;
    return TRUE;
}

extern "C" VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    lpCriticalSection->RecursionCount--;
    LockOf(lpCriticalSection).unlock();
}

extern "C" VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    delete &LockOf(lpCriticalSection);
    lpCriticalSection->DebugInfo = nullptr;
}
