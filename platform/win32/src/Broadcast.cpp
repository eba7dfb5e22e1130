// BroadcastSystemMessageW and SendMessageTimeoutW to HWND_BROADCAST: the machine has no windows that take
// them, so each broadcast is recorded for tests to read and answered as the test chose (one recipient by
// default).
#include "Win32Internal.h"

#include <dbt.h>
#include <win32sim/Win32Controls.h>

#include <cstring>
#include <mutex>

namespace {
std::mutex g_BroadcastLock;
std::vector<win32sim::Broadcast> g_Broadcasts;
std::function<long(const win32sim::Broadcast&)> g_BroadcastResult;
} // namespace

extern "C" long WINAPI BroadcastSystemMessageW(DWORD flags, LPDWORD lpInfo, UINT Msg, WPARAM wParam, LPARAM lParam) {
    win32sim::Broadcast broadcast{flags, lpInfo ? *lpInfo : 0, Msg, wParam, {}};
    if (Msg == WM_DEVICECHANGE && lParam) {
        auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
        DWORD size = header->dbch_size < sizeof(DEV_BROADCAST_HDR) ? sizeof(DEV_BROADCAST_HDR) : header->dbch_size;
        broadcast.Record.resize(size);
        std::memcpy(broadcast.Record.data(), header, size);
    }
    std::lock_guard<std::mutex> guard(g_BroadcastLock);
    g_Broadcasts.push_back(broadcast);
    return g_BroadcastResult ? g_BroadcastResult(broadcast) : 1;
}

extern "C" LRESULT WINAPI SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags,
                                              UINT uTimeout, PDWORD_PTR lpdwResult) {
    if (hWnd != HWND_BROADCAST) return win32::FailWithError(ERROR_INVALID_WINDOW_HANDLE);
    win32sim::Broadcast broadcast{fuFlags, 0, Msg, wParam, {}, true, uTimeout, {}};
    if (Msg == WM_SETTINGCHANGE && lParam) broadcast.Text = reinterpret_cast<LPCWSTR>(lParam);
    long answer;
    {
        std::lock_guard<std::mutex> guard(g_BroadcastLock);
        g_Broadcasts.push_back(broadcast);
        answer = g_BroadcastResult ? g_BroadcastResult(broadcast) : 1;
    }
    if (lpdwResult) *lpdwResult = 0;
    // A test's answer of 0 or less stands for a window that did not answer in time.
    if (answer <= 0) return win32::FailWithError(ERROR_TIMEOUT);
    return 1;
}

namespace win32sim {

std::vector<Broadcast> Broadcasts() {
    std::lock_guard<std::mutex> guard(g_BroadcastLock);
    return g_Broadcasts;
}

void ClearBroadcasts() {
    std::lock_guard<std::mutex> guard(g_BroadcastLock);
    g_Broadcasts.clear();
}

void SetBroadcastResult(std::function<long(const Broadcast&)> result) {
    std::lock_guard<std::mutex> guard(g_BroadcastLock);
    g_BroadcastResult = std::move(result);
}

} // namespace win32sim
