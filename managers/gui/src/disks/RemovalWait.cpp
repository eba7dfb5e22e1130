/*
 * Polls the shared removed-handle list through an injectable sleep, taking the handle's entry out
 * once it is found.
 */
#include "RemovalWait.h"

#include <chrono>
#include <thread>

TSleep RealSleep() {
    return [](unsigned milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); };
}

void PrepareRemovalWait(TVolumeHandleList& removed, uint64_t handle) { removed.Remove(handle); }

bool WaitForRemoval(TVolumeHandleList& removed, uint64_t handle, const TSleep& sleep, unsigned pollMs,
                    unsigned timeoutMs) {
    unsigned elapsed = 0;
    // Sleep comes before each check, so 100 ms polls over 60000 ms give 601 checks.
    do {
        sleep(pollMs);
        if (removed.Remove(handle)) return true;
        elapsed += pollMs;
    } while (elapsed <= timeoutMs);
    return false;
}
