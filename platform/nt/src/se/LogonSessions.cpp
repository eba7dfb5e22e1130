// Logon-session-terminated routines: registered by drivers, called when a test ends a logon session that a
// driver marked for the notice; then the logon's DOS device links go.
#include "Security.h"

#include <sim/Logon.h>
#include <sim/Verifier.h>

#include <algorithm>

namespace ntos {

// The machine's registrations (Kernel::LogonRoutines).
struct LogonRoutineTable {
    std::mutex Lock;
    std::vector<PSE_LOGON_SESSION_TERMINATED_ROUTINE> Routines;
    std::vector<LUID> Marked; // logon sessions whose end the routines hear of
};

void InitLogonSessions(Kernel& k) { k.LogonRoutines = new LogonRoutineTable; }

namespace {
LogonRoutineTable& Table() { return *K().LogonRoutines; }

bool SameLuid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }
} // namespace

} // namespace ntos

using namespace ntos;

extern "C" NTSTATUS SeRegisterLogonSessionTerminatedRoutine(PSE_LOGON_SESSION_TERMINATED_ROUTINE CallbackRoutine) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(),
                  "SeRegisterLogonSessionTerminatedRoutine above PASSIVE_LEVEL");
    if (!CallbackRoutine) return STATUS_INVALID_PARAMETER;
    LogonRoutineTable& table = Table();
    std::lock_guard<std::mutex> guard(table.Lock);
    table.Routines.push_back(CallbackRoutine);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS SeUnregisterLogonSessionTerminatedRoutine(PSE_LOGON_SESSION_TERMINATED_ROUTINE CallbackRoutine) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(),
                  "SeUnregisterLogonSessionTerminatedRoutine above PASSIVE_LEVEL");
    if (!CallbackRoutine) return STATUS_INVALID_PARAMETER;
    LogonRoutineTable& table = Table();
    std::lock_guard<std::mutex> guard(table.Lock);
    auto it = std::find(table.Routines.begin(), table.Routines.end(), CallbackRoutine);
    if (it == table.Routines.end()) return STATUS_NOT_FOUND;
    table.Routines.erase(it);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS SeMarkLogonSessionForTerminationNotification(PLUID LogonId) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(),
                  "SeMarkLogonSessionForTerminationNotification above PASSIVE_LEVEL");
    if (!LogonId) return STATUS_INVALID_PARAMETER;
    LogonRoutineTable& table = Table();
    std::lock_guard<std::mutex> guard(table.Lock);
    for (const LUID& marked : table.Marked) {
        if (SameLuid(marked, *LogonId)) return STATUS_SUCCESS;
    }
    table.Marked.push_back(*LogonId);
    return STATUS_SUCCESS;
}

namespace sim {

void EndLogonSession(LUID logonId) {
    std::vector<PSE_LOGON_SESSION_TERMINATED_ROUTINE> routines;
    {
        LogonRoutineTable& table = Table();
        std::lock_guard<std::mutex> guard(table.Lock);
        auto it = std::find_if(table.Marked.begin(), table.Marked.end(),
                               [&](const LUID& marked) { return SameLuid(marked, logonId); });
        if (it != table.Marked.end()) { // else nobody asked to hear of it
            table.Marked.erase(it);
            routines = table.Routines;
        }
    }
    for (auto routine : routines) routine(&logonId);
    // As the logon's device map goes, so do the links of its DOS device directory that its routines left.
    DropLogonDosDevices(logonId);
}

size_t LogonSessionRoutineCount() {
    LogonRoutineTable& table = Table();
    std::lock_guard<std::mutex> guard(table.Lock);
    return table.Routines.size();
}

} // namespace sim
