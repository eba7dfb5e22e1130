// A small bus driver and a function driver for the PnP and power managers' tests, built into the test
// program. The bus ("TestBus") drives a root-enumerated device and reports the children a test gives it;
// the function driver ("TestDisk") attaches to children with the compatible id "GenDisk". Every request
// that reaches one of their devices is written, with its preset status, into one journal.
#pragma once

#include <sim/Machine.h>
#include <sim/PlugPlay.h>

#include <wdm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pnptest {

struct Entry {
    std::string Device;  // "bus", "child0", "disk0", ...
    std::string Request; // "START", "QUERY_ID 1", "SET_POWER S3", ...
    NTSTATUS Preset;     // the status the request arrived with
};

struct Journal {
    std::mutex Lock;
    std::vector<Entry> Entries;
    void Add(const std::string& device, const std::string& request, NTSTATUS preset);
    // The requests one device received, in order; Clear forgets everything so far.
    std::vector<std::string> Of(const std::string& device);
    std::vector<std::string> All(); // "device: request"
    void Clear();
};

// The name the journal gives a request ("QUERY_DEVICE_RELATIONS 0" for bus relations, "SET_POWER S3",
// "SET_POWER D0", "SHUTDOWN").
std::string RequestName(PIO_STACK_LOCATION stack);

struct Child {
    std::string Name;
    ULONG Number = 0;
    PDEVICE_OBJECT Device = nullptr;
    std::u16string CompatibleId = u"GenDisk";
    bool Missing = false; // no longer reported; deleted at its removal
    bool Deleted = false;
    NTSTATUS QueryRemoveAnswer = STATUS_SUCCESS, QueryStopAnswer = STATUS_SUCCESS, QueryPowerAnswer = STATUS_SUCCESS;
    PNP_DEVICE_STATE DeviceState = 0;
    IO_REMOVE_LOCK RemoveLock;
    std::atomic<bool> RemoveWaiting{false}; // inside IoReleaseRemoveLockAndWait
    DEVICE_POWER_STATE PowerState = PowerDeviceD0;
};

struct Disk {
    std::string Name;
    PDEVICE_OBJECT Device = nullptr, Lower = nullptr, Pdo = nullptr;
};

// The drivers' state, shared by the test and the drivers' routines.
struct Drivers {
    Journal Log;
    PDRIVER_OBJECT BusDriver = nullptr, DiskDriver = nullptr;
    PDEVICE_OBJECT BusFdo = nullptr, BusPdo = nullptr, BusLower = nullptr;
    NTSTATUS BusAddDeviceAnswer = STATUS_SUCCESS;
    std::mutex Lock;
    std::vector<std::unique_ptr<Child>> Children;
    std::vector<std::unique_ptr<Disk>> Disks;
    ULONG NextChild = 0;

    // A new child, reported at the next enumeration, which this asks for.
    Child* AddChild(const std::u16string& compatibleId = u"GenDisk");
    // Marks the child missing and asks for enumeration (asynchronously, as a bus does).
    void RemoveChild(Child* child);
    // Several children leave the report at once: one re-enumeration request for all of them.
    void RemoveChildren(const std::vector<Child*>& children);
    Disk* DiskOn(Child* child);
};

// Starts both drivers on the running machine (TestBus, TestDisk) and registers "GenDisk" for TestDisk.
void StartDrivers(sim::Machine& machine, Drivers* drivers);

} // namespace pnptest
