// The letter of a hard disk given back after someone else deleted its link: the mount manager's notice of a
// link change reaching a removable disk makes the bus tell the engine, which gives the disk's partitions
// their letters again. A fixed disk, and a disk whose letter the engine itself removed, get nothing back.
#include "DiskModeMachine.h"

#include <mountdev.h>
#include <mountmgr.h>

#include <vector>

namespace disktest {
namespace {

// A request of the kernel's own, as the mount manager sends its notices: to the top of the device's stack.
NTSTATUS SendFromKernel(const std::u16string& deviceName, ULONG code, const std::vector<uint8_t>& input) {
    UNICODE_STRING name{(USHORT)(deviceName.size() * 2), (USHORT)(deviceName.size() * 2),
                        const_cast<PWSTR>(deviceName.data())};
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device);
    if (!NT_SUCCESS(status)) return status;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, const_cast<uint8_t*>(input.data()), (ULONG)input.size(),
                                             nullptr, 0, FALSE, &done, &iosb);
    status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp) {
        status = IoCallDriver(device, irp);
        if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    ObDereferenceObject(file);
    return status;
}

// The link's name as a MOUNTDEV_NAME, the input of a link notice.
std::vector<uint8_t> MountDevName(const std::u16string& link) {
    std::vector<uint8_t> input(sizeof(USHORT) + link.size() * 2);
    USHORT length = (USHORT)(link.size() * 2);
    std::memcpy(input.data(), &length, sizeof(length));
    std::memcpy(input.data() + sizeof(length), link.data(), length);
    return input;
}

// IOCTL_MOUNTMGR_DELETE_POINTS of the letter's link, sent by an administrator's program.
void DeleteThroughMountManager(char16_t letter) {
    sim::UserIdentity admin{"admin"};
    admin.Administrator = true;
    sim::UserProcess program("mountvol.exe", admin);
    program.Run([&] {
        HANDLE manager = nullptr;
        ASSERT_EQ(engineclient::OpenDevice(u"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE, &manager),
                  STATUS_SUCCESS);
        std::u16string link = std::u16string(u"\\DosDevices\\") + letter + u":";
        std::vector<uint8_t> input(sizeof(MOUNTMGR_MOUNT_POINT) + link.size() * 2);
        MOUNTMGR_MOUNT_POINT point{};
        point.SymbolicLinkNameOffset = sizeof(point);
        point.SymbolicLinkNameLength = (USHORT)(link.size() * 2);
        std::memcpy(input.data(), &point, sizeof(point));
        std::memcpy(input.data() + sizeof(point), link.data(), link.size() * 2);
        std::vector<uint8_t> reply(4096);
        EXPECT_EQ(engineclient::DeviceControl(manager, IOCTL_MOUNTMGR_DELETE_POINTS, input.data(), (ULONG)input.size(),
                                              reply.data(), (ULONG)reply.size()),
                  STATUS_SUCCESS);
        NtClose(manager);
    });
}

class DiskModeLetters : public DiskModeMachine {};

TEST_F(DiskModeLetters, ALinkNoticeGivesARemovableDiskItsLetterBack) {
    struct Case {
        const char* Name;
        uint32_t ExtraFlags;
        ULONG Notice;
        bool EngineRemovedTheLetter; // the engine's own removal, not the mount manager's
        bool Back;
    };
    const Case cases[] = {
        {"removable, link created", MEMV_MOUNT_REMOVABLE, IOCTL_MOUNTDEV_LINK_CREATED, false, true},
        {"removable, link deleted", MEMV_MOUNT_REMOVABLE, IOCTL_MOUNTDEV_LINK_DELETED, false, true},
        {"fixed", 0, IOCTL_MOUNTDEV_LINK_CREATED, false, false},
        {"removable, letter removed by the engine", MEMV_MOUNT_REMOVABLE, IOCTL_MOUNTDEV_LINK_CREATED, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        engineclient::VolumeRequest request = HardDisk(16 * MiB, FILE_SYSTEM_FAT, "LETTERS");
        request.MountFlags |= c.ExtraFlags;
        MountResult made = CreateDisk(request);
        ASSERT_EQ(made.NtStatus, 0u);
        const uint64_t volume = made.VolumeHandle;
        ASSERT_EQ(GiveLetter(volume, u'R'), STATUS_SUCCESS);
        STORAGE_DEVICE_NUMBER number = NumberOfLetter(u'R');
        ASSERT_EQ(number.PartitionNumber, 1u);
        const std::u16string partition = LinkTarget(u"\\GLOBAL??\\R:");
        ASSERT_FALSE(partition.empty());

        if (c.EngineRemovedTheLetter) {
            AsUser([&](engineclient::EngineClient& engine) {
                EXPECT_EQ(engineclient::RemoveLetters(engine, volume), STATUS_SUCCESS);
            });
        } else {
            DeleteThroughMountManager(u'R');
        }
        ASSERT_EQ(LinkTarget(u"\\GLOBAL??\\R:"), u"");

        // The notice goes to the disk's stack; the disk class driver passes it to the bus's child.
        const std::u16string disk = Wide("\\Device\\Harddisk" + std::to_string(number.DeviceNumber) + "\\DR" +
                                         std::to_string(number.DeviceNumber));
        EXPECT_EQ(SendFromKernel(disk, c.Notice, MountDevName(u"\\DosDevices\\R:")), STATUS_SUCCESS);
        // The engine gives the letters back on a system worker thread.
        sim::WaitForIdle();
        EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\R:"), c.Back ? partition : u"");
        if (c.Back) {
            EXPECT_EQ(NumberOfLetter(u'R').PartitionNumber, 1u);
        }

        AsUser([&](engineclient::EngineClient& engine) {
            EXPECT_EQ(engine.Unmount(volume, true, true), STATUS_SUCCESS);
            if (!c.EngineRemovedTheLetter) {
                EXPECT_EQ(engineclient::RemoveLetters(engine, volume), STATUS_SUCCESS);
            }
        });
        EXPECT_TRUE(WaitForVolumesGone());
        EXPECT_TRUE(BusChildren().empty());
    }
}

} // namespace
} // namespace disktest
