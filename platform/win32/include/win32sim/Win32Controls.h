// Test controls of the Win32 layer: the broadcasts, message boxes and shell executions programs asked for (the machine has no
// windows to receive them), failures of the process heap and the version reported.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace win32sim {

struct Broadcast {
    DWORD Flags;
    DWORD Recipients; // *lpInfo as given (BSM_...), 0 when none
    UINT Message;
    WPARAM WParam;
    std::vector<uint8_t> Record; // the DEV_BROADCAST_* record lParam points at, for WM_DEVICECHANGE
    bool Sent = false;           // SendMessageTimeoutW to HWND_BROADCAST; Flags are then its SMTO_ flags
    UINT TimeoutMs = 0;          // its time-out
    std::u16string Text;         // the text lParam points at, for WM_SETTINGCHANGE
};

// Every BroadcastSystemMessageW and SendMessageTimeoutW to HWND_BROADCAST so far, in order; Clear forgets them.
std::vector<Broadcast> Broadcasts();
void ClearBroadcasts();
// What the next broadcasts answer (a positive count of recipients by default); a call to 0 or less is
// still recorded.
void SetBroadcastResult(std::function<long(const Broadcast&)> result);

// Heap blocks of the sizes the predicate picks fail as the heap fails (ERROR_NOT_ENOUGH_MEMORY); an empty
// predicate ends the failures.
void FailHeapAllocations(std::function<bool(SIZE_T bytes)> fail);

struct MessageBox {
    HWND Owner;
    std::u16string Text;
    bool HasCaption; // false: the system's default caption
    std::u16string Caption;
    UINT Type;
};

// Every MessageBoxW so far, in order; Clear forgets them.
std::vector<MessageBox> MessageBoxes();
void ClearMessageBoxes();

struct ShellExecution {
    ULONG Mask;
    HWND Owner;
    bool HasVerb; // false: the file's default verb
    std::u16string Verb;
    std::u16string File;
    std::u16string Parameters;
    bool HasDirectory; // false: no working folder given
    std::u16string Directory;
    int Show;
};

// Every ShellExecuteExW so far that did not start a program of the machine, in order; Clear forgets them.
std::vector<ShellExecution> ShellExecutions();
void ClearShellExecutions();
// What the next recorded executions answer: ERROR_SUCCESS (started or opened) or the Win32 error of one
// that could not be (ERROR_CANCELLED: the user refused the elevation). An empty function restores the
// default: success, except for a missing file. It runs on the calling thread, outside the layer's locks.
void SetShellExecuteResult(std::function<DWORD(const ShellExecution&)> result);

struct ExitRequest {
    UINT Flags; // EWX_ values as given, EWX_FORCE included
    DWORD Reason;
};

// Every ExitWindowsEx the machine accepted, in order (the machine's own record holds the action only);
// Clear forgets them.
std::vector<ExitRequest> ExitRequests();
void ClearExitRequests();

// The version GetVersionExW reports (10.0.19045 until set).
void SetReportedVersion(DWORD major, DWORD minor, DWORD build);

} // namespace win32sim
