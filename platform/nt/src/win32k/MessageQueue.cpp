// The message queues of threads: posted messages in their order, sent ones before them and answered by
// the receiving thread, and the quit message last.
#include "WindowManager.h"

#include <sim/Verifier.h>

namespace ntos {
[[noreturn]] void ExitCreatedUserThread();

namespace win32k {

// Under the state lock, finds the target only if the caller may reach it. It appends the record to
// the Sent deque of the owner thread's queue, creating that queue on first use, and sets Arrived
// to wake a GetMessage wait. The queue and the caller share the record; the caller polls Done. An
// unknown or unreachable handle queues nothing and gives nullptr.
std::shared_ptr<SentMessage> QueueSentMessage(HANDLE window, ULONG message, ULONG_PTR wParam, LONG_PTR lParam) {
    WindowState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    Window* target = ReachableWindow(s, window);
    if (!target) return nullptr;
    auto sent = std::make_shared<SentMessage>();
    sent->Window = window;
    sent->Message = message;
    sent->WParam = wParam;
    sent->LParam = lParam;
    ThreadQueue& queue = QueueOf(s, target->Thread);
    queue.Sent.push_back(sent);
    KeSetEvent(&queue.Arrived, IO_NO_INCREMENT, FALSE);
    return sent;
}

namespace {

// A null window matches every message. A range of 0,0 matches every message number; otherwise the
// bounds are inclusive, so first 0x100 and last 0x109 accept 0x109 but not 0x10A.
bool Matches(const USER_MESSAGE& m, HANDLE window, ULONG first, ULONG last) {
    if (window && m.Window != window) return false;
    if ((first || last) && (m.Message < first || m.Message > last)) return false;
    return true;
}

// The calling thread's next message, as NtUserGetMessage describes (with the lock held); FALSE when there
// is none (its queue's event then cleared, so that a wait sees the next one).
bool TakeMessage(WindowState& s, PUSER_MESSAGE out, HANDLE window, ULONG first, ULONG last, bool remove) {
    ThreadQueue& queue = QueueOf(s, CurrentThread());
    // Sent messages come before posted ones and ignore the filter and the remove flag. Each one
    // taken moves to Received, where NtUserReplyMessage answers it.
    if (!queue.Sent.empty()) {
        std::shared_ptr<SentMessage> sent = queue.Sent.front();
        queue.Sent.pop_front();
        queue.Received.push_back(sent);
        *out = USER_MESSAGE{sent->Window, sent->Message, sent->WParam, sent->LParam, TickMs(), 0, 0, USER_MESSAGE_SENT};
        return true;
    }
    // Posted messages are scanned in arrival order and the first match wins, so earlier messages
    // that do not match keep their place.
    for (auto it = queue.Posted.begin(); it != queue.Posted.end(); ++it) {
        if (!Matches(*it, window, first, last)) continue;
        *out = *it;
        if (remove) queue.Posted.erase(it);
        return true;
    }
    // The quit message comes only when no sent or matching posted message is left, and it ignores
    // the window and range filter.
    if (queue.QuitPosted) {
        if (remove) queue.QuitPosted = false;
        *out = USER_MESSAGE{nullptr, 0x0012 /* WM_QUIT */, queue.QuitCode, 0, TickMs(), 0, 0, USER_MESSAGE_QUIT};
        return true;
    }
    // The event is cleared while the lock is still held, and any later post sets it again, so a
    // wake-up cannot be lost between the caller dropping the lock and starting to wait.
    KeClearEvent(&queue.Arrived);
    return false;
}

NTSTATUS CheckFilter(WindowState& s, HANDLE window) {
    if (!window) return STATUS_SUCCESS;
    return ReachableWindow(s, window) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

} // namespace
} // namespace win32k
} // namespace ntos

using namespace ntos;
using namespace ntos::win32k;

extern "C" NTSTATUS NtUserPostMessage(HANDLE Window, ULONG Message, ULONG_PTR WParam, LONG_PTR LParam) {
    // Checked before any lookup, so such a message is refused even for an invalid window.
    if (CarriesPointer(Message, WParam)) return USER_STATUS_MESSAGE_SYNC_ONLY;
    WindowState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    PETHREAD thread = CurrentThread();
    // A null window posts to the calling thread's own queue. The integrity check applies only to
    // callers from user mode.
    if (Window) {
        win32k::Window* target = ReachableWindow(s, Window);
        if (!target) return STATUS_INVALID_HANDLE;
        if (ExGetPreviousMode() == UserMode && BelowIntegrityOf(thread->Process, target->Process))
            return STATUS_ACCESS_DENIED;
        thread = target->Thread;
    }
    ThreadQueue& queue = QueueOf(s, thread);
    // With 10000 messages already queued, the 10001st post fails and the queue is left unchanged.
    if (queue.Posted.size() >= kPostedMessagesPerQueue) return STATUS_QUOTA_EXCEEDED;
    queue.Posted.push_back(USER_MESSAGE{Window, Message, WParam, LParam, TickMs(), 0, 0, USER_MESSAGE_POSTED});
    KeSetEvent(&queue.Arrived, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NtUserPostQuitMessage(ULONG ExitCode) {
    WindowState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    ThreadQueue& queue = QueueOf(s, CurrentThread());
    // A later call overwrites the code; at most one quit message is ever pending.
    queue.QuitPosted = true;
    queue.QuitCode = ExitCode;
    KeSetEvent(&queue.Arrived, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NtUserPeekMessage(PUSER_MESSAGE Message, HANDLE Window, ULONG FilterMin, ULONG FilterMax,
                                      BOOLEAN Remove) {
    if (!Message) return STATUS_ACCESS_VIOLATION;
    WindowState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    NTSTATUS status = CheckFilter(s, Window);
    if (!NT_SUCCESS(status)) return status;
    // Finding nothing is still success, reported as a USER_MESSAGE_NONE record stamped with the
    // tick count.
    if (!TakeMessage(s, Message, Window, FilterMin, FilterMax, Remove != FALSE))
        *Message = USER_MESSAGE{nullptr, 0, 0, 0, TickMs(), 0, 0, USER_MESSAGE_NONE};
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NtUserGetMessage(PUSER_MESSAGE Message, HANDLE Window, ULONG FilterMin, ULONG FilterMax) {
    if (!Message) return STATUS_ACCESS_VIOLATION;
    WindowState& s = State();
    PETHREAD thread = CurrentThread();
    bool user = thread->Tcb.PreviousMode == UserMode;
    // Each round rechecks the filter, because the window may have been destroyed during the wait.
    // It then takes a message under the lock, and otherwise waits on Arrived with the lock
    // released.
    for (;;) {
        PKEVENT arrived;
        {
            std::lock_guard<std::mutex> guard(s.Lock);
            NTSTATUS status = CheckFilter(s, Window);
            if (!NT_SUCCESS(status)) return status;
            if (TakeMessage(s, Message, Window, FilterMin, FilterMax, true)) return STATUS_SUCCESS;
            arrived = &QueueOf(s, thread).Arrived; // the queue lives as long as its thread
        }
        // A wait the program asked for: it ends when the thread or its process ends.
        if (user) thread->InUserWait = true;
        NTSTATUS status = KeWaitForSingleObject(arrived, UserRequest, user ? UserMode : KernelMode, FALSE, nullptr);
        if (user) thread->InUserWait = false;
        // A created user thread that is terminating exits here without returning; any other failed
        // wait is returned to the caller.
        if (status == STATUS_THREAD_IS_TERMINATING && thread->CreatedUserThread) ExitCreatedUserThread();
        if (status != STATUS_SUCCESS) return status;
    }
}

// Answers the most recently received sent message, so nested sends are answered innermost first.
extern "C" NTSTATUS NtUserReplyMessage(LONG_PTR Result) {
    WindowState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    ThreadQueue& queue = QueueOf(s, CurrentThread());
    if (queue.Received.empty()) return STATUS_NOT_FOUND;
    std::shared_ptr<SentMessage> sent = queue.Received.back();
    queue.Received.pop_back();
    FinishSent(s, *sent, true, Result);
    return STATUS_SUCCESS;
}

namespace sim {

// An unknown window gives 0. Only messages not yet taken by the receiving thread are counted.
size_t QueuedSentMessages(HANDLE window) {
    WindowState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    auto it = s.Windows.find(window);
    if (it == s.Windows.end()) return 0;
    size_t count = 0;
    for (auto& sent : QueueOf(s, it->second.Thread).Sent) count += sent->Window == window ? 1 : 0;
    return count;
}

std::optional<LONG_PTR> SendWindowMessage(HANDLE window, ULONG message, ULONG_PTR wParam, LONG_PTR lParam,
                                          uint32_t timeoutMs) {
    std::shared_ptr<SentMessage> sent = QueueSentMessage(window, message, wParam, lParam);
    if (!sent) return std::nullopt;
    WindowState& s = State();
    std::lock_guard<std::mutex> round(s.RoundLock); // one waiter on the progress event at a time
    // The timeout is in ms and interrupt time is in 100-ns units, so 250 ms adds 2,500,000.
    uint64_t deadline = KeQueryInterruptTime() + (uint64_t)timeoutMs * 10000;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(s.Lock);
            if (sent->Done) return sent->Answered ? std::optional<LONG_PTR>(sent->Result) : std::nullopt;
        }
        uint64_t now = KeQueryInterruptTime();
        if (now >= deadline) return std::nullopt;
        LARGE_INTEGER timeout;
        // A negative value makes the wait relative. Progress wakes on any answer or removal, not
        // only this one, so the loop rechecks Done and the deadline.
        timeout.QuadPart = -(LONGLONG)(deadline - now);
        KeWaitForSingleObject(&s.Progress, Executive, KernelMode, FALSE, &timeout);
    }
}

} // namespace sim
