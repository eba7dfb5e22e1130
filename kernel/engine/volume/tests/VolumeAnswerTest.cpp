// The device-control answers of a volume device: the whole table over (code, input length, output
// length), then the same path through the volume's queue and worker from a user-mode caller.
#include "VolumeTestSupport.h"

#include "VolumeDiskIoctl.h"

#include <mountdev.h>
#include <ntdddisk.h>
#include <ntddstor.h>
#include <ntddvol.h>

#include <cstring>

namespace {

// The twelve cylinders come from the geometry answer: 104,857,600 / 512 gives 204,800 sectors, and
// 204,800 / (255 heads × 63 sectors) = 12.74, which truncates to 12.
constexpr ULONGLONG kLength = 100 * MiB; // 104,857,600 bytes, 12 cylinders
// 14 UTF-16 characters, so the suggested link name is 28 bytes. The full link answer is then 28 +
// 4 = 32 bytes.
const std::u16string kMountName = u"\\DosDevices\\R:";

// Expected output bytes: zeros with little-endian values put at offsets.
struct Put {
    ULONG Offset;
    ULONGLONG Value;
    // Only the low Width bytes of Value are written, lowest first. For example, {8, 512, 8} puts
    // 0x00 at byte 8, 0x02 at byte 9 and zeros in bytes 10 to 15.
    ULONG Width;
};
struct Case {
    const char* Name;
    ULONG Code;
    ULONG InLength;
    ULONG OutLength;
    ULONG PropertyId; // put at input offset 0 when InLength allows
    NTSTATUS Status;
    // Either a byte count or one of the two tags below, which the test replaces before it
    // compares.
    ULONG_PTR Information;
    std::vector<Put> Bytes; // within Information; every other reported byte is 0
};

constexpr ULONG kNameTag = 0xFFFFFFFF; // Information and bytes depending on the device name are filled in
constexpr ULONG kLinkTag = 0xFFFFFFFE; // ... and on the mount name

// nameBytes and linkBytes are UTF-16 byte lengths without a terminator, so the name cases follow
// whatever device name the volume was given.
std::vector<Case> AnswerCases(ULONG nameBytes, ULONG linkBytes) {
    // DISK_GEOMETRY in 24 bytes: cylinders, media type, tracks per cylinder, sectors per track and
    // bytes per sector. The media-type cases report one such entry even when the caller's buffer
    // is 40 bytes.
    const std::vector<Put> geometry{{0, 12, 8}, {8, FixedMedia, 4}, {12, 255, 4}, {16, 63, 4}, {20, 512, 4}};
    const std::vector<Put> partitionEx{{8, 512, 8}, {16, kLength, 8}, {24, 0xFFFFFFFF, 4}, {34, 1, 1}};
    // PARTITION_INFORMATION in 32 bytes: start 512, the whole length, hidden sectors 0, partition
    // number all ones, and recognized at byte 26.
    const std::vector<Put> partition{{0, 512, 8}, {8, kLength, 8}, {20, 0xFFFFFFFF, 4}, {26, 1, 1}};
    // A count of 1 and a zero signature, then one 32-byte partition entry at offset 8. Here its
    // partition number at byte 28 stays 0, unlike the single-partition answer.
    const std::vector<Put> layout{{0, 1, 4}, {8, 512, 8}, {16, kLength, 8}, {34, 1, 1}};
    // One extent, on disk number all ones, starting at offset 0 and covering the whole length.
    const std::vector<Put> extents{{0, 1, 4}, {8, 0xFFFFFFFF, 4}, {24, kLength, 8}};
    // A 16-bit length of 64, then the 64 bytes 0x40 to 0x7F that SetUp stores in the volume.
    std::vector<Put> uniqueId{{0, 64, 2}};
    for (ULONG i = 0; i < 64; i++) uniqueId.push_back({2 + i, (ULONGLONG)(0x40 + i), 1});
    // Short buffers report no bytes, except the overflow cases. Those report only their fixed
    // header, so a caller can read the size it needs. The routine wants 67 bytes for the unique
    // id; with 66 only the length word comes back.
    std::vector<Case> cases = {
        {"geometry", IOCTL_DISK_GET_DRIVE_GEOMETRY, 0, 24, 0, STATUS_SUCCESS, 24, geometry},
        {"geometry short", IOCTL_DISK_GET_DRIVE_GEOMETRY, 0, 23, 0, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"disk media types", IOCTL_DISK_GET_MEDIA_TYPES, 0, 40, 0, STATUS_SUCCESS, 24, geometry},
        {"storage media types", IOCTL_STORAGE_GET_MEDIA_TYPES, 0, 24, 0, STATUS_SUCCESS, 24, geometry},
        {"verify", IOCTL_DISK_VERIFY, 16, 64, 0, STATUS_SUCCESS, 0, {}},
        {"verify short", IOCTL_DISK_VERIFY, 15, 0, 0, STATUS_INVALID_PARAMETER, 0, {}},
        {"is writable", IOCTL_DISK_IS_WRITABLE, 0, 0, 0, STATUS_SUCCESS, 0, {}},
        {"partition ex", IOCTL_DISK_GET_PARTITION_INFO_EX, 0, 144, 0, STATUS_SUCCESS, 144, partitionEx},
        {"partition ex short", IOCTL_DISK_GET_PARTITION_INFO_EX, 0, 100, 0, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"partition", IOCTL_DISK_GET_PARTITION_INFO, 0, 32, 0, STATUS_SUCCESS, 32, partition},
        {"partition short", IOCTL_DISK_GET_PARTITION_INFO, 0, 31, 0, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"layout", IOCTL_DISK_GET_DRIVE_LAYOUT, 0, 40, 0, STATUS_SUCCESS, 40, layout},
        {"layout short", IOCTL_DISK_GET_DRIVE_LAYOUT, 0, 39, 0, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"set partition", IOCTL_DISK_SET_PARTITION_INFO, 1, 0, 0, STATUS_SUCCESS, 0, {}},
        {"set partition empty", IOCTL_DISK_SET_PARTITION_INFO, 0, 0, 0, STATUS_INVALID_PARAMETER, 0, {}},
        {"length", IOCTL_DISK_GET_LENGTH_INFO, 0, 8, 0, STATUS_SUCCESS, 8, {{0, kLength, 8}}},
        {"length short", IOCTL_DISK_GET_LENGTH_INFO, 0, 7, 0, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"disk check verify", IOCTL_DISK_CHECK_VERIFY, 0, 4, 0, STATUS_SUCCESS, 4, {}},
        {"disk check verify no count", IOCTL_DISK_CHECK_VERIFY, 0, 3, 0, STATUS_SUCCESS, 0, {}},
        {"storage check verify", IOCTL_STORAGE_CHECK_VERIFY, 0, 4, 0, STATUS_SUCCESS, 4, {}},
        {"storage check verify2", IOCTL_STORAGE_CHECK_VERIFY2, 0, 0, 0, STATUS_SUCCESS, 0, {}},
        {"disk media removal", IOCTL_DISK_MEDIA_REMOVAL, 1, 0, 0, STATUS_SUCCESS, 0, {}},
        {"storage media removal", IOCTL_STORAGE_MEDIA_REMOVAL, 1, 0, 0, STATUS_SUCCESS, 0, {}},
        {"seek penalty", IOCTL_STORAGE_QUERY_PROPERTY, 12, 12, 7, STATUS_SUCCESS, 12, {{0, 12, 4}, {4, 12, 4}}},
        {"seek penalty short", IOCTL_STORAGE_QUERY_PROPERTY, 12, 11, 7, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"provisioning", IOCTL_STORAGE_QUERY_PROPERTY, 12, 40, 11, STATUS_SUCCESS, 40, {{0, 40, 4}, {4, 40, 4}}},
        {"provisioning short", IOCTL_STORAGE_QUERY_PROPERTY, 12, 39, 11, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"attributes",
         IOCTL_STORAGE_QUERY_PROPERTY,
         12,
         16,
         55,
         STATUS_SUCCESS,
         16,
         {{0, 16, 4}, {4, 16, 4}, {8, 2, 8}}},
        {"attributes short", IOCTL_STORAGE_QUERY_PROPERTY, 12, 15, 55, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"device property", IOCTL_STORAGE_QUERY_PROPERTY, 12, 64, 0, STATUS_NOT_IMPLEMENTED, 0, {}},
        {"property id past the known ones", IOCTL_STORAGE_QUERY_PROPERTY, 12, 64, 64, STATUS_NOT_IMPLEMENTED, 0, {}},
        {"property id all ones", IOCTL_STORAGE_QUERY_PROPERTY, 12, 64, 0xFFFFFFFF, STATUS_NOT_IMPLEMENTED, 0, {}},
        {"property query short", IOCTL_STORAGE_QUERY_PROPERTY, 11, 64, 7, STATUS_INVALID_PARAMETER, 0, {}},
        {"unique id", IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, 0, 67, 0, STATUS_SUCCESS, 67, uniqueId},
        {"unique id 66", IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, 0, 66, 0, STATUS_BUFFER_OVERFLOW, 2, {{0, 64, 2}}},
        {"unique id 10", IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, 0, 10, 0, STATUS_BUFFER_OVERFLOW, 2, {{0, 64, 2}}},
        {"unique id 2", IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, 0, 2, 0, STATUS_BUFFER_OVERFLOW, 2, {{0, 64, 2}}},
        {"unique id 1", IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, 0, 1, 0, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"device name",
         IOCTL_MOUNTDEV_QUERY_DEVICE_NAME,
         0,
         nameBytes + 2,
         0,
         STATUS_SUCCESS,
         kNameTag,
         {{0, nameBytes, 2}}},
        {"device name short",
         IOCTL_MOUNTDEV_QUERY_DEVICE_NAME,
         0,
         nameBytes + 1,
         0,
         STATUS_BUFFER_OVERFLOW,
         2,
         {{0, nameBytes, 2}}},
        {"device name 1", IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, 0, 1, 0, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"link name",
         IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME,
         0,
         linkBytes + 4,
         0,
         STATUS_SUCCESS,
         kLinkTag,
         {{2, linkBytes, 2}}},
        {"link name short",
         IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME,
         0,
         linkBytes + 3,
         0,
         STATUS_BUFFER_OVERFLOW,
         4,
         {{2, linkBytes, 2}}},
        {"link name 3", IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, 0, 3, 0, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"stable guid", IOCTL_MOUNTDEV_QUERY_STABLE_GUID, 0, 16, 0, STATUS_NOT_SUPPORTED, 0, {}},
        {"link created", IOCTL_MOUNTDEV_LINK_CREATED, 8, 0, 0, STATUS_SUCCESS, 0, {}},
        {"link deleted", IOCTL_MOUNTDEV_LINK_DELETED, 8, 0, 0, STATUS_SUCCESS, 0, {}},
        {"extents", IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, 0, 32, 0, STATUS_SUCCESS, 32, extents},
        {"extents short", IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, 0, 31, 0, STATUS_INVALID_PARAMETER, 0, {}},
        {"gpt attributes", IOCTL_VOLUME_GET_GPT_ATTRIBUTES, 0, 8, 0, STATUS_SUCCESS, 8, {}},
        {"gpt attributes short", IOCTL_VOLUME_GET_GPT_ATTRIBUTES, 0, 7, 0, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"volume online", IOCTL_VOLUME_ONLINE, 0, 0, 0, STATUS_SUCCESS, 0, {}},
        {"unknown", 0x2D0C04, 0, 64, 0, STATUS_INVALID_DEVICE_REQUEST, 0, {}},
        {"volume offline", IOCTL_VOLUME_OFFLINE, 0, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0, {}},
    };
    return cases;
}

// Each test gets a new 100 MiB RAM volume carrying the unique id bytes and the mount name that the
// answer table expects.
class VolumeAnswers : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        // For all users: the user-mode callers' test opens it as an ordinary user, not its creator.
        volume = CreateRamVolume(kLength, MEMV_MOUNT_ALL_USERS);
        // A fatal failure in SetUp skips the test body, so the tests use volume without checking
        // it again.
        ASSERT_NE(volume, nullptr);
        for (ULONG i = 0; i < 64; i++) volume->UniqueId[i] = (UCHAR)(0x40 + i);
        // Length and MaximumLength count bytes without a terminator. The buffer points into
        // kMountName, and volume->MountName is filled from it by DuplicateUnicodeString.
        UNICODE_STRING mount{(USHORT)(kMountName.size() * 2), (USHORT)(kMountName.size() * 2),
                             const_cast<PWCHAR>(kMountName.c_str())};
        ASSERT_EQ(DuplicateUnicodeString(&volume->MountName, &mount), STATUS_SUCCESS);
    }

    // Calls the answer routine over a system buffer of the larger length, filled with 0xCC first.
    NTSTATUS Ask(ULONG code, ULONG in, ULONG out, ULONG propertyId, KPROCESSOR_MODE mode, std::vector<UCHAR>& buffer,
                 IO_STATUS_BLOCK& iosb) {
        // There is at least one byte, so buffer.data() is usable even when both lengths are 0. Any
        // byte inside the reported range that the routine leaves untouched still reads 0xCC and
        // fails the comparison.
        buffer.assign(std::max<ULONG>(std::max(in, out), 1), 0xCC);
        // The first 12 input bytes form a STORAGE_PROPERTY_QUERY. The property id goes at offset
        // 0, and the query type at offset 4 is zeroed, which makes it a standard query. This is
        // why 11 input bytes are rejected.
        if (in >= 4) std::memcpy(buffer.data(), &propertyId, 4);
        if (in >= 8) std::memset(buffer.data() + 4, 0, 4);
        iosb = {};
        // STATUS_PENDING marks a status the routine never set, since no case expects it.
        iosb.Status = STATUS_PENDING;
        // The return value only says whether the routine could handle the call at all. The answer
        // itself is in iosb.
        return HandleVolumeDiskIoctl(volume, code, mode, buffer.data(), in, out, &iosb);
    }

    VolumeObject* volume = nullptr;
};

TEST_F(VolumeAnswers, EveryCodeAnswersByItsLengths) {
    const ULONG nameBytes = volume->DeviceName->String.Length;
    const ULONG linkBytes = (ULONG)kMountName.size() * 2;
    // c is copied, so the tag replacement below leaves the table unchanged.
    for (Case c : AnswerCases(nameBytes, linkBytes)) {
        SCOPED_TRACE(c.Name);
        if (c.Information == kNameTag) c.Information = nameBytes + 2;
        // With the 28-byte mount name, the full link answer becomes 32 bytes.
        if (c.Information == kLinkTag) c.Information = linkBytes + 4;
        std::vector<UCHAR> buffer;
        IO_STATUS_BLOCK iosb;
        ASSERT_EQ(Ask(c.Code, c.InLength, c.OutLength, c.PropertyId, KernelMode, buffer, iosb), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Status, c.Status);
        EXPECT_EQ(iosb.Information, c.Information);
        // This fatal check ends the test. That keeps the slice at the end of the loop inside the
        // buffer, which is max(in, out) bytes long.
        ASSERT_LE(iosb.Information, c.OutLength) << "never more than the caller's buffer";
        std::vector<UCHAR> expected(iosb.Information, 0);
        for (const Put& put : c.Bytes) {
            // Puts that fall past the reported length are dropped. For a short answer this leaves
            // only its header bytes.
            for (ULONG i = 0; i < put.Width && put.Offset + i < expected.size(); i++)
                expected[put.Offset + i] = (UCHAR)(put.Value >> (8 * i));
        }
        // The name text follows its 2-byte length, but only in the full answer. The short answer
        // reports the length word alone.
        if (c.Information == nameBytes + 2 && c.Code == IOCTL_MOUNTDEV_QUERY_DEVICE_NAME) {
            std::memcpy(expected.data() + 2, volume->DeviceName->String.Buffer, nameBytes);
        }
        // The link answer has a zero flag word at 0, the length at 2 and the name from 4.
        if (c.Information == linkBytes + 4 && c.Code == IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME) {
            std::memcpy(expected.data() + 4, kMountName.data(), linkBytes);
        }
        // Only the reported prefix is compared. Bytes beyond it may hold anything.
        EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + iosb.Information), expected);
    }
}

TEST_F(VolumeAnswers, StateAnswers) {
    std::vector<UCHAR> buffer;
    IO_STATUS_BLOCK iosb;
    // Only kernel callers change the verify flag.
    ASSERT_EQ(Ask(IOCTL_DISK_INTERNAL_SET_VERIFY, 0, 0, 0, UserMode, buffer, iosb), STATUS_SUCCESS);
    // A refused request still returns success from the routine. The refusal is only in the status
    // block.
    EXPECT_EQ(iosb.Status, STATUS_PRIVILEGE_NOT_HELD);
    EXPECT_FALSE(volume->Device->Flags & DO_VERIFY_VOLUME);
    ASSERT_EQ(Ask(IOCTL_DISK_INTERNAL_SET_VERIFY, 0, 0, 0, KernelMode, buffer, iosb), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_TRUE(volume->Device->Flags & DO_VERIFY_VOLUME);
    ASSERT_EQ(Ask(IOCTL_DISK_INTERNAL_CLEAR_VERIFY, 0, 0, 0, UserMode, buffer, iosb), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Status, STATUS_PRIVILEGE_NOT_HELD);
    EXPECT_TRUE(volume->Device->Flags & DO_VERIFY_VOLUME);
    ASSERT_EQ(Ask(IOCTL_DISK_INTERNAL_CLEAR_VERIFY, 0, 0, 0, KernelMode, buffer, iosb), STATUS_SUCCESS);
    EXPECT_FALSE(volume->Device->Flags & DO_VERIFY_VOLUME);

    // Eject only asks: the volume stays online and in the table.
    for (ULONG code : {IOCTL_DISK_EJECT_MEDIA, IOCTL_STORAGE_EJECT_MEDIA}) {
        // The flag is cleared on each round, so each of the two codes must set it by itself.
        ClearVolumeFlags(volume, VOLUME_FLAG_EJECT_REQUESTED);
        ASSERT_EQ(Ask(code, 0, 0, 0, UserMode, buffer, iosb), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 0u);
        EXPECT_TRUE(VolumeHasFlags(volume, VOLUME_FLAG_EJECT_REQUESTED | VOLUME_FLAG_ONLINE));
        EXPECT_TRUE(InTable(volume));
    }

    // Without a suggested name the mount manager gets "not found".
    FreeOwnedString(&volume->MountName);
    // The 256-byte buffer is ample, so the failure can only come from the missing name.
    ASSERT_EQ(Ask(IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, 0, 256, 0, KernelMode, buffer, iosb), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(iosb.Information, 0u);

    // Missing pieces are the routine's own failure, for the worker to turn into a device error.
    EXPECT_EQ(HandleVolumeDiskIoctl(nullptr, IOCTL_DISK_GET_LENGTH_INFO, KernelMode, buffer.data(), 0, 8, &iosb),
              STATUS_INVALID_PARAMETER);
    // With no status block to write to, the failure can only be returned.
    EXPECT_EQ(HandleVolumeDiskIoctl(volume, IOCTL_DISK_GET_LENGTH_INFO, KernelMode, buffer.data(), 0, 8, nullptr),
              STATUS_INVALID_PARAMETER);
}

TEST_F(VolumeAnswers, ReadOnlyVolumeIsNotWritable) {
    // 8 MiB gives 16,384 sectors, which is less than two cylinders of 16,065 sectors.
    VolumeObject* readOnly = CreateRamVolume(8 * MiB, MEMV_MOUNT_READ_ONLY | MEMV_MOUNT_REMOVABLE);
    ASSERT_NE(readOnly, nullptr);
    EXPECT_TRUE(readOnly->Device->Characteristics & FILE_READ_ONLY_DEVICE);
    EXPECT_TRUE(readOnly->Device->Characteristics & FILE_REMOVABLE_MEDIA);
    IO_STATUS_BLOCK iosb{};
    UCHAR buffer[24];
    // A null buffer is accepted because both lengths are 0.
    ASSERT_EQ(HandleVolumeDiskIoctl(readOnly, IOCTL_DISK_IS_WRITABLE, UserMode, nullptr, 0, 0, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Status, STATUS_MEDIA_WRITE_PROTECTED);
    ASSERT_EQ(HandleVolumeDiskIoctl(readOnly, IOCTL_DISK_GET_DRIVE_GEOMETRY, UserMode, buffer, 0, 24, &iosb),
              STATUS_SUCCESS);
    DISK_GEOMETRY geometry;
    // The answer is copied out to read it as a DISK_GEOMETRY rather than through the byte array.
    std::memcpy(&geometry, buffer, sizeof geometry);
    // Removable-media volumes report RemovableMedia where others report FixedMedia.
    EXPECT_EQ(geometry.MediaType, RemovableMedia);
    EXPECT_EQ(geometry.Cylinders.QuadPart, 1) << "16384 sectors / 16065";
}

// The same answers reach a user-mode caller through the queue and the worker; the I/O manager copies back
// exactly the reported bytes.
TEST_F(VolumeAnswers, UserCallersGetTheirAnswersThroughTheWorker) {
    SetVolumeFlags(volume, VOLUME_FLAG_LINKED); // a global letter: any user may open it
    // The lambda below runs as this simulated user process, so every request reaches the volume
    // from user mode.
    sim::UserProcess app("app.exe");
    std::u16string name = DeviceName(volume);
    app.Run([&] {
        HANDLE handle;
        ASSERT_EQ(OpenDevice(name, GENERIC_READ, &handle), STATUS_SUCCESS);
        ULONGLONG length = 0;
        ULONG_PTR count = 0;
        // The 8-byte answer lands straight in length, and count receives what the status block
        // reported.
        EXPECT_EQ(DeviceControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, 8, &count), STATUS_SUCCESS);
        EXPECT_EQ(length, kLength);
        EXPECT_EQ(count, 8u);
        // A verify request's length is not a byte count: nothing comes back.
        VERIFY_INFORMATION verify{};
        // One megabyte is far more than the 4,096-byte output buffer. If the worker treated it as
        // a count, bytes would come back.
        verify.Length = 0x100000;
        std::vector<UCHAR> out(4096, 0xAB);
        EXPECT_EQ(
            DeviceControl(handle, IOCTL_DISK_VERIFY, &verify, sizeof verify, out.data(), (ULONG)out.size(), &count),
            STATUS_SUCCESS);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(std::count(out.begin(), out.end(), 0xAB), (long)out.size());
        // This overload takes no count, so only the status is checked.
        EXPECT_EQ(DeviceControl(handle, IOCTL_DISK_INTERNAL_SET_VERIFY, nullptr, 0, nullptr, 0),
                  STATUS_PRIVILEGE_NOT_HELD);
        // A code the routine does not know is refused as an invalid request.
        EXPECT_EQ(DeviceControl(handle, 0x70FFC, nullptr, 0, nullptr, 0), STATUS_INVALID_DEVICE_REQUEST);
        // Closing the handle is what brings OpenCount back to 0, which is checked below.
        NtClose(handle);
    });
    // The refused user-mode set-verify left the verify flag as it was.
    EXPECT_FALSE(volume->Device->Flags & DO_VERIFY_VOLUME);
    EXPECT_EQ(volume->OpenCount, 0);
}

} // namespace
