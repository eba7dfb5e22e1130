#pragma once
// Wait-dialog time that moves only by the dialog's own sleeps: the half-second minimum costs nothing.
#include "WaitDialog.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace guitest {

class TSteppedClock {
public:
    TWaitClock Clock() {
        return {[this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(FNow.load())); },
                [this](std::chrono::milliseconds time) { FNow += time.count(); }};
    }

private:
    std::atomic<int64_t> FNow{0};
};

} // namespace guitest
