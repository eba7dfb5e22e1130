// The process heap: blocks of the host's allocator, zeroed on request, and failures a test asks for.
#include "Win32Internal.h"

#include <win32sim/Win32Controls.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
std::mutex g_HeapFailureLock;
std::function<bool(SIZE_T)> g_HeapFailure;
int g_ProcessHeap; // its address is the heap's handle

bool FailsNow(SIZE_T bytes) {
    std::lock_guard<std::mutex> guard(g_HeapFailureLock);
    return g_HeapFailure && g_HeapFailure(bytes);
}
} // namespace

extern "C" HANDLE WINAPI GetProcessHeap(VOID) { return &g_ProcessHeap; }

extern "C" LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    if (hHeap != &g_ProcessHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* block = FailsNow(dwBytes) ? nullptr : std::malloc(dwBytes ? dwBytes : 1);
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (dwFlags & HEAP_ZERO_MEMORY) std::memset(block, 0, dwBytes);
    return block;
}

extern "C" BOOL WINAPI HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
    if (hHeap != &g_ProcessHeap) return win32::FailWithError(ERROR_INVALID_HANDLE);
    std::free(lpMem);
    return TRUE;
}

namespace win32sim {

void FailHeapAllocations(std::function<bool(SIZE_T bytes)> fail) {
    std::lock_guard<std::mutex> guard(g_HeapFailureLock);
    g_HeapFailure = std::move(fail);
}

} // namespace win32sim
