/*
 * Sets up the benchmarks' simulated machine and its engine state. The constructor installs the
 * pool routines and lookaside pools, and the destructor deletes the pools. LoadEngine must run
 * before CreateRamVolume.
 */
#include "BenchMachine.h"

#include "DeviceExtensionHeader.h"
#include "EngineState.h"
#include "KeyedTable.h"
#include "LibraryState.h"
#include "LookasidePool.h"
#include "StoreOpen.h"
#include "VolumeDevice.h"
#include "VolumeLifecycle.h"

#include <chrono>
#include <cstdio>

namespace {

sim::MachineOptions BenchOptions(uint64_t memoryBytes) {
    sim::MachineOptions options;
    // Integer division drops any partial page: 1 GiB plus 64 MiB gives 278528 pages on the one
    // node.
    options.Memory.NodePages = {memoryBytes / 4096};
    options.Memory.PoisonUnzeroedPages = false;
    return options;
}

} // namespace

BenchMachine::BenchMachine(uint64_t memoryBytes) : machine_(BenchOptions(memoryBytes)) {
    // Installed before CreateLookasidePools runs on the next line.
    PoolAllocateRoutine = AllocatePoolBlock;
    PoolFreeRoutine = FreePoolBlock;
    CreateLookasidePools();
}

// Members are destroyed after the destructor body, so the pools go while machine_ still exists.
BenchMachine::~BenchMachine() { DeleteLookasidePools(); }

bool BenchMachine::LoadEngine(const char* driverPath) {
    if (!NT_SUCCESS(machine_.LoadDriver(driverPath, u"MEMVEngine"))) {
        std::fprintf(stderr, "driver not loaded\n");
        return false;
    }
    DriverObject = machine_.Driver(u"MEMVEngine");
    DeviceExtensionSize = VOLUME_DEVICE_EXTENSION_SIZE;
    KeInitializeMutex(&GlobalMutex, 0);
    KeInitializeEvent(&HousekeepingEvent, SynchronizationEvent, FALSE);
    CreateTable(&VolumeTable, FALSE, nullptr);
    return true;
}

VolumeObject* BenchMachine::CreateRamVolume(uint64_t bytes, ULONG mountFlags) {
    VolumeStore* store = nullptr;
    ULONG imageStatus = 0;
    VolumeObject* volume = nullptr;
    // Short-circuit: CreateVolumeFromStore runs only when OpenStore succeeded.
    if (!NT_SUCCESS(OpenStore(MEMV_MOUNT_MEMORY, 0, bytes, nullptr, &store, &imageStatus)) ||
        !NT_SUCCESS(CreateVolumeFromStore(store, MEMV_MOUNT_MEMORY | mountFlags, &volume))) {
        std::fprintf(stderr, "volume not created\n");
        return nullptr;
    }
    return volume;
}

double Seconds(const std::function<bool()>& body, bool* ok) {
    auto start = std::chrono::steady_clock::now();
    *ok = body() && *ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
