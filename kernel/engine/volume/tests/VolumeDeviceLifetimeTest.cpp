// A volume device outlives its volume while something still holds the device object (a file system passing
// requests down to it, an open that looked the name up before the deletion): whatever reaches the device
// afterwards finds no volume, and nothing touches the freed record.
#include "VolumeTestSupport.h"

#include "VolumeDevice.h"

#include <ntdddisk.h>

#include <thread>

namespace {

using VolumeDeviceLifetime = VolumeTest;

// Sends a read, a write or a device control to the device from the calling kernel thread.
NTSTATUS SendToDevice(PDEVICE_OBJECT device, UCHAR major, ULONG_PTR* count) {
    UCHAR buffer[512] = {};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    iosb.Information = 1;
    LARGE_INTEGER offset{};
    PIRP irp = major == IRP_MJ_DEVICE_CONTROL
                   ? IoBuildDeviceIoControlRequest(IOCTL_DISK_GET_DRIVE_GEOMETRY, device, nullptr, 0, buffer,
                                                   sizeof(DISK_GEOMETRY), FALSE, &event, &iosb)
                   : IoBuildSynchronousFsdRequest(major, device, buffer, sizeof buffer, &offset, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    *count = iosb.Information;
    return status;
}

TEST_F(VolumeDeviceLifetime, RequestsReachingTheDeviceAfterItsVolumeWentFindNoVolume) {
    VolumeObject* volume = CreateRamVolume(MiB);
    ASSERT_NE(volume, nullptr);
    PDEVICE_OBJECT device = volume->Device;
    ObReferenceObject(device); // as a file system mounted on it holds it
    EXPECT_EQ(Unmount(volume, TRUE, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(VolumeTable->List->Count, 0) << "no handle keeps the volume: it is destroyed";
    for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL}) {
        SCOPED_TRACE(major);
        ULONG_PTR count = 1;
        EXPECT_EQ(SendToDevice(device, major, &count), STATUS_DEVICE_DOES_NOT_EXIST);
        EXPECT_EQ(count, 0u);
    }
    ObDereferenceObject(device);
}

// A request inside the device when its volume goes: requests arriving from then on find no volume, and the
// destruction waits for the one inside to leave before it cuts the device off its volume.
TEST_F(VolumeDeviceLifetime, TheDestructionWaitsForTheRequestInside) {
    VolumeObject* volume = CreateRamVolume(MiB);
    ASSERT_NE(volume, nullptr);
    PDEVICE_OBJECT device = volume->Device;
    ObReferenceObject(device);
    VolumeObject* inside = nullptr;
    ULONG slot = 0;
    ASSERT_EQ(EnterVolumeDevice(device, &inside, &slot), STATUS_SUCCESS);
    ASSERT_EQ(inside, volume);
    std::thread destruction([&] { EXPECT_EQ(Unmount(volume, TRUE, FALSE), STATUS_SUCCESS); });
    // Wait until the destruction has cut the device off: a new request is turned away.
    for (;;) {
        VolumeObject* found = nullptr;
        ULONG other = 0;
        NTSTATUS status = EnterVolumeDevice(device, &found, &other);
        if (status == STATUS_DEVICE_DOES_NOT_EXIST) break;
        ASSERT_EQ(status, STATUS_SUCCESS);
        LeaveVolumeDevice(device, other);
        std::this_thread::yield();
    }
    EXPECT_EQ(VolumeOfDevice(device), volume) << "the volume stays while a request is inside";
    LeaveVolumeDevice(device, slot);
    destruction.join();
    EXPECT_EQ(VolumeOfDevice(device), nullptr);
    ULONG_PTR count = 1;
    EXPECT_EQ(SendToDevice(device, IRP_MJ_READ, &count), STATUS_DEVICE_DOES_NOT_EXIST);
    ObDereferenceObject(device);
}

} // namespace
