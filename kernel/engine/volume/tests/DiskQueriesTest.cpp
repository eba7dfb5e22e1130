// The walk over the present volume interfaces, with a volume arriving while it runs.
#include "VolumeTestSupport.h"

#include "DiskQueries.h"

#include <ntddstor.h>

#include <algorithm>
#include <atomic>

namespace {

// Two named disk devices of a driver of their own, each with a volume interface; the first open of the first
// one (the walk's) enables the second's interface and returns once the registrations of that moment, the
// walk's among them, have been told of it.
struct ArrivingVolume {
    PDEVICE_OBJECT First = nullptr, Second = nullptr;
    UNICODE_STRING FirstLink{}, SecondLink{};
    std::atomic<bool> Armed{false};
    KEVENT Told;
};
ArrivingVolume* g_Volumes;

NTSTATUS NoteArrival(PVOID Notification, PVOID) {
    auto* n = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(Notification);
    if (n->Event == GUID_DEVICE_INTERFACE_ARRIVAL &&
        RtlEqualUnicodeString(n->SymbolicLinkName, &g_Volumes->SecondLink, TRUE))
        KeSetEvent(&g_Volumes->Told, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS OpenDispatch(PDEVICE_OBJECT Device, PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_CREATE && Device == g_Volumes->First &&
        g_Volumes->Armed.exchange(false)) {
        // Registered after the walk's registration: told after it, in the same delivery.
        PVOID entry = nullptr;
        EXPECT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0,
                                                 const_cast<GUID*>(&GUID_DEVINTERFACE_VOLUME), Device->DriverObject,
                                                 NoteArrival, nullptr, &entry),
                  STATUS_SUCCESS);
        EXPECT_EQ(IoSetDeviceInterfaceState(&g_Volumes->SecondLink, TRUE), STATUS_SUCCESS);
        KeWaitForSingleObject(&g_Volumes->Told, Executive, KernelMode, FALSE, nullptr);
        IoUnregisterPlugPlayNotificationEx(entry);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

class VolumeInterfaceWalk : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        ASSERT_EQ(Machine().LoadDriver(VOLUME_TEST_DRIVER, u"ArrivingVolumes"), STATUS_SUCCESS);
        PDRIVER_OBJECT driver = Machine().Driver(u"ArrivingVolumes");
        for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) driver->MajorFunction[major] = OpenDispatch;
        KeInitializeEvent(&arriving_.Told, NotificationEvent, FALSE);
        g_Volumes = &arriving_;
        const struct {
            const char16_t* Name;
            PDEVICE_OBJECT* Device;
            PUNICODE_STRING Link;
        } devices[] = {{u"\\Device\\ArrivingVolume1", &arriving_.First, &arriving_.FirstLink},
                       {u"\\Device\\ArrivingVolume2", &arriving_.Second, &arriving_.SecondLink}};
        for (const auto& d : devices) {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, d.Name);
            ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_DISK, 0, FALSE, d.Device), STATUS_SUCCESS);
            (*d.Device)->Flags &= ~DO_DEVICE_INITIALIZING;
            ASSERT_EQ(IoRegisterDeviceInterface(*d.Device, &GUID_DEVINTERFACE_VOLUME, nullptr, d.Link), STATUS_SUCCESS);
        }
        ASSERT_EQ(IoSetDeviceInterfaceState(&arriving_.FirstLink, TRUE), STATUS_SUCCESS);
        sim::WaitForIdle(); // the mount manager has been told of the first and looked at it
    }

    void TearDown() override {
        for (PUNICODE_STRING link : {&arriving_.FirstLink, &arriving_.SecondLink}) {
            if (!link->Buffer) continue;
            IoSetDeviceInterfaceState(link, FALSE);
            RtlFreeUnicodeString(link);
        }
        for (PDEVICE_OBJECT device : {arriving_.First, arriving_.Second})
            if (device) IoDeleteDevice(device);
        g_Volumes = nullptr;
        VolumeTest::TearDown();
    }

    ArrivingVolume arriving_;
};

// The walk counts the interfaces, then opens each: one that arrives meanwhile does not fit what was counted,
// and the walk runs again with room for it instead of answering an overflow.
TEST_F(VolumeInterfaceWalk, AVolumeArrivingDuringTheWalkIsIncluded) {
    arriving_.Armed = true;
    PDEVICE_OBJECT* devices = nullptr;
    ULONG count = 0;
    ASSERT_EQ(WaitForVolumeInterfaces(&devices, &count), STATUS_SUCCESS);
    EXPECT_FALSE(arriving_.Armed) << "the walk opened the first volume";
    std::vector<PDEVICE_OBJECT> found(devices, devices + count);
    EXPECT_NE(std::find(found.begin(), found.end(), arriving_.First), found.end());
    EXPECT_NE(std::find(found.begin(), found.end(), arriving_.Second), found.end());
    ReleaseVolumeDevices(&devices, count);
}

} // namespace
