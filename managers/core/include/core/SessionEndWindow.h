// The manager's ear for the end of the session: a hidden top-level window on a thread of its own, which
// answers WM_QUERYENDSESSION with TRUE and, on WM_ENDSESSION with TRUE, runs onEnding and answers only once
// it has returned, so the machine's shutdown waits for it (within its bounds, longer while a block reason
// is set). Qt-free: the graphical manager's onEnding hands its work to its main thread and waits there.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

class TSessionEndWindow {
public:
    // Starts the window's thread without waiting for it: the window is made while the caller goes on, and
    // every call below waits for it first.
    explicit TSessionEndWindow(std::function<void()> onEnding);
    // Destroys the window (WM_CLOSE, then WM_QUIT ends its thread) and waits for its thread.
    ~TSessionEndWindow();
    TSessionEndWindow(const TSessionEndWindow&) = delete;
    TSessionEndWindow& operator=(const TSessionEndWindow&) = delete;

    // Whether the window exists, once its thread has made it or failed to; without it nothing is heard of the
    // session's end.
    bool Created() const { return Window() != nullptr; }
    HWND Window() const;

    // Sets or removes the window's shutdown block reason, from any thread: only the window's thread may
    // change it, so another thread's request is carried out there (also while onEnding runs) and waited
    // for. False when the machine refused it or the window has gone.
    bool SetBlockReason(const std::u16string& text);
    bool ClearBlockReason();

private:
    static DWORD WINAPI ThreadMain(LPVOID self);
    static DWORD WINAPI EndingMain(LPVOID self);
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void Run();
    LRESULT EndSession();
    bool Request(bool set, const std::u16string& text);
    // Waits until the window thread has made its window or failed to.
    void WaitReady() const;
    // Carries out the latest block-reason request on the window's thread.
    void ApplyRequest();

    std::function<void()> m_OnEnding;
    HWND m_Window = nullptr;
    HANDLE m_Thread = nullptr;
    mutable std::mutex m_Lock;
    mutable std::condition_variable m_Changed;
    bool m_Ready = false;      // the window thread has made its window, or failed to
    bool m_ThreadDone = false; // the window thread will touch nothing of this any more
    bool m_Ended = false;      // onEnding has run (it runs once)
    bool m_EndingDone = false; // onEnding has returned
    const void* m_WindowThread = nullptr;
    // The block-reason requests: the latest wish, and how far they have been carried out.
    bool m_WantReason = false;
    std::u16string m_Reason;
    uint64_t m_Requested = 0;
    uint64_t m_Applied = 0;
    bool m_AppliedOk = false;
};
