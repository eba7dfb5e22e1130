// The state of one simulated machine.
#pragma once

#include "IrpLookaside.h"
#include "KernelPrivate.h"
#include "Object.h"

#include <set>
#include <thread>

namespace sim {
class Machine;
}

namespace ntos {

struct LoadedDriver;
struct RegistryState;
struct PlugPlayState;
struct PnpManagerState;
struct FileSystemsState;
struct LogonRoutineTable;
struct NotifyTable;
struct ModuleList;
namespace hostfs {
struct HostFilesState;
}
namespace mountmgr {
struct MountManagerState;
}
namespace storage {
struct StorageState;
}
namespace scm {
struct ServiceControlState;
}
namespace win32k {
struct WindowState;
}

struct WorkQueue {
    std::mutex Lock;
    std::condition_variable Wake;
    std::deque<std::function<void()>> Items;
    bool Stopping = false;
    int Idle = 0;
    std::vector<std::thread> Threads;
};

struct Kernel {
    uint64_t BootNumber = 0;
    Dispatcher Disp;
    Clock Time;

    // Power-off: once set, every kernel wait parks its thread for good.
    std::atomic<bool> PoweredOff{false};
    std::atomic<int64_t> RunningThreads{0}; // kernel-created threads not parked in a wait

    PVOID RootDirectory = nullptr;
    PEPROCESS SystemProcess = nullptr;
    std::mutex ProcessLock;
    std::vector<PEPROCESS> Processes;
    std::vector<PETHREAD> AdoptedThreads;
    std::atomic<uint64_t> NextClientId{8};

    WorkQueue Work;
    std::thread TimerThread;
    std::thread DpcThread;
    bool ServiceStop = false; // guarded by Disp.Lock

    KSPIN_LOCK CancelSpinLock = 0;
    KSPIN_LOCK VpbLock = 0;
    // Guards the links of device stacks against a top looked up and referenced while a device is detached.
    std::mutex DeviceStackLock;
    std::mutex FileSystemsLock;
    std::vector<PDEVICE_OBJECT> FileSystems; // registered control devices, in order (RAW registers last)
    std::mutex DriverLock;
    std::vector<std::unique_ptr<LoadedDriver>> Drivers;
    std::set<PDRIVER_OBJECT> DriversStarting; // named, their DriverEntry not yet returned
    std::vector<PDEVICE_OBJECT> ShutdownDevices;

    // Names MmGetSystemRoutineAddress answers; tests may hide some.
    std::set<std::u16string> HiddenExports;

    std::string Folder;              // the machine's folder on the host
    sim::Machine* Machine = nullptr; // loads driver modules (drivers started on demand)

    std::mutex SecurityLock;               // object descriptors, thread impersonation, process tokens
    RegistryState* Registry = nullptr;     // the key tree
    PlugPlayState* PlugPlay = nullptr;     // device interfaces and their notifications
    PnpManagerState* PnpManager = nullptr; // the device tree, its thread and the system power state

    IrpLookaside Irps; // freed IRP blocks kept per processor for the next requests

    // The state of the parts below, made at boot. Like the machine itself it is never freed: threads parked
    // in a machine that was powered off may still look at it.
    hostfs::HostFilesState* HostFiles = nullptr;         // the host drives and their file system
    FileSystemsState* DiskFileSystems = nullptr;         // the disk file systems and the volumes they mounted
    LogonRoutineTable* LogonRoutines = nullptr;          // logon-session-terminated routines of drivers
    NotifyTable* ProcessNotify = nullptr;                // process-creation notify routines of drivers
    ModuleList* Modules = nullptr;                       // the loaded-module list
    mountmgr::MountManagerState* MountManager = nullptr; // the mount manager's device and its table
    storage::StorageState* Storage = nullptr;            // the disk class driver and the partition volumes
    scm::ServiceControlState* ServiceControl = nullptr;  // the Service Control Manager's device and handles
    win32k::WindowState* Windows = nullptr;              // the programs' windows and their threads' queues

    std::atomic<ULONG> NextDeviceNumber{1};     // of auto-generated device names ("\Device\00000001")
    std::atomic<uint64_t> NextTokenId{0x10000}; // token ids, unique in a boot
    std::atomic<bool> DpcThreadReady{false};    // the DPC thread holds its thread object
};

// Called by the machine at boot and power-off.
void StartExecutive(Kernel& k);
void StopExecutive(Kernel& k);
void InitObjectManager(Kernel& k);
void InitProcesses(Kernel& k);
void InitIoManager(Kernel& k);
void InitSecurity(Kernel& k);
void InitRegistry(Kernel& k);
void SaveRegistry(Kernel& k);
void InitPlugPlay(Kernel& k);
void InitLogonSessions(Kernel& k);
void InitProcessNotify(Kernel& k);
void EnsureServiceKey(const std::u16string& service);
void DeviceInterfacesRemoved(PDEVICE_OBJECT device);
// The PnP manager: made at boot, its thread started with the executive (the root enumerated), stopped at
// power-off; a driver that started is offered the devices waiting for its service.
void InitPnpManager(Kernel& k);
void StartPnpManager(Kernel& k);
void StopPnpManager(Kernel& k);
bool PnpIdle(Kernel& k);
// The device "\Device\PlugPlayControl" of the setup calls, made at boot and deleted at power-off.
void InitPlugPlayControl(Kernel& k);
void StopPlugPlayControl(Kernel& k);
void PnpDriverLoaded(PDRIVER_OBJECT driver);
// Whether a driver may be given devices: a loaded driver once its DriverEntry has returned success (its
// object is named before, so the PnP thread can find it while DriverEntry still runs), a built-in one always.
bool DriverInitialized(PDRIVER_OBJECT driver);
// At power-off, after the shutdown notifications: the system power state PowerSystemShutdown is set on
// every device (children first).
void PowerOffDevices(Kernel& k);

// Parks the calling thread forever when the machine has been powered off.
void ParkIfPoweredOff();

PEPROCESS CreateProcessObject(const std::string& name, ULONG sessionId, bool system);

} // namespace ntos
