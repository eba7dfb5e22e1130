// The Service Control Manager of the machine: its device, the handles it hands out, the service keys it
// keeps in "\Registry\Machine\System\CurrentControlSet\Services" and the start of a driver service.
#pragma once

#include "Kernel.h"

#include <nt/servicecontrol.h>
#include <sim/BootDrivers.h>

#include <map>
#include <mutex>
#include <string>

namespace ntos {

namespace scm {

// What one handle stands for, once a request has bound it.
enum class HandleKind { Unbound, Manager, Service };
struct ScHandle {
    HandleKind Kind = HandleKind::Unbound;
    std::u16string Service; // as the service's key names it
    ACCESS_MASK Granted = 0;
};

struct ServiceControlState {
    PDRIVER_OBJECT Driver = nullptr;
    PDEVICE_OBJECT Device = nullptr;
    // The manager's database: requests, and the closes that may delete a service, one at a time; it
    // guards OpenHandles.
    std::mutex Lock;
    std::map<std::u16string, int> OpenHandles; // by upcased service name
};

// The service keys (ServiceDatabase.cpp). Names are compared without regard to case.
struct ServiceConfig {
    ULONG Type = 0, Start = SERVICE_DISABLED, ErrorControl = SERVICE_ERROR_NORMAL, Tag = 0;
    std::u16string ImagePath, Group, Dependencies /* each with its terminator */, StartName, DisplayName;
    bool MarkedForDelete = false; // DeleteFlag: deleted once no handle and no driver holds it, or at the next boot
};
// The service's key name as stored (its case), when it exists.
bool FindService(const std::u16string& name, std::u16string* keyName);
// Whether another service shows the display name (or has it as its name).
bool DisplayNameTaken(const std::u16string& displayName, const std::u16string& except);
NTSTATUS ReadService(const std::u16string& keyName, ServiceConfig* config);
NTSTATUS WriteService(const std::u16string& name, const ServiceConfig& config);
NTSTATUS MarkServiceForDelete(const std::u16string& keyName);
// Deletes the service's key with everything below it.
NTSTATUS DeleteServiceKey(const std::u16string& keyName);
bool DriverRunning(const std::u16string& keyName);

} // namespace scm

void InitServiceControl(Kernel& k);
void StopServiceControl(Kernel& k);
// At boot, before the drivers start: the services marked for deletion go.
void DeleteMarkedServices();

// io/BootDrivers.cpp: one service's driver started as the boot starts it (its dependencies first, a
// demand-start one among them started for it); the start tried for the service itself.
sim::DriverStart StartServiceDriver(const std::u16string& service);

} // namespace ntos
