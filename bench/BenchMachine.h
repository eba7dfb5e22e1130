// What the benchmarks share: a simulated machine with room for a 1 GiB volume, the engine's state set up
// around its driver object, a RAM volume to measure, and the timing of one step.
#pragma once

#include "VolumeObject.h"

#include <sim/Machine.h>

#include <cstdint>
#include <functional>

// A machine with MemoryBytes of RAM on one node, pages not poisoned (a benchmark pays for no fill), the
// driver allocator and the lookaside pools. At its end the pools go, as the engine's unload lets them go,
// before the machine shuts down and reports what is left.
class BenchMachine {
public:
    explicit BenchMachine(uint64_t memoryBytes);
    ~BenchMachine();
    BenchMachine(const BenchMachine&) = delete;
    BenchMachine& operator=(const BenchMachine&) = delete;

    // Loads the driver at DriverPath as MEMVEngine and sets up the engine state volumes need: the driver
    // object, the volume device extension size, the global mutex, the housekeeping event and the volume
    // table. Prints why and returns false when the driver does not load.
    bool LoadEngine(const char* driverPath);

    // A RAM volume of Bytes with the mount flags (MEMV_MOUNT_MEMORY is added); its store is Volume->Store.
    // Prints why and returns nullptr when it cannot be made.
    VolumeObject* CreateRamVolume(uint64_t bytes, ULONG mountFlags = 0);

    sim::Machine& Machine() { return machine_; }

private:
    sim::Machine machine_;
};

// Seconds that Body takes; ok is cleared when Body reports failure.
double Seconds(const std::function<bool()>& body, bool* ok);
