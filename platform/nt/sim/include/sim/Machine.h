// A simulated Windows machine: boot, drivers, clock, user-mode processes, shutdown.
#pragma once

#include <wdm.h>

#include "Memory.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ntos {
struct LoadedDriver;
}

namespace sim {

struct MachineOptions {
    // The machine's folder on the host (registry hive, drive folders); empty: a fresh temporary folder.
    std::string Folder;
    // Manual clock: time moves only when AdvanceClock is called. Otherwise it follows real time.
    bool ManualClock = true;
    // Physical memory: NUMA nodes, page budgets and address space.
    MemoryOptions Memory;
};

class Machine {
public:
    explicit Machine(MachineOptions options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Loads a driver module (a shared object exporting DriverEntry) as the service of the given name and
    // runs its entry routine; returns that routine's status.
    NTSTATUS LoadDriver(const std::string& modulePath, const std::u16string& serviceName);
    // Starts a driver whose entry routine is linked into the program (a driver built into the system, or a
    // test's driver), as the service of the given name.
    NTSTATUS StartBuiltInDriver(PDRIVER_INITIALIZE entry, const std::u16string& serviceName);
    PDRIVER_OBJECT Driver(const std::u16string& serviceName) const;

    // Sends IRP_MJ_SHUTDOWN to registered devices, unloads drivers that can be unloaded, parks every
    // kernel thread, and reports pool left behind by drivers that were unloaded or failed to start.
    void Shutdown();

    const std::string& Folder() const;

private:
    NTSTATUS StartDriver(std::unique_ptr<ntos::LoadedDriver> loaded, PDRIVER_INITIALIZE entry,
                         const std::u16string& baseName, const std::u16string& serviceName);
    struct State;
    std::unique_ptr<State> m_State;
};

// The clock of the running machine, in 100 ns units.
void SetManualClock(bool manual);
// Moves a manual clock forward, fires due timers and runs their DPCs before returning.
void AdvanceClock(uint64_t hundredNanoseconds);
inline void AdvanceClockMs(uint64_t ms) { AdvanceClock(ms * 10000); }

// The machine's time zone: local time is system time plus this many minutes (0, UTC, by default).
void SetTimeZoneBias(LONGLONG minutesEastOfUtc);

// Hides a routine from MmGetSystemRoutineAddress (a kernel that does not export it).
void HideSystemRoutine(const std::u16string& name);

// Waits until every kernel thread is parked in a wait and no work item or DPC is pending.
void WaitForIdle();

} // namespace sim
