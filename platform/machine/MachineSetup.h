// The machine's own set-up of a new machine folder: the services of the system's drivers and their files
// in the drivers folder, as driver installation writes them; or none, for a machine that is to have its
// drivers installed by the product's own installation.
#pragma once

#include <wdm.h>

#include <string>

namespace machine {

// The driver files the set-up installs: the engine memve and the driver of the bus's service "MEMDPort"
// (memdbus).
struct DriverFiles {
    std::string Engine;
    std::string Bus;
};
// The files of this build.
DriverFiles BuiltDrivers();

// What a new machine gets: the services of the engine and the bus with their files and the bus's device, or
// nothing of the product's.
enum class MachineContents { Drivers, Empty };

// Whether the set-up has run on the running machine's registry (Setup's SystemSetupInProgress is 0).
bool IsSetUp();
// Copies the driver files into C:\Windows\System32\drivers, writes the services "MEMDPort" (group
// "SCSI miniport") and "MEMVEngine" (group "SCSI Class", depending on MEMDPort), both kernel drivers of
// system start, makes the bus's root-enumerated device "Root\MEMD\0000" (hardware id "Root\MEMD", service
// MEMDPort), and marks the set-up done. An empty machine only has its set-up marked done.
NTSTATUS SetUpMachine(const DriverFiles& files, MachineContents contents = MachineContents::Drivers);

} // namespace machine
