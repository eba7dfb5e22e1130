// Boot, driver loading and shutdown of a simulated machine.
#include "Io.h"
#include "HostFiles.h"
#include "MountManager.h"
#include "Storage.h"
#include "VolumeMount.h"
#include "MemoryManager.h"
#include "ServiceControl.h"
#include "WindowManager.h"

#include <sim/Machine.h>
#include <sim/Pool.h>
#include <sim/SessionEnd.h>
#include <sim/Verifier.h>

#include <dlfcn.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace ntos {

// One driver started in this machine: its dlopen handle (null for built-in drivers), its driver
// object, its service name and its loader entry. The entry's name strings point into FullName and
// BaseName, so the record must outlive the entry's listing.
struct LoadedDriver {
    void* Module = nullptr;
    PDRIVER_OBJECT Driver = nullptr;
    std::u16string Service;
    bool Started = false;
    KLDR_DATA_TABLE_ENTRY Entry{};
    std::u16string FullName, BaseName;
};

namespace {
// The running machine's kernel; K and CurrentKernel read it, and a Machine refuses to start while
// it is set.
std::atomic<Kernel*> g_Kernel{nullptr};
// Counts boots across the process, giving each Kernel its BootNumber for the leak report.
std::atomic<uint64_t> g_Boots{0};
std::mutex g_DeadLock;
std::vector<Kernel*>* g_Dead = new std::vector<Kernel*>; // machines whose parked threads may still look at them

int64_t WindowsNow() {
    // 100 ns intervals since 1601-01-01.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return (int64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 + 116444736000000000LL;
}
} // namespace

Kernel* CurrentKernel() { return g_Kernel.load(); }

// Kernel routines reached with no machine running stop the simulation instead of dereferencing
// null.
Kernel& K() {
    Kernel* k = g_Kernel.load();
    if (!k) sim::Stop(0xDEAD, 0, "kernel routine called with no machine running");
    return *k;
}

// False while that driver's DriverEntry is still running; StartDriver adds it to DriversStarting
// and removes it again, both under DriverLock.
bool DriverInitialized(PDRIVER_OBJECT driver) {
    Kernel& k = K();
    std::lock_guard<std::mutex> guard(k.DriverLock);
    return k.DriversStarting.count(driver) == 0;
}

bool DispatcherIdle(Kernel& k);
void InitLoadedModules(Kernel& k);
void InsertLoadedModule(PKLDR_DATA_TABLE_ENTRY entry);
void RemoveLoadedModule(PKLDR_DATA_TABLE_ENTRY entry);
bool ModuleRange(const void* address, PVOID* base, ULONG* size);
bool WorkIdle(Kernel& k);

} // namespace ntos

using namespace ntos;

namespace sim {

struct Machine::State {
    Kernel* K = nullptr;
    bool Down = false;
    bool OwnFolder = false;
};

Machine::Machine(MachineOptions options) : m_State(new State) {
    if (g_Kernel.load()) Stop(0xDEAD, 0, "a machine is already running in this process");
    auto* k = new Kernel;
    k->BootNumber = ++g_Boots;
    k->Time.Manual = options.ManualClock;
    k->Time.ManualInterruptTime = 0;
    k->Time.RealStart = std::chrono::steady_clock::now();
    k->Time.RealOffset = 0;
    k->Time.SystemTimeBase = WindowsNow();
    // With no folder given, a fresh temporary one is made and removed again at shutdown; a given
    // folder is kept and reused.
    if (options.Folder.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "machine-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        if (!made) Stop(0xDEAD, 0, "cannot make the machine's folder");
        k->Folder = made;
        m_State->OwnFolder = true;
    } else {
        k->Folder = options.Folder;
        std::filesystem::create_directories(k->Folder);
        // The private copies of the driver modules earlier boots loaded (io/BootDrivers.cpp) are no one's now.
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(k->Folder) / "loaded", ignored);
    }
    m_State->K = k;
    k->Machine = this;
    k->Disp.Running = &k->RunningThreads;
    // Published before the subsystems start, so their code and the routines it calls can reach the
    // kernel through K().
    g_Kernel = k;
    InitObjectManager(*k);
    InitProcesses(*k);
    InitProcessNotify(*k);
    InitLogonSessions(*k);
    InitIoManager(*k);
    InitSecurity(*k);
    InitRegistry(*k);
    InitPlugPlay(*k);
    InitPnpManager(*k);
    InitPlugPlayControl(*k);
    InitMemoryManager(*k, options.Memory);
    InitLoadedModules(*k);
    InitHostFiles(*k);
    InitDiskFileSystems(*k);
    InitMountManager(*k);
    InitStorage(*k);
    InitServiceControl(*k);
    InitWindowManager(*k);
    StartExecutive(*k);
    StartPnpManager(*k);
}

Machine::~Machine() { Shutdown(); }

const std::string& Machine::Folder() const { return m_State->K->Folder; }

NTSTATUS Machine::LoadDriver(const std::string& modulePath, const std::u16string& serviceName) {
    auto loaded = std::make_unique<LoadedDriver>();
    loaded->Module = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!loaded->Module) {
        Report(std::string("cannot load driver: ") + dlerror());
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(loaded->Module, "DriverEntry"));
    if (!entry) {
        dlclose(loaded->Module);
        return STATUS_PROCEDURE_NOT_FOUND;
    }
    // The file name widens one byte per character, so only ASCII names come through unchanged.
    std::string base = std::filesystem::path(modulePath).filename().string();
    return StartDriver(std::move(loaded), entry, std::u16string(base.begin(), base.end()), serviceName);
}

NTSTATUS Machine::StartBuiltInDriver(PDRIVER_INITIALIZE entry, const std::u16string& serviceName) {
    // Built-in drivers get a base name made from the service: service Foo becomes Foo.sys.
    return StartDriver(std::make_unique<LoadedDriver>(), entry, serviceName + u".sys", serviceName);
}

NTSTATUS Machine::StartDriver(std::unique_ptr<LoadedDriver> loaded, PDRIVER_INITIALIZE entry,
                              const std::u16string& baseName, const std::u16string& serviceName) {
    Kernel& k = *m_State->K;
    loaded->BaseName = baseName;
    // For base name disk.sys this gives \SystemRoot\System32\drivers\disk.sys.
    loaded->FullName = u"\\SystemRoot\\System32\\drivers\\" + loaded->BaseName;
    Dl_info info{};
    dladdr((void*)entry, &info);
    loaded->Entry.DllBase = info.dli_fbase;
    loaded->Entry.EntryPoint = (PVOID)entry;
    // 0x100000 is only the size kept when ModuleRange does not replace it.
    loaded->Entry.SizeOfImage = 0x100000;
    ModuleRange((const void*)entry, &loaded->Entry.DllBase, &loaded->Entry.SizeOfImage); // the module's loaded span
    // UNICODE_STRING lengths are in bytes with no terminator counted: 8 characters give 16.
    loaded->Entry.FullDllName = {(USHORT)(loaded->FullName.size() * 2), (USHORT)(loaded->FullName.size() * 2),
                                 loaded->FullName.data()};
    loaded->Entry.BaseDllName = {(USHORT)(loaded->BaseName.size() * 2), (USHORT)(loaded->BaseName.size() * 2),
                                 loaded->BaseName.data()};
    loaded->Entry.LoadCount = 1;
    InitializeListHead(&loaded->Entry.InLoadOrderLinks);
    InsertLoadedModule(&loaded->Entry);

    EnsureServiceKey(serviceName);
    PDRIVER_OBJECT driver = CreateDriverObject(serviceName);
    driver->DriverSection = &loaded->Entry;
    driver->DriverStart = info.dli_fbase;
    driver->DriverInit = entry;
    loaded->Driver = driver;
    loaded->Service = serviceName;
    auto* body = CONTAINING_RECORD(driver, DriverBody, Object);
    UNICODE_STRING registryPath{(USHORT)(body->RegistryPath.size() * 2), (USHORT)(body->RegistryPath.size() * 2),
                                body->RegistryPath.data()};
    {
        std::lock_guard<std::mutex> guard(k.DriverLock);
        // Marked as starting before DriverEntry runs, so DriverInitialized reports false for
        // callbacks that arrive during it.
        k.DriversStarting.insert(driver);
    }
    NTSTATUS status = entry(driver, &registryPath);
    // DriverEntry must come back at PASSIVE_LEVEL; anything higher stops the machine with
    // IRQL_NOT_LESS_OR_EQUAL.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "DriverEntry returned above PASSIVE_LEVEL");
    loaded->Started = NT_SUCCESS(status);
    {
        // A driver that failed its start drives nothing, even for whoever found it by name meanwhile.
        std::lock_guard<std::mutex> guard(k.DriverLock);
        // AddDevice is cleared in the same locked step that ends the starting mark, so no one sees
        // a finished, failed driver with a live AddDevice.
        if (!loaded->Started) driver->DriverExtension->AddDevice = nullptr;
        k.DriversStarting.erase(driver);
    }
    // A failed driver loses its name, its reference and its loaded-module entry.
    if (!loaded->Started) {
        if (driver->DeviceObject) Report("driver failed its start and left a device object behind");
        RemoveName(driver);
        Dereference(driver);
        loaded->Driver = nullptr;
        RemoveLoadedModule(&loaded->Entry);
    }
    {
        // Its record joins Drivers either way; Driver() and Shutdown skip it through Started.
        std::lock_guard<std::mutex> guard(k.DriverLock);
        k.Drivers.push_back(std::move(loaded));
    }
    // Plug and Play hears only of drivers whose DriverEntry succeeded.
    if (NT_SUCCESS(status)) PnpDriverLoaded(driver);
    return status;
}

PDRIVER_OBJECT Machine::Driver(const std::u16string& serviceName) const {
    Kernel& k = *m_State->K;
    std::lock_guard<std::mutex> guard(k.DriverLock);
    for (auto& d : k.Drivers) {
        if (d->Started && d->Service == serviceName) return d->Driver;
    }
    return nullptr;
}

void Machine::Shutdown() {
    // Repeat calls, such as the destructor after an explicit Shutdown, return at once.
    if (m_State->Down) return;
    Kernel& k = *m_State->K;
    // The programs hear of it first, unless whoever shuts the machine down has told them already.
    if (!SessionEnded()) EndSession();
    m_State->Down = true;

    // Shutdown notifications, in registration order; then, as Windows orders its shutdown, the system power
    // state PowerSystemShutdown set on the device tree (children first).
    std::vector<PDEVICE_OBJECT> devices;
    {
        // The list is copied and each device referenced under DriverLock, so the IRPs are sent
        // without the lock held and each device stays valid until its IRP completes.
        std::lock_guard<std::mutex> guard(k.DriverLock);
        devices = k.ShutdownDevices;
        for (auto* d : devices) Reference(d);
    }
    for (PDEVICE_OBJECT device : devices) {
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, device, nullptr, 0, nullptr, &event, &iosb);
        // Each shutdown IRP is awaited before the next device is told.
        if (irp) CallAndWait(device, irp, &event, &iosb);
        Dereference(device);
    }
    PowerOffDevices(k);
    StopPnpManager(k);

    // Drivers that can be unloaded are; the others stay resident until power-off.
    bool resident = false;
    for (auto& d : k.Drivers) {
        if (!d->Started) continue;
        if (d->Driver->DriverUnload) {
            d->Driver->DriverUnload(d->Driver);
            if (d->Driver->DeviceObject) Report("driver unloaded with device objects left");
            RemoveName(d->Driver);
            Dereference(d->Driver);
            d->Started = false;
            RemoveLoadedModule(&d->Entry);
        } else {
            // A driver without DriverUnload marks the machine resident, which skips the pool leak
            // report and passes false to StopMemoryManager.
            resident = true;
        }
    }
    // Threads and queued work left by the shutdown IRPs and unloads settle before the services are
    // stopped.
    WaitForIdle();
    StopServiceControl(k);
    StopStorage(k);
    StopMountManager(k);
    StopPlugPlayControl(k);
    SaveRegistry(k); // the non-volatile keys survive into the next boot on this folder
    StopHostFiles(k);
    StopDiskFileSystems(k);

    // PoweredOff is set before the dispatcher's change is signalled under its lock, so anything
    // woken by the signal finds it set.
    k.PoweredOff = true;
    {
        std::lock_guard<std::mutex> guard(k.Disp.Lock);
        SignalChanged(k.Disp);
    }
    StopExecutive(k);
    // The IRP lookaside is emptied before the memory manager stops.
    DrainIrpLookaside(k.Irps);
    StopMemoryManager(k, !resident);
    if (!resident) ReportPoolLeaks("at shutdown", k.BootNumber);
    if (m_State->OwnFolder) {
        std::error_code ignored;
        std::filesystem::remove_all(k.Folder, ignored);
    }
    // The Kernel is not deleted: once g_Kernel is cleared a new Machine may start, while this one
    // stays in g_Dead.
    g_Kernel = nullptr;
    std::lock_guard<std::mutex> guard(g_DeadLock);
    g_Dead->push_back(&k);
}

void WaitForIdle() {
    Kernel& k = K();
    // The machine counts as idle once three polls in a row, 200 µs apart, find no running threads
    // and idle work, Plug and Play and dispatcher. Any busy poll resets the count, so reaching
    // idle takes at least three polls.
    for (int quiet = 0; quiet < 3;) {
        if (k.RunningThreads.load() == 0 && WorkIdle(k) && PnpIdle(k) && DispatcherIdle(k)) {
            quiet++;
        } else {
            quiet = 0;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

} // namespace sim
