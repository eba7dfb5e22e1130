// A volume device outlives its volume while something still holds the device object (a file system passing
// requests down to it, an open that looked the name up before the deletion): whatever reaches the device
// afterwards finds no volume, and nothing touches the freed record.
#include "VolumeTestSupport.h"

#include <ntdddisk.h>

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

} // namespace
