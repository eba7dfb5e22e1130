// The machine's windows and the message queues of the threads that own them.
#pragma once

#include "Kernel.h"

#include <nt/user.h>
#include <sim/SessionEnd.h>

#include <map>
#include <memory>
#include <unordered_map>

namespace ntos {
namespace win32k {

// A message sent to a window, until its window procedure has returned (or nobody waits for it any more).
struct SentMessage {
    HANDLE Window = nullptr;
    ULONG Message = 0;
    ULONG_PTR WParam = 0;
    LONG_PTR LParam = 0;
    bool Done = false;     // answered, or its window or thread went
    bool Answered = false; // its window procedure returned Result
    LONG_PTR Result = 0;
};

// The queue of a thread that owns windows or was posted to.
struct ThreadQueue {
    PETHREAD Thread = nullptr;
    KEVENT Arrived; // notification event: something was queued since the thread last looked
    std::deque<USER_MESSAGE> Posted;
    std::deque<std::shared_ptr<SentMessage>> Sent;      // not yet received
    std::vector<std::shared_ptr<SentMessage>> Received; // received and not yet answered, the innermost last
    bool QuitPosted = false;
    ULONG QuitCode = 0;
};

struct Window {
    HANDLE Handle = nullptr;
    PETHREAD Thread = nullptr;
    PEPROCESS Process = nullptr;
    bool MessageOnly = false;
    bool HasBlockReason = false;
    std::u16string BlockReason;
    uint64_t BlockReasonClearedAt = 0; // interrupt time of the last removal of the reason, 0: never removed
};

// What a process may hold, as Windows' default quotas: windows (user objects) and the messages posted to a
// thread's queue and not yet taken.
constexpr ULONG kWindowsPerProcess = 10000;
constexpr size_t kPostedMessagesPerQueue = 10000;

struct WindowState {
    std::mutex Lock; // guards everything below; never held while waiting
    std::map<HANDLE, Window> Windows;
    std::unordered_map<PEPROCESS, ULONG> ProcessWindows; // how many windows each process holds (none: absent)
    std::map<PETHREAD, std::unique_ptr<ThreadQueue>> Queues;
    ULONG_PTR NextHandle = 0x10010;
    // Synchronization event: a sent message was answered, a block reason changed, or a window or thread
    // went; whoever waits for sent messages looks again.
    KEVENT Progress;
    std::mutex RoundLock; // one end of the session at a time
    std::vector<sim::SessionEndWindow> Records;
    bool SessionEnded = false;
};

WindowState& State();
// The window, when the calling thread may reach it (with State().Lock held): a program reaches the windows
// of its own user's programs, and no window of another user's, which it cannot tell from a window that does
// not exist, as a window of another session on Windows; the machine's own callers reach every window.
Window* ReachableWindow(WindowState& s, HANDLE handle);
// Whether the sender's integrity level is below the receiver's: User Interface Privilege Isolation refuses
// its posts (a standard program's to an elevated one's windows).
bool BelowIntegrityOf(PEPROCESS sender, PEPROCESS receiver);
// Whether a message below WM_USER carries a pointer in wParam or lParam: such a message can only be sent.
bool CarriesPointer(ULONG message, ULONG_PTR wParam);
// The thread's queue, made on first use (with State().Lock held).
ThreadQueue& QueueOf(WindowState& s, PETHREAD thread);
// Ends what a sent message's sender waits for (with State().Lock held).
void FinishSent(WindowState& s, SentMessage& sent, bool answered, LONG_PTR result);
// Queues a message sent to the window on its thread's queue: nullptr when there is no such window.
std::shared_ptr<SentMessage> QueueSentMessage(HANDLE window, ULONG message, ULONG_PTR wParam, LONG_PTR lParam);
// The machine's tick count in ms, as queued messages carry it.
ULONG TickMs();

} // namespace win32k

void InitWindowManager(Kernel& k);
// A thread that ends takes its windows and its queue with it; what was sent to it is done unanswered.
void WindowThreadEnded(PETHREAD thread);

} // namespace ntos
