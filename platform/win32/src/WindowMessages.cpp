// Windows and their messages over the machine's NtUser calls: the machine keeps each window and its
// thread's queue; the program calls the window procedures, for posted messages through DispatchMessageW
// and for sent ones inside GetMessageW and PeekMessageW, which answer them before they look further.
#include "WindowTable.h"

#include <nt/user.h>

namespace {

// Maps the kernel's bad-handle status to ERROR_INVALID_WINDOW_HANDLE and sends every other status
// through the general mapping. Its result is what each calling API returns on failure.
BOOL FailWithWindowStatus(NTSTATUS status) {
    if (status == STATUS_INVALID_HANDLE) return win32::FailWithError(ERROR_INVALID_WINDOW_HANDLE);
    return win32::FailWith(status);
}

// Answers 0 without calling anything when this program's table has no entry for the handle, or the
// entry has no procedure. That covers a window that DestroyWindow has already removed.
LRESULT CallProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto entry = win32::FindWindowEntry(window);
    if (!entry || !entry->Procedure) return 0;
    return entry->Procedure(window, message, wParam, lParam);
}

// Copies the machine's message into the caller's MSG. lPrivate is zeroed because the machine's
// message has nothing to fill it.
void ToMsg(const USER_MESSAGE& from, LPMSG to) {
    to->hwnd = from.Window;
    to->message = from.Message;
    to->wParam = from.WParam;
    to->lParam = from.LParam;
    to->time = from.Time;
    to->pt = POINT{from.X, from.Y};
    to->lPrivate = 0;
}

// Fetches messages until one that is not a sent one (those are answered here): its kind, or
// USER_MESSAGE_NONE; -1 after an error.
int NextMessage(LPMSG msg, HWND window, UINT first, UINT last, bool wait, bool remove) {
    // A null MSG fails before anything is fetched, so no message leaves the queue.
    if (!msg) {
        win32::FailWithError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    for (;;) {
        USER_MESSAGE next{};
        // When wait is set, the blocking fetch is used and remove is ignored; otherwise a peek
        // runs that removes only when asked.
        NTSTATUS status = wait ? NtUserGetMessage(&next, window, first, last)
                               : NtUserPeekMessage(&next, window, first, last, remove ? TRUE : FALSE);
        if (!NT_SUCCESS(status)) {
            FailWithWindowStatus(status);
            return -1;
        }
        // Every kind other than sent goes back to the caller, quit and none included, so
        // GetMessageW and PeekMessageW each decide from the kind.
        if (next.Kind != USER_MESSAGE_SENT) {
            ToMsg(next, msg);
            return (int)next.Kind;
        }
        // A sent message is answered here with the procedure's result and the loop fetches again,
        // so callers never see sent messages.
        LRESULT result = CallProcedure(next.Window, next.Message, next.WParam, next.LParam);
        NtUserReplyMessage(result);
    }
}

} // namespace

extern "C" HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X,
                                       int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                                       HINSTANCE hInstance, LPVOID lpParam) {
    // The class must already be registered in this process; its procedure becomes the window's.
    auto procedure = win32::ClassProcedure(lpClassName);
    if (!procedure) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // This is refused before the machine creates anything, so no window is left behind.
    if (dwStyle & WS_VISIBLE) {
        SetLastError(ERROR_NOT_SUPPORTED); // nothing is ever drawn
        return nullptr;
    }
    HANDLE window = nullptr;
    NTSTATUS status = NtUserCreateWindowEx(hWndParent, &window);
    if (!NT_SUCCESS(status)) {
        FailWithWindowStatus(status);
        return nullptr;
    }
    // The entry goes in before WM_NCCREATE and WM_CREATE are sent, because CallProcedure finds the
    // procedure through this table. The creating thread is recorded so that DestroyWindow can
    // check it.
    win32::AddWindow(window, win32::WindowEntry{*procedure, 0, win32::ThreadMarker()});
    // The initializer follows CREATESTRUCTW's field order, which puts height before width and Y
    // before X.
    CREATESTRUCTW create{lpParam, hInstance, hMenu,         hWndParent,   nHeight,     nWidth,
                         Y,       X,         (LONG)dwStyle, lpWindowName, lpClassName, dwExStyle};
    // WM_NCCREATE answered FALSE or WM_CREATE answered -1 refuse the window.
    if (!CallProcedure(window, WM_NCCREATE, 0, (LPARAM)&create) ||
        CallProcedure(window, WM_CREATE, 0, (LPARAM)&create) == -1) {
        // A refused window goes through DestroyWindow, so its procedure also gets WM_DESTROY and
        // WM_NCDESTROY and its entry is removed. ERROR_CANCELLED then replaces any error set along
        // the way.
        DestroyWindow(window);
        SetLastError(ERROR_CANCELLED);
        return nullptr;
    }
    return window;
}

extern "C" BOOL WINAPI DestroyWindow(HWND hWnd) {
    auto entry = win32::FindWindowEntry(hWnd);
    if (!entry) return win32::FailWithError(ERROR_INVALID_WINDOW_HANDLE);
    // Only the thread recorded at creation may destroy the window; any other thread gets
    // ERROR_ACCESS_DENIED and the window stays.
    if (entry->Thread != win32::ThreadMarker()) return win32::FailWithError(ERROR_ACCESS_DENIED);
    // The procedure is called while the entry is still in the table, WM_DESTROY first. The entry
    // is removed even when the machine's destroy fails.
    CallProcedure(hWnd, WM_DESTROY, 0, 0);
    CallProcedure(hWnd, WM_NCDESTROY, 0, 0);
    NTSTATUS status = NtUserDestroyWindow(hWnd);
    win32::RemoveWindow(hWnd);
    return NT_SUCCESS(status) ? TRUE : FailWithWindowStatus(status);
}

extern "C" LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
    switch (Msg) {
    // TRUE lets creation go on when a procedure passes WM_NCCREATE here. The default 0 also
    // accepts WM_CREATE, since only -1 refuses it.
    case WM_NCCREATE: return TRUE;
    // The window is destroyed through DestroyWindow, so its thread check applies.
    case WM_CLOSE: DestroyWindow(hWnd); return 0;
    case WM_QUERYENDSESSION: return TRUE;
    default: return 0;
    }
}

extern "C" BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    int kind = NextMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, true);
    // Returns -1 on error, FALSE for quit and TRUE for any other message.
    if (kind < 0) return -1;
    return kind == USER_MESSAGE_QUIT ? FALSE : TRUE;
}

extern "C" BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    // PM_REMOVE is the only flag accepted; PM_NOREMOVE, being 0, passes.
    if (wRemoveMsg & ~(UINT)PM_REMOVE) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    int kind = NextMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, false, (wRemoveMsg & PM_REMOVE) != 0);
    // A failed fetch and an empty queue both return FALSE; only the failed fetch sets an error.
    return kind > 0 && kind != USER_MESSAGE_NONE ? TRUE : FALSE;
}

extern "C" LRESULT WINAPI DispatchMessageW(const MSG* lpMsg) {
    if (!lpMsg) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    if (!lpMsg->hwnd) return 0; // a thread message has no window procedure
    auto entry = win32::FindWindowEntry(lpMsg->hwnd);
    // A handle that is not in this program's table fails with ERROR_INVALID_WINDOW_HANDLE.
    if (!entry) return win32::FailWithError(ERROR_INVALID_WINDOW_HANDLE);
    return entry->Procedure(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

extern "C" BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    NTSTATUS status = NtUserPostMessage(hWnd, Msg, wParam, lParam);
    return NT_SUCCESS(status) ? TRUE : FailWithWindowStatus(status);
}

// The exit code goes to the machine as a ULONG, so a negative code keeps its bits.
extern "C" VOID WINAPI PostQuitMessage(int nExitCode) { NtUserPostQuitMessage((ULONG)nExitCode); }

extern "C" BOOL WINAPI ShutdownBlockReasonCreate(HWND hWnd, LPCWSTR pwszReason) {
    if (!pwszReason) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    std::u16string reason(pwszReason);
    // A reason longer than MAX_STR_BLOCKREASON UTF-16 units is cut to that length, not refused.
    if (reason.size() > MAX_STR_BLOCKREASON) reason.resize(MAX_STR_BLOCKREASON);
    UNICODE_STRING counted = win32::Counted(reason);
    NTSTATUS status = NtUserShutdownBlockReasonCreate(hWnd, &counted);
    return NT_SUCCESS(status) ? TRUE : FailWithWindowStatus(status);
}

extern "C" BOOL WINAPI ShutdownBlockReasonDestroy(HWND hWnd) {
    NTSTATUS status = NtUserShutdownBlockReasonDestroy(hWnd);
    return NT_SUCCESS(status) ? TRUE : FailWithWindowStatus(status);
}
