// Blocks of the process heap for the callers and for the library itself, and the machine's memory.
#include "LibraryState.h"

void* HeapBlock(size_t bytes) { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes); }

void FreeBlock(void* block) {
    if (!block) return;
    SavedError saved;
    HeapFree(GetProcessHeap(), 0, block);
}

VOLKIT_API void* VolkitAllocate(uint32_t Bytes) { return HeapBlock(Bytes); }

VOLKIT_API void VolkitFree(void** Block) {
    if (!Block || !*Block) return;
    HeapFree(GetProcessHeap(), 0, *Block);
    *Block = nullptr;
}

VOLKIT_API uint8_t VolkitGetMemoryInformation(uint64_t* AvailablePhysical, uint64_t* TotalPhysical) {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) return 0;
    if (AvailablePhysical) *AvailablePhysical = status.ullAvailPhys;
    if (TotalPhysical) *TotalPhysical = status.ullTotalPhys;
    return 1;
}
