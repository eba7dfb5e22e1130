// Test controls of the Win32 layer: the broadcasts programs sent (the machine has no windows to receive
// them) and failures of the process heap.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace win32sim {

struct Broadcast {
    DWORD Flags;
    DWORD Recipients; // *lpInfo as given (BSM_...), 0 when none
    UINT Message;
    WPARAM WParam;
    std::vector<uint8_t> Record; // the DEV_BROADCAST_* record lParam points at, for WM_DEVICECHANGE
};

// Every BroadcastSystemMessageW so far, in order; Clear forgets them.
std::vector<Broadcast> Broadcasts();
void ClearBroadcasts();
// What the next broadcasts answer (a positive count of recipients by default); a call to 0 or less is
// still recorded.
void SetBroadcastResult(std::function<long(const Broadcast&)> result);

// Heap blocks of the sizes the predicate picks fail as the heap fails (ERROR_NOT_ENOUGH_MEMORY); an empty
// predicate ends the failures.
void FailHeapAllocations(std::function<bool(SIZE_T bytes)> fail);

} // namespace win32sim
