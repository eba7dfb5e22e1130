// The system's start of the kernel drivers its registry configures, as Windows starts them at boot.
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

namespace sim {

class Machine;

// One service's start: what was loaded for it, or why it was not.
struct DriverStart {
    std::u16string Service;
    ULONG StartType = 0;
    std::u16string Group;
    std::string ImageFile;           // the host file of its ImagePath; empty when the path names no drive
    std::u16string FailedDependency; // the service it depends on that is missing or did not start
    NTSTATUS Status = STATUS_SUCCESS;
};

// Starts the kernel drivers (Type SERVICE_KERNEL_DRIVER) of the services under
// "\Registry\Machine\System\CurrentControlSet\Services" whose Start is SERVICE_BOOT_START,
// SERVICE_SYSTEM_START or SERVICE_AUTO_START, in that order; within a start type by the position of their
// Group in ServiceGroupOrder's List, services without a listed group last. A service starts after the
// services its DependOnService names (a demand-start dependency is started for it); a dependency that is
// missing, disabled or fails keeps it from starting. ImagePath ("\SystemRoot\System32\drivers\x.sys",
// "System32\drivers\x.sys" or "\??\C:\..."; System32\drivers\<service>.sys when absent) names the driver
// file on the machine's drives. Returns every start tried, in the order tried.
std::vector<DriverStart> StartBootDrivers(Machine& machine);

} // namespace sim
