// MessageBoxW: the machine has no windows, so each box is recorded for tests to read and answered as if
// its OK button had been pressed.
#include "Win32Internal.h"

#include <win32sim/Win32Controls.h>

#include <mutex>

namespace {
std::mutex g_MessageBoxLock;
std::vector<win32sim::MessageBox> g_MessageBoxes;
} // namespace

extern "C" int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    win32sim::MessageBox box{hWnd, lpText ? lpText : u"", lpCaption != nullptr, lpCaption ? lpCaption : u"", uType};
    std::lock_guard<std::mutex> guard(g_MessageBoxLock);
    g_MessageBoxes.push_back(std::move(box));
    return IDOK;
}

namespace win32sim {

std::vector<MessageBox> MessageBoxes() {
    std::lock_guard<std::mutex> guard(g_MessageBoxLock);
    return g_MessageBoxes;
}

void ClearMessageBoxes() {
    std::lock_guard<std::mutex> guard(g_MessageBoxLock);
    g_MessageBoxes.clear();
}

} // namespace win32sim
