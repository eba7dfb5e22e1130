// The machine clock: interrupt time (real, or manual under a test's control), timeouts as deadlines, and
// the system time and tick queries.
#include "Dispatcher.h"

#include <sim/Machine.h>

#include <sched.h>

#include <chrono>

using namespace ntos;

namespace ntos {

uint64_t InterruptTime() {
    Clock& c = K().Time;
    if (c.Manual.load()) return c.ManualInterruptTime.load();
    auto elapsed = std::chrono::steady_clock::now() - c.RealStart;
    return c.RealOffset + (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
}

uint64_t DeadlineFromTimeout(const LARGE_INTEGER* timeout) {
    if (!timeout) return UINT64_MAX;
    uint64_t now = InterruptTime();
    if (timeout->QuadPart <= 0) {
        uint64_t relative = timeout->QuadPart == 0 ? 0 : (uint64_t)(-(timeout->QuadPart + 1)) + 1;
        return relative > UINT64_MAX - now ? UINT64_MAX : now + relative;
    }
    int64_t interrupt = timeout->QuadPart - K().Time.SystemTimeBase;
    return interrupt < 0 ? 0 : (uint64_t)interrupt;
}

} // namespace ntos

// Time.
extern "C" ULONGLONG KeQueryInterruptTime() { return InterruptTime(); }
extern "C" ULONG KeQueryTimeIncrement() { return 156250; }
// As on Windows, the system time moves once per clock tick; the precise form reads the clock itself.
extern "C" VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    uint64_t now = InterruptTime();
    CurrentTime->QuadPart = K().Time.SystemTimeBase + (LONGLONG)(now - now % KeQueryTimeIncrement());
}
extern "C" VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = K().Time.SystemTimeBase + (LONGLONG)InterruptTime();
}
extern "C" VOID KeQueryTickCount(PLARGE_INTEGER CurrentCount) {
    CurrentCount->QuadPart = (LONGLONG)(InterruptTime() / KeQueryTimeIncrement());
}

namespace sim {

void SetManualClock(bool manual) {
    Kernel& k = K();
    std::lock_guard<std::mutex> guard(k.Disp.Lock);
    if (manual == k.Time.Manual.load()) return;
    uint64_t now = InterruptTime();
    if (manual) {
        k.Time.ManualInterruptTime = now;
    } else {
        k.Time.RealStart = std::chrono::steady_clock::now();
        k.Time.RealOffset = now;
    }
    k.Time.Manual = manual;
    SignalChanged(k.Disp);
}

void AdvanceClock(uint64_t hundredNanoseconds) {
    Kernel& k = K();
    if (!k.Time.Manual.load()) return;
    uint64_t target = k.Time.ManualInterruptTime.load() + hundredNanoseconds;
    // Step from one timer's due time to the next, so each expiry runs its DPC before the next one.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(k.Disp.Lock);
            uint64_t step = target;
            for (PKTIMER t : k.Disp.Timers) {
                if (t->DueTime.QuadPart > k.Time.ManualInterruptTime.load() && t->DueTime.QuadPart < step) {
                    step = t->DueTime.QuadPart;
                }
            }
            k.Time.ManualInterruptTime = step;
            SignalChanged(k.Disp);
        }
        while (!DispatcherIdle(k)) sched_yield();
        if (k.Time.ManualInterruptTime.load() >= target) break;
    }
}

} // namespace sim
