// Window objects: made by a thread for itself, destroyed by it or with it, and the reason one gives for
// holding the shutdown.
#include "Security.h"
#include "WindowManager.h"

namespace ntos {
namespace win32k {

WindowState& State() { return *K().Windows; }

namespace {

// Whether two processes are programs of one user. The sessions are not compared: the machine gives each
// program a session of its own, where Windows has one for all the programs of a user's logon.
bool OneUser(PEPROCESS a, PEPROCESS b) {
    if (a == b) return true;
    if (!a->Token || !b->Token) return false;
    return TokenOf(a->Token)->User == TokenOf(b->Token)->User;
}

ULONG IntegrityOf(PEPROCESS process) {
    return process->Token ? TokenOf(process->Token)->IntegrityLevel : SECURITY_MANDATORY_UNTRUSTED_RID;
}

} // namespace

bool BelowIntegrityOf(PEPROCESS sender, PEPROCESS receiver) {
    return sender != receiver && IntegrityOf(sender) < IntegrityOf(receiver);
}

Window* ReachableWindow(WindowState& s, HANDLE handle) {
    auto it = s.Windows.find(handle);
    if (it == s.Windows.end()) return nullptr;
    if (ExGetPreviousMode() == KernelMode || OneUser(CurrentThread()->Process, it->second.Process)) return &it->second;
    return nullptr;
}

ThreadQueue& QueueOf(WindowState& s, PETHREAD thread) {
    auto& queue = s.Queues[thread];
    if (!queue) {
        queue = std::make_unique<ThreadQueue>();
        queue->Thread = thread;
        KeInitializeEvent(&queue->Arrived, NotificationEvent, FALSE);
    }
    return *queue;
}

void FinishSent(WindowState& s, SentMessage& sent, bool answered, LONG_PTR result) {
    if (sent.Done) return;
    sent.Done = true;
    sent.Answered = answered;
    sent.Result = result;
    KeSetEvent(&s.Progress, IO_NO_INCREMENT, FALSE);
}

ULONG TickMs() { return (ULONG)(KeQueryInterruptTime() / 10000); }

namespace {

// The window of the calling thread, or the status that refuses it (with the lock held).
NTSTATUS OwnWindow(WindowState& s, HANDLE handle, Window** window) {
    Window* found = ReachableWindow(s, handle);
    if (!found) return STATUS_INVALID_HANDLE;
    if (found->Thread != CurrentThread()) return STATUS_ACCESS_DENIED;
    *window = found;
    return STATUS_SUCCESS;
}

// Takes the window out with everything queued for it (with the lock held).
void RemoveWindow(WindowState& s, HANDLE handle) {
    auto it = s.Windows.find(handle);
    if (it == s.Windows.end()) return;
    auto queue = s.Queues.find(it->second.Thread);
    if (queue != s.Queues.end()) {
        auto& posted = queue->second->Posted;
        std::erase_if(posted, [handle](const USER_MESSAGE& m) { return m.Window == handle; });
        auto& sent = queue->second->Sent;
        for (auto& m : sent) {
            if (m->Window == handle) FinishSent(s, *m, false, 0);
        }
        std::erase_if(sent, [handle](const std::shared_ptr<SentMessage>& m) { return m->Window == handle; });
    }
    auto count = s.ProcessWindows.find(it->second.Process);
    if (count != s.ProcessWindows.end() && --count->second == 0) s.ProcessWindows.erase(count);
    s.Windows.erase(it);
    KeSetEvent(&s.Progress, IO_NO_INCREMENT, FALSE);
}

} // namespace
} // namespace win32k

void InitWindowManager(Kernel& k) {
    k.Windows = new win32k::WindowState; // never freed, as the machine's other parts
    KeInitializeEvent(&k.Windows->Progress, SynchronizationEvent, FALSE);
}

void WindowThreadEnded(PETHREAD thread) {
    Kernel* k = CurrentKernel();
    if (!k || !k->Windows) return;
    win32k::WindowState& s = *k->Windows;
    std::lock_guard<std::mutex> guard(s.Lock);
    // The queue goes first, with everything queued for any of the thread's windows: each window then goes
    // without a look through it.
    auto queue = s.Queues.find(thread);
    if (queue != s.Queues.end()) {
        for (auto& sent : queue->second->Sent) win32k::FinishSent(s, *sent, false, 0);
        for (auto& sent : queue->second->Received) win32k::FinishSent(s, *sent, false, 0);
        s.Queues.erase(queue);
        KeSetEvent(&s.Progress, IO_NO_INCREMENT, FALSE);
    }
    std::vector<HANDLE> owned;
    for (auto& [handle, window] : s.Windows) {
        if (window.Thread == thread) owned.push_back(handle);
    }
    for (HANDLE handle : owned) win32k::RemoveWindow(s, handle);
}

} // namespace ntos

using namespace ntos;
using namespace ntos::win32k;

extern "C" NTSTATUS NtUserCreateWindowEx(HANDLE Parent, PHANDLE Window) {
    if (!Window) return STATUS_ACCESS_VIOLATION;
    if (Parent && Parent != USER_MESSAGE_ONLY_PARENT) return STATUS_NOT_SUPPORTED;
    PETHREAD thread = CurrentThread();
    WindowState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    ULONG& held = s.ProcessWindows[thread->Process];
    if (held >= kWindowsPerProcess) return STATUS_QUOTA_EXCEEDED;
    held++;
    HANDLE handle = (HANDLE)s.NextHandle;
    s.NextHandle += 2;
    win32k::Window& window = s.Windows[handle];
    window.Handle = handle;
    window.Thread = thread;
    window.Process = thread->Process;
    window.MessageOnly = Parent == USER_MESSAGE_ONLY_PARENT;
    QueueOf(s, thread);
    *Window = handle;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NtUserDestroyWindow(HANDLE Window) {
    WindowState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    win32k::Window* window;
    NTSTATUS status = OwnWindow(s, Window, &window);
    if (NT_SUCCESS(status)) RemoveWindow(s, Window);
    return status;
}

extern "C" NTSTATUS NtUserShutdownBlockReasonCreate(HANDLE Window, PUNICODE_STRING Reason) {
    if (!Reason || (Reason->Length && !Reason->Buffer) || Reason->Length % 2) return STATUS_INVALID_PARAMETER;
    WindowState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    win32k::Window* window;
    NTSTATUS status = OwnWindow(s, Window, &window);
    if (!NT_SUCCESS(status)) return status;
    size_t length = std::min<size_t>(Reason->Length / 2, USER_MAX_BLOCK_REASON);
    window->BlockReason.assign(Reason->Buffer, Reason->Buffer + length);
    window->HasBlockReason = true;
    KeSetEvent(&s.Progress, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NtUserShutdownBlockReasonDestroy(HANDLE Window) {
    WindowState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    win32k::Window* window;
    NTSTATUS status = OwnWindow(s, Window, &window);
    if (!NT_SUCCESS(status)) return status;
    window->HasBlockReason = false;
    window->BlockReason.clear();
    window->BlockReasonClearedAt = KeQueryInterruptTime();
    KeSetEvent(&s.Progress, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

namespace sim {

size_t WindowCount() {
    WindowState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    return s.Windows.size();
}

} // namespace sim
