// The disk-mode queries: the walk over the present volume interfaces, with a volume arriving while it runs;
// a disk's layout and a partition volume's mount-manager name, from a disk of the machine's storage stack.
#include "CheckerTools.h"
#include "FileContents.h"
#include "ScsiDisk.h"
#include "VolumeTestSupport.h"

#include "DeviceIoctl.h"
#include "DiskQueries.h"
#include "MountManagerRequests.h"
#include "ObjectNames.h"
#include "PartitionLetters.h"
#include "TaggedReference.h"

#include <ntddstor.h>
#include <sim/Storage.h>

#include <algorithm>
#include <atomic>
#include <mutex>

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

// A filter on top of a disk's stack that answers the layout request itself, while it is told to, for output
// lengths below PassFrom: Status, and a copy of a header counting Count entries when Information is not 0.
// It notes the output length of every layout request.
struct LayoutFilter {
    PDEVICE_OBJECT Device = nullptr, Lower = nullptr;
    bool Armed = false;
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
    ULONG Count = 0;
    ULONG PassFrom = ~0u;
    std::mutex Lock;
    std::vector<ULONG> Asked;
};
LayoutFilter* g_Filter;

NTSTATUS FilterDispatch(PDEVICE_OBJECT, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_DISK_GET_DRIVE_LAYOUT_EX) {
        ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
        std::lock_guard<std::mutex> guard(g_Filter->Lock);
        g_Filter->Asked.push_back(length);
        if (g_Filter->Armed && length < g_Filter->PassFrom) {
            if (g_Filter->Information) {
                DRIVE_LAYOUT_INFORMATION_EX header{};
                header.PartitionStyle = PARTITION_STYLE_GPT;
                header.PartitionCount = g_Filter->Count;
                std::memcpy(Irp->AssociatedIrp.SystemBuffer, &header, g_Filter->Information);
            }
            NTSTATUS status = g_Filter->Status;
            Irp->IoStatus.Status = status;
            Irp->IoStatus.Information = g_Filter->Information;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            return status;
        }
    }
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(g_Filter->Lower, Irp);
}

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID Context) {
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A PnP request to the top of the disk's stack, as the PnP manager sends it.
NTSTATUS SendPnp(PDEVICE_OBJECT Pdo, UCHAR Minor) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(Pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = Minor;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

// A 16 MiB disk with six GPT partitions of 1 MiB (sfdisk's table), under the disk class driver and the
// partition manager, whose layout (48 + 6 x 144 bytes) does not fit the first 768-byte buffer; the filter
// on top.
class PlatformDisk : public VolumeTest {
protected:
    static constexpr ULONG kPartitions = 6;

    void SetUp() override {
        VolumeTest::SetUp();
        RequireCheckers();
        std::string image = folder_.File("gpt.img");
        std::string script = "label: gpt\n";
        for (ULONG i = 0; i < kPartitions; i++) script += "start=" + std::to_string(2048 + i * 2048) + ",size=2048\n";
        CommandResult made = RunCommand("truncate -s 16M " + Quote(image) + " && printf '" + script +
                                        "' | sfdisk -q --no-reread --no-tell-kernel " + Quote(image));
        ASSERT_EQ(made.ExitCode, 0) << made.Output;
        std::vector<UCHAR> content = FileContents<std::vector<UCHAR>>(image);
        ASSERT_EQ(content.size(), 16 * MiB);

        ASSERT_EQ(Machine().LoadDriver(VOLUME_TEST_DRIVER, u"ScsiPort"), STATUS_SUCCESS);
        ASSERT_EQ(disk_.Create(Machine().Driver(u"ScsiPort"), content.size()), STATUS_SUCCESS);
        disk_.Write(0, content.data(), content.size());
        PDRIVER_OBJECT diskClass = sim::DiskClassDriver();
        ASSERT_EQ(diskClass->DriverExtension->AddDevice(diskClass, disk_.Device()), STATUS_SUCCESS);
        ASSERT_EQ(SendPnp(disk_.Device(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
        fdo_ = disk_.Device()->AttachedDevice;
        ASSERT_NE(fdo_, nullptr);

        ASSERT_EQ(Machine().LoadDriver(VOLUME_TEST_DRIVER, u"LayoutFilter"), STATUS_SUCCESS);
        PDRIVER_OBJECT filterDriver = Machine().Driver(u"LayoutFilter");
        for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++)
            filterDriver->MajorFunction[major] = FilterDispatch;
        ASSERT_EQ(IoCreateDevice(filterDriver, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &filter_.Device),
                  STATUS_SUCCESS);
        filter_.Lower = IoAttachDeviceToDeviceStack(filter_.Device, fdo_);
        ASSERT_EQ(filter_.Lower, fdo_);
        filter_.Device->Flags &= ~DO_DEVICE_INITIALIZING;
        g_Filter = &filter_;
        sim::WaitForIdle(); // the partition volumes have arrived and the mount manager has looked at them
    }

    void TearDown() override {
        for (PDEVICE_OBJECT device : partitions_) DereferenceObjectTagged(device);
        if (filter_.Device) {
            if (filter_.Lower) IoDetachDevice(filter_.Lower);
            IoDeleteDevice(filter_.Device);
        }
        if (fdo_) SendPnp(disk_.Device(), IRP_MN_REMOVE_DEVICE);
        disk_.Delete();
        sim::WaitForIdle();
        g_Filter = nullptr;
        VolumeTest::TearDown();
    }

    // A partition volume of the disk, by its number.
    PDEVICE_OBJECT Partition(ULONG Number) {
        STORAGE_DEVICE_NUMBER disk{};
        EXPECT_EQ(GetStorageDeviceNumber(fdo_, &disk), STATUS_SUCCESS);
        std::string text =
            "\\Device\\Harddisk" + std::to_string(disk.DeviceNumber) + "\\Partition" + std::to_string(Number);
        std::u16string wide(text.begin(), text.end());
        UNICODE_STRING name{(USHORT)(wide.size() * 2), (USHORT)(wide.size() * 2), wide.data()};
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(GetDeviceObjectByName(&name, &device), STATUS_SUCCESS);
        if (device) partitions_.push_back(device);
        return device;
    }

    TemporaryFolder folder_;
    ScsiDisk disk_;
    PDEVICE_OBJECT fdo_ = nullptr;
    LayoutFilter filter_;
    std::vector<PDEVICE_OBJECT> partitions_;
};

// The buffer doubles from 768 bytes on the answers that say it is too small, and the first successful
// answer is the layout. An overflow answer without its header, and a layout counting more entries than its
// copy holds, are device errors; a disk too small at 768 KiB ends the doubling with an error of its own.
TEST_F(PlatformDisk, LayoutGrowsOnTooSmallAnswersUpToItsCap) {
    std::vector<ULONG> doublings;
    for (ULONG length = 768; length <= (768u << 10); length *= 2) doublings.push_back(length);
    struct Case {
        const char* Name;
        bool Armed;
        NTSTATUS Status;
        ULONG_PTR Information;
        ULONG Count;
        ULONG PassFrom;
        NTSTATUS Expected;
        std::vector<ULONG> Asked;
    };
    const Case cases[] = {
        {"the disk's own answers", false, 0, 0, 0, 0, STATUS_SUCCESS, {768, 1536}},
        {"overflow with the header up to 4 KiB",
         true,
         STATUS_BUFFER_OVERFLOW,
         48,
         100,
         4096,
         STATUS_SUCCESS,
         {768, 1536, 3072, 6144}},
        {"overflow without the header", true, STATUS_BUFFER_OVERFLOW, 0, 0, ~0u, STATUS_IO_DEVICE_ERROR, {768}},
        {"too small at every size", true, STATUS_BUFFER_TOO_SMALL, 0, 0, ~0u, STATUS_BUFFER_TOO_SMALL, doublings},
        {"success counting more than the copy", true, STATUS_SUCCESS, 48, 6, ~0u, STATUS_IO_DEVICE_ERROR, {768}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        {
            std::lock_guard<std::mutex> guard(filter_.Lock);
            filter_.Armed = c.Armed;
            filter_.Status = c.Status;
            filter_.Information = c.Information;
            filter_.Count = c.Count;
            filter_.PassFrom = c.PassFrom;
            filter_.Asked.clear();
        }
        PDRIVE_LAYOUT_INFORMATION_EX layout = nullptr;
        EXPECT_EQ(GetDriveLayoutEx(fdo_, &layout), c.Expected);
        {
            std::lock_guard<std::mutex> guard(filter_.Lock);
            EXPECT_EQ(filter_.Asked, c.Asked);
        }
        if (c.Expected != STATUS_SUCCESS) {
            EXPECT_EQ(layout, nullptr);
            continue;
        }
        ASSERT_NE(layout, nullptr);
        EXPECT_EQ(layout->PartitionStyle, (ULONG)PARTITION_STYLE_GPT);
        ASSERT_EQ(layout->PartitionCount, kPartitions);
        for (ULONG i = 0; i < kPartitions; i++) {
            EXPECT_EQ(layout->PartitionEntry[i].StartingOffset.QuadPart, (LONGLONG)(i + 1) * (int)MiB) << i;
            EXPECT_EQ(layout->PartitionEntry[i].PartitionLength.QuadPart, (LONGLONG)MiB) << i;
        }
        PoolFreeRoutine(reinterpret_cast<PVOID*>(&layout));
    }
}

// A device without mount points, or a name the mount manager does not know, has no mount-manager name; a
// partition volume given a letter has the letter's link.
TEST_F(PlatformDisk, MountNameOfAPartitionWithAndWithoutALetter) {
    PDEVICE_OBJECT partition = Partition(1);
    ASSERT_NE(partition, nullptr);
    OwnedUnicodeString* device = nullptr;
    ASSERT_EQ(QueryObjectName(partition, &device), STATUS_SUCCESS);
    auto mountName = [](PCUNICODE_STRING name, NTSTATUS* status) {
        OwnedUnicodeString* link = nullptr;
        *status = QueryVolumeMountName(name, &link);
        std::u16string text = link ? std::u16string(link->String.Buffer, link->String.Length / 2) : u"(none)";
        FreeOwnedString(&link);
        return text;
    };
    NTSTATUS status;
    EXPECT_EQ(mountName(&device->String, &status), u"(none)");
    EXPECT_EQ(status, STATUS_SUCCESS);
    UNICODE_STRING unknown = RTL_CONSTANT_STRING(u"\\Device\\NoSuchVolume");
    EXPECT_EQ(mountName(&unknown, &status), u"(none)");
    EXPECT_EQ(status, STATUS_SUCCESS);

    ASSERT_EQ(AssignPartitionLetter(partition, L'R'), STATUS_SUCCESS);
    EXPECT_EQ(mountName(&device->String, &status), u"\\DosDevices\\R:");
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(StripDeviceLetter(partition), STATUS_SUCCESS);
    EXPECT_EQ(mountName(&device->String, &status), u"(none)");
    EXPECT_EQ(status, STATUS_SUCCESS);
    FreeOwnedString(&device);
}

} // namespace
