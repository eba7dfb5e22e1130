#include "BootedMachine.h"

namespace machine {

BootedMachine::BootedMachine(sim::MachineOptions options, const DriverFiles& files)
    : m_Machine(std::make_unique<sim::Machine>(std::move(options))) {
    if (!IsSetUp()) {
        m_SetUpNow = true;
        m_SetUpStatus = SetUpMachine(files);
    }
    m_Drivers = sim::StartBootDrivers(*m_Machine);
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
