// NtShutdownSystem: the privilege check of the caller, then the machine's handler or the record of requests.
#include "Security.h"

#include <sim/Shutdown.h>

#include <mutex>

namespace {

// Guards both the handler and the recorded requests.
std::mutex g_ShutdownLock;
std::vector<SHUTDOWN_ACTION> g_Requests;
std::function<void(SHUTDOWN_ACTION)> g_Handler;

} // namespace

extern "C" NTSTATUS NtShutdownSystem(SHUTDOWN_ACTION Action) {
    if (Action != ShutdownNoReboot && Action != ShutdownReboot && Action != ShutdownPowerOff)
        return STATUS_INVALID_PARAMETER;
    // Only a user-mode caller needs the shutdown privilege; kernel-mode callers skip the check.
    if (ExGetPreviousMode() == UserMode) {
        PVOID token = ntos::EffectiveToken(PsGetCurrentThread());
        bool held = ntos::PrivilegeEnabled(token, SE_SHUTDOWN_PRIVILEGE);
        if (token) ntos::Dereference(token);
        if (!held) return STATUS_PRIVILEGE_NOT_HELD;
    }
    std::function<void(SHUTDOWN_ACTION)> handler;
    {
        std::lock_guard<std::mutex> guard(g_ShutdownLock);
        // The handler is copied under the lock and called after the lock is released, so it may
        // call SetShutdownHandler itself. An action is recorded only when no handler is set.
        handler = g_Handler;
        if (!handler) g_Requests.push_back(Action);
    }
    if (handler) handler(Action);
    return STATUS_SUCCESS;
}

namespace sim {

std::vector<SHUTDOWN_ACTION> ShutdownRequests() {
    std::lock_guard<std::mutex> guard(g_ShutdownLock);
    return g_Requests;
}

void ClearShutdownRequests() {
    std::lock_guard<std::mutex> guard(g_ShutdownLock);
    g_Requests.clear();
}

void SetShutdownHandler(std::function<void(SHUTDOWN_ACTION)> handler) {
    std::lock_guard<std::mutex> guard(g_ShutdownLock);
    g_Handler = std::move(handler);
}

} // namespace sim
