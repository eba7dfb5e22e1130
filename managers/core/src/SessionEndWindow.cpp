#include "core/SessionEndWindow.h"

namespace {

const WCHAR kClassName[] = u"QuillbarrowSessionEnd";
// Posted to the window by another thread's block-reason request: it wakes the window's message loop.
constexpr UINT kApplyRequest = WM_APP + 1;

thread_local char t_ThreadMarker;

} // namespace

TSessionEndWindow::TSessionEndWindow(std::function<void()> onEnding) : m_OnEnding(std::move(onEnding)) {
    // Making a thread and its window takes a few milliseconds on a busy machine, which the program's start
    // would otherwise wait for here.
    m_Thread = CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr);
    if (!m_Thread) {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Ready = m_ThreadDone = true;
    }
}

void TSessionEndWindow::WaitReady() const {
    std::unique_lock<std::mutex> lock(m_Lock);
    m_Changed.wait(lock, [this] { return m_Ready; });
}

HWND TSessionEndWindow::Window() const {
    WaitReady();
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Window;
}

TSessionEndWindow::~TSessionEndWindow() {
    if (HWND window = Window()) PostMessageW(window, WM_CLOSE, 0, 0);
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Changed.wait(lock, [this] { return m_ThreadDone; });
    }
    if (m_Thread) {
        WaitForSingleObject(m_Thread, INFINITE);
        CloseHandle(m_Thread);
    }
}

DWORD WINAPI TSessionEndWindow::ThreadMain(LPVOID self) {
    static_cast<TSessionEndWindow*>(self)->Run();
    return 0;
}

void TSessionEndWindow::Run() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = WindowProc;
    windowClass.lpszClassName = kClassName;
    RegisterClassExW(&windowClass); // a second window of the program finds the class registered
    HWND window = CreateWindowExW(0, kClassName, u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, this);
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Window = window;
        m_WindowThread = &t_ThreadMarker;
        m_Ready = true;
        m_Changed.notify_all();
    }
    if (window) {
        MSG msg;
        // Ends with WM_QUIT, or when the machine no longer serves the thread.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    }
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Window = nullptr;
    m_ThreadDone = true;
    m_Changed.notify_all();
}

LRESULT CALLBACK TSessionEndWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, (LONG_PTR)create->lpCreateParams);
        return TRUE;
    }
    auto* self = reinterpret_cast<TSessionEndWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION: return wParam && self ? self->EndSession() : 0;
    case kApplyRequest:
        if (self) self->ApplyRequest();
        return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
    }
}

DWORD WINAPI TSessionEndWindow::EndingMain(LPVOID self) {
    auto* window = static_cast<TSessionEndWindow*>(self);
    window->m_OnEnding();
    std::lock_guard<std::mutex> guard(window->m_Lock);
    window->m_EndingDone = true;
    window->m_Changed.notify_all();
    return 0;
}

// onEnding runs on a thread of its own while this one waits for it and carries out the block-reason
// requests meanwhile (the reason belongs to this thread's window); the answer goes once it has returned.
LRESULT TSessionEndWindow::EndSession() {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (m_Ended || !m_OnEnding) return 0;
        m_Ended = true;
    }
    HANDLE worker = CreateThread(nullptr, 0, EndingMain, this, 0, nullptr);
    if (!worker) {
        m_OnEnding(); // still heard, on this thread; a block reason from elsewhere waits until it returns
        std::lock_guard<std::mutex> guard(m_Lock);
        m_EndingDone = true;
        return 0;
    }
    for (;;) {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Changed.wait(lock, [this] { return m_EndingDone || m_Requested > m_Applied; });
        if (m_Requested > m_Applied) {
            lock.unlock();
            ApplyRequest();
            continue;
        }
        break;
    }
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
    return 0;
}

void TSessionEndWindow::ApplyRequest() {
    bool want;
    std::u16string reason;
    uint64_t generation;
    HWND window;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        want = m_WantReason;
        reason = m_Reason;
        generation = m_Requested;
        window = m_Window;
    }
    bool ok = window &&
              (want ? ShutdownBlockReasonCreate(window, reason.c_str()) : ShutdownBlockReasonDestroy(window)) != FALSE;
    std::lock_guard<std::mutex> guard(m_Lock);
    if (generation > m_Applied) {
        m_Applied = generation;
        m_AppliedOk = ok;
    }
    m_Changed.notify_all();
}

bool TSessionEndWindow::Request(bool set, const std::u16string& text) {
    WaitReady();
    uint64_t generation;
    HWND window;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        window = m_Window;
        if (!window) return false;
        m_WantReason = set;
        m_Reason = text;
        generation = ++m_Requested;
        m_Changed.notify_all();
    }
    if (m_WindowThread == &t_ThreadMarker) {
        ApplyRequest();
    } else if (!PostMessageW(window, kApplyRequest, 0, 0)) {
        std::lock_guard<std::mutex> guard(m_Lock);
        // The window thread may still carry it out from its wait for onEnding.
        if (!m_Ended || m_EndingDone) return false;
    }
    std::unique_lock<std::mutex> lock(m_Lock);
    m_Changed.wait(lock, [&] { return m_Applied >= generation || m_ThreadDone; });
    return m_Applied >= generation && m_AppliedOk;
}

bool TSessionEndWindow::SetBlockReason(const std::u16string& text) { return Request(true, text); }

bool TSessionEndWindow::ClearBlockReason() { return Request(false, u""); }
