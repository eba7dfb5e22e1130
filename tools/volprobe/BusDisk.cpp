/*
 * Finds which whole-disk device a new volume appears as, and what disk and partition a device sits
 * on. PresentDisks probes PhysicalDrive0 to PhysicalDrive63 by opening each with read-attributes
 * access only. NewDisk compares later probes with a set taken earlier, so callers take
 * PresentDisks before making the volume and pass that set in afterwards. DeviceNumberOf asks a
 * named device for its numbers through IOCTL_STORAGE_GET_DEVICE_NUMBER.
 */
#include "BusDisk.h"

#include "DeviceCalls.h"

#include <ntddstor.h>

#include <chrono>
#include <string>
#include <thread>

namespace volprobe {
namespace {

// Probe limit: disks numbered 64 and up are never seen by PresentDisks or NewDisk.
constexpr unsigned kDisksLooked = 64;

// Copies byte by byte into 16-bit units, which keeps only ASCII text unchanged; the built names
// here are ASCII.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

} // namespace

std::u16string PhysicalDrive(unsigned disk) { return Wide("\\??\\PhysicalDrive" + std::to_string(disk)); }

std::u16string FirstPartition(unsigned disk) {
    return Wide("\\Device\\Harddisk" + std::to_string(disk) + "\\Partition1");
}

std::set<unsigned> PresentDisks() {
    std::set<unsigned> disks;
    for (unsigned n = 0; n < kDisksLooked; n++) {
        HANDLE disk = nullptr;
        // Any failure to open counts as absent. A gap in the numbers does not end the scan.
        if (!NT_SUCCESS(engineclient::OpenDevice(PhysicalDrive(n), FILE_READ_ATTRIBUTES, &disk))) continue;
        disks.insert(n);
        NtClose(disk);
    }
    return disks;
}

std::optional<unsigned> NewDisk(const std::set<unsigned>& before) {
    // A disk without partitions is not waited for by its creation: its class driver may still be starting.
    for (int attempt = 0; attempt < 50; attempt++) {
        std::set<unsigned> now = PresentDisks();
        std::set<unsigned> added;
        for (unsigned n : now) {
            if (!before.count(n)) added.insert(n);
        }
        // One new disk is the answer. Two or more cannot be told apart, so the search gives up at
        // once instead of waiting.
        if (added.size() == 1) return *added.begin();
        if (added.size() > 1) return std::nullopt;
        // 50 attempts 100 ms apart wait about five seconds, plus the time each 64-device probe
        // takes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

NTSTATUS DeviceNumberOf(const std::u16string& name, unsigned* disk, unsigned* partition) {
    HANDLE device = nullptr;
    NTSTATUS status = engineclient::OpenDevice(name, FILE_READ_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) return status;
    STORAGE_DEVICE_NUMBER number{};
    status = engineclient::DeviceControl(device, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number));
    // The handle is closed before the status is checked, so both the success and failure paths
    // release it.
    NtClose(device);
    // Disk and Partition are written only on success; on failure they keep the caller's values.
    if (NT_SUCCESS(status)) {
        *disk = number.DeviceNumber;
        *partition = number.PartitionNumber;
    }
    return status;
}

} // namespace volprobe
