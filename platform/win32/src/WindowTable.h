// What the program itself keeps of its windows and window classes: the procedures live in the program, the
// windows and their queues in the machine.
#pragma once

#include "Win32Internal.h"

#include <optional>

namespace win32 {

struct WindowEntry {
    WNDPROC Procedure = nullptr;
    LONG_PTR UserData = 0;
    const void* Thread = nullptr; // the creating thread's marker
};

// The calling thread's marker: an address no other live thread shares.
const void* ThreadMarker();
// The procedure of a registered class, found by name (case-insensitive) or atom; nothing for none.
std::optional<WNDPROC> ClassProcedure(LPCWSTR className);
void AddWindow(HWND window, const WindowEntry& entry);
void RemoveWindow(HWND window);
std::optional<WindowEntry> FindWindowEntry(HWND window);
bool SetUserData(HWND window, LONG_PTR value, LONG_PTR* previous);

} // namespace win32
