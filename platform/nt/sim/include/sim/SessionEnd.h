// The end of the session as the machine shuts down or restarts: every top-level window of every program
// is asked (WM_QUERYENDSESSION), then told (WM_ENDSESSION), and the shutdown waits for their window
// procedures, each within a bound on the machine's clock.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct SessionEndTimes {
    // How long a program may take over each message before it counts as hung and is passed over (the
    // system's hung-application timeout).
    uint32_t HungAppTimeoutMs = 5000;
    // How long a program that set a shutdown block reason is waited for at most. Long enough for a manager
    // to save its disks to their images and unmount them: a few GiB written at disk speed, and the wait
    // for each disk's removal.
    uint32_t BlockedTimeoutMs = 120000;
};

enum class SessionAnswer {
    Pending,    // asked, no answer yet
    Answered,   // its window procedure returned
    PassedOver, // no answer within its bound
    Gone,       // its window or thread ended first
    NotAsked,   // passed over before (no WM_ENDSESSION to a program that hung on WM_QUERYENDSESSION)
};

// One window's part in the end of a session.
struct SessionEndWindow {
    HANDLE Window = nullptr;
    HANDLE ProcessId = nullptr;
    std::string ImageName;
    SessionAnswer Query = SessionAnswer::Pending;
    LONG_PTR QueryResult = 0; // its answer to WM_QUERYENDSESSION (FALSE: it asked that the session go on)
    uint64_t QueryMs = 0;     // machine-clock time from the question to the answer or the pass-over
    SessionAnswer End = SessionAnswer::Pending;
    uint64_t EndMs = 0;
    bool Blocked = false;       // a shutdown block reason was set while it was waited for
    std::u16string BlockReason; // the last one seen
};

// Runs the end of the session now (the machine's shutdown runs it first, once per boot, when nobody did
// before): WM_QUERYENDSESSION to every top-level window at once, answers collected, then WM_ENDSESSION
// (wParam TRUE, lParam as given) to those that answered, waited for until each window procedure has
// returned. Each window has HungAppTimeoutMs from the message, or BlockedTimeoutMs while its program holds
// a block reason. Returns each window's part; the shutdown then goes on whatever the answers were.
std::vector<SessionEndWindow> EndSession(const SessionEndTimes& times = {}, LONG_PTR lParam = 0);
// The parts of the end of the session in progress (or the last one), as they stand now.
std::vector<SessionEndWindow> SessionEndProgress();
// Whether the end of the session has run on this boot.
bool SessionEnded();

// The windows of the machine that exist now.
size_t WindowCount();
// The messages sent to the window that its thread has not yet received.
size_t QueuedSentMessages(HANDLE window);
// Sends a message to a window as the system does and waits for its window procedure's result, at most
// timeoutMs on the machine's clock: nothing when it did not answer in time or the window went.
std::optional<LONG_PTR> SendWindowMessage(HANDLE window, ULONG message, ULONG_PTR wParam, LONG_PTR lParam,
                                          uint32_t timeoutMs);

} // namespace sim
