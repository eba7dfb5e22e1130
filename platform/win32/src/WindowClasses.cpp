// Window classes and the program's table of its windows.
#include "WindowTable.h"

#include <map>
#include <mutex>

namespace {

struct RegisteredClass {
    ATOM Atom;
    WNDPROC Procedure;
};

// Guards g_Classes, g_Windows and g_NextAtom; every function here that touches them holds it.
std::mutex g_WindowLock;
// Keys are upper-cased in ASCII only, so "myclass" and "MyClass" name one class.
std::map<std::u16string, RegisteredClass> g_Classes; // by upper-cased name
std::map<HWND, win32::WindowEntry> g_Windows;
// Each successful registration takes this atom and moves it up by one; a refused registration
// takes none.
ATOM g_NextAtom = 0xC000; // the range of registered classes' atoms
thread_local char t_ThreadMarker;

std::u16string ClassKey(LPCWSTR name) {
    std::u16string key;
    for (; *name; name++) key += *name >= u'a' && *name <= u'z' ? (char16_t)(*name - 32) : *name;
    return key;
}

// A pointer value up to 0xFFFF is an integer atom in MAKEINTATOM form, not a string.
bool IsAtom(LPCWSTR name) { return (ULONG_PTR)name <= 0xFFFF; }

} // namespace

namespace win32 {

// The address differs between live threads and stays fixed within one, so it tells threads apart.
const void* ThreadMarker() { return &t_ThreadMarker; }

std::optional<WNDPROC> ClassProcedure(LPCWSTR className) {
    if (!className) return std::nullopt;
    std::lock_guard<std::mutex> guard(g_WindowLock);
    // An atom is found by a linear scan, because the map is keyed by name.
    if (IsAtom(className)) {
        for (auto& [name, registered] : g_Classes) {
            if (registered.Atom == (ATOM)(ULONG_PTR)className) return registered.Procedure;
        }
        return std::nullopt;
    }
    auto it = g_Classes.find(ClassKey(className));
    if (it == g_Classes.end()) return std::nullopt;
    return it->second.Procedure;
}

void AddWindow(HWND window, const WindowEntry& entry) {
    std::lock_guard<std::mutex> guard(g_WindowLock);
    g_Windows[window] = entry; // a handle of an ended thread's window may come back
}

void RemoveWindow(HWND window) {
    std::lock_guard<std::mutex> guard(g_WindowLock);
    g_Windows.erase(window);
}

// Returns a copy taken under the lock, so the caller may use it after the lock is released.
std::optional<WindowEntry> FindWindowEntry(HWND window) {
    std::lock_guard<std::mutex> guard(g_WindowLock);
    auto it = g_Windows.find(window);
    if (it == g_Windows.end()) return std::nullopt;
    return it->second;
}

bool SetUserData(HWND window, LONG_PTR value, LONG_PTR* previous) {
    std::lock_guard<std::mutex> guard(g_WindowLock);
    auto it = g_Windows.find(window);
    // For an unknown handle, previous is left untouched.
    if (it == g_Windows.end()) return false;
    *previous = it->second.UserData;
    it->second.UserData = value;
    return true;
}

} // namespace win32

extern "C" ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx) {
    // A class name given as an atom or as an empty string is refused, as is any cbSize other than
    // this struct's size.
    if (!lpwcx || lpwcx->cbSize != sizeof(WNDCLASSEXW) || !lpwcx->lpfnWndProc || !lpwcx->lpszClassName ||
        IsAtom(lpwcx->lpszClassName) || !*lpwcx->lpszClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> guard(g_WindowLock);
    std::u16string key = ClassKey(lpwcx->lpszClassName);
    if (g_Classes.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    ATOM atom = g_NextAtom++;
    // Only the atom and the window procedure are kept; the other fields of the struct are not
    // stored.
    g_Classes[key] = RegisteredClass{atom, lpwcx->lpfnWndProc};
    return atom;
}

extern "C" LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    LONG_PTR previous = 0;
    if (nIndex != GWLP_USERDATA) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    if (!win32::SetUserData(hWnd, dwNewLong, &previous)) return win32::FailWithError(ERROR_INVALID_WINDOW_HANDLE);
    // Cleared so a caller can tell a previous value of 0 from a failure, which also returns 0.
    SetLastError(ERROR_SUCCESS);
    return previous;
}

extern "C" LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
    if (nIndex != GWLP_USERDATA) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    auto entry = win32::FindWindowEntry(hWnd);
    if (!entry) return win32::FailWithError(ERROR_INVALID_WINDOW_HANDLE);
    return entry->UserData;
}
