#pragma once
// The wait for a volume's removal after its unmount was sent: the removed-event's handle is polled every
// 100 ms for at most 60 s. The sleep is a service, so that tests drive the polls without waiting.
#include "VolumeHandleList.h"

#include <functional>
#include <stdexcept>
#include <string>

// Sleeps for the milliseconds given.
using TSleep = std::function<void(unsigned milliseconds)>;
// The real one.
TSleep RealSleep();

inline constexpr unsigned kRemovalPollMs = 100;
inline constexpr unsigned kRemovalTimeoutMs = 60000;

// The removal did not come in time.
class ERemovalTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Forgets an earlier report of the handle. Called before the unmount is sent: a handle that a new volume
// reused must not answer for the old one's removal.
void PrepareRemovalWait(TVolumeHandleList& removed, uint64_t handle);
// Polls until the handle is reported (its entry is then taken out) or more than the time-out has passed;
// answers whether it was reported. At most timeout / poll + 1 polls.
bool WaitForRemoval(TVolumeHandleList& removed, uint64_t handle, const TSleep& sleep, unsigned pollMs = kRemovalPollMs,
                    unsigned timeoutMs = kRemovalTimeoutMs);
