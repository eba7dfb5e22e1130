// A machine booted from its folder as the machine process boots it: a folder never set up gets the
// machine's own set-up first, then the drivers its registry configures start.
#pragma once

#include "MachineSetup.h"

#include <sim/BootDrivers.h>
#include <sim/Machine.h>

#include <memory>
#include <vector>

namespace machine {

class BootedMachine {
public:
    // A folder never set up gets the contents named (the product's drivers, or none of them).
    explicit BootedMachine(sim::MachineOptions options, const DriverFiles& files = BuiltDrivers(),
                           MachineContents contents = MachineContents::Drivers);
    ~BootedMachine();
    BootedMachine(const BootedMachine&) = delete;
    BootedMachine& operator=(const BootedMachine&) = delete;

    sim::Machine& Machine() { return *m_Machine; }
    // Whether this boot ran the set-up, and how it ended.
    bool SetUpNow() const { return m_SetUpNow; }
    NTSTATUS SetUpStatus() const { return m_SetUpStatus; }
    // The boot's driver starts, in the order they were tried.
    const std::vector<sim::DriverStart>& Drivers() const { return m_Drivers; }
    // TRUE when the set-up (if any) and every driver start succeeded.
    bool Started() const;

    void Shutdown() { m_Machine->Shutdown(); }
    // Shuts the machine down (IRP_MJ_SHUTDOWN to the devices registered for it, then the hive saved) and
    // boots it again from the same folder, starting the drivers its registry now configures. Only a
    // machine booted on a named folder can reboot (a fresh temporary folder goes at shutdown): false
    // otherwise, and nothing is done.
    bool Reboot();

private:
    void Boot(const DriverFiles& files);

    sim::MachineOptions m_Options;
    DriverFiles m_Files;
    MachineContents m_Contents;
    std::unique_ptr<sim::Machine> m_Machine;
    bool m_SetUpNow = false;
    NTSTATUS m_SetUpStatus = STATUS_SUCCESS;
    std::vector<sim::DriverStart> m_Drivers;
};

} // namespace machine
