/*
 * Boot makes a fresh sim::Machine from the stored options, runs SetUpMachine with the stored
 * contents only when IsSetUp() reports the folder unset, then starts the boot drivers; Reboot
 * shuts down and drops the current machine before booting again with the same files.
 */
#include "BootedMachine.h"

namespace machine {

BootedMachine::BootedMachine(sim::MachineOptions options, const DriverFiles& files, MachineContents contents)
    : m_Options(std::move(options)), m_Files(files), m_Contents(contents) {
    Boot(files);
}

void BootedMachine::Boot(const DriverFiles& files) {
    m_Machine = std::make_unique<sim::Machine>(m_Options);
    // Reset before the check so that a reboot of a folder already set up reports no set-up and
    // success, not the first boot's outcome.
    m_SetUpNow = false;
    m_SetUpStatus = STATUS_SUCCESS;
    if (!IsSetUp()) {
        m_SetUpNow = true;
        m_SetUpStatus = SetUpMachine(files, m_Contents);
    }
    m_Drivers = sim::StartBootDrivers(*m_Machine);
}

bool BootedMachine::Reboot() {
    if (m_Options.Folder.empty()) return false;
    m_Machine->Shutdown();
    m_Machine.reset();
    Boot(m_Files);
    return true;
}

BootedMachine::~BootedMachine() = default;

bool BootedMachine::Started() const {
    if (!NT_SUCCESS(m_SetUpStatus)) return false;
    for (const sim::DriverStart& start : m_Drivers) {
        if (!NT_SUCCESS(start.Status)) return false;
    }
    return true;
}

} // namespace machine
