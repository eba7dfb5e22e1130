// A small engine for the bus's tests: its callbacks serve child disks over RAM buffers, and it records
// every notification. The test registers it with the bus's control device and steers its answers.
#pragma once

#include "DiskBusInterface.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace bustest {

struct TestDisk {
    std::vector<unsigned char> Data; // the first bytes of the disk; beyond them reads give zeros
    std::atomic<bool> Gone{false};   // the bus answered its removal: no callback may come any more
};

struct Notice {
    ULONG Code;
    ULONGLONG Context;
    ULONG ChildNumber;
    ULONGLONG Extra;
};

struct TestEngine {
    std::mutex Lock;
    std::map<ULONGLONG, std::unique_ptr<TestDisk>> Disks;
    std::vector<Notice> Notices;
    NTSTATUS NotifyAnswer[16] = {}; // by code
    UCHAR CanRemove = 1;
    NTSTATUS CanRemoveStatus = STATUS_SUCCESS;
    DISKBUS_MOUNT_INFO MountInfo{};
    std::atomic<int> RaisedIrqlCalls{0}; // callbacks called at DISPATCH_LEVEL or above
    std::atomic<int> CallsAfterRemoval{0};
    std::atomic<int> ReadDelayMs{0};

    VOID Reset();
    ULONGLONG AddDisk(ULONGLONG bytesKept);
    TestDisk* Disk(ULONGLONG context);
    std::vector<ULONG> CodesFor(ULONGLONG context);
};

TestEngine& Engine();
DISKBUS_ENGINE_CALLBACKS EngineCallbacks();

} // namespace bustest
