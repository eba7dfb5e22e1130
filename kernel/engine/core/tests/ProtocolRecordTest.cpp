// The protocol's records byte by byte, against vectors typed from the protocol's tables (not produced by
// any encoder), and its code and bit values.
#include "DiskBusInterface.h"
#include "EngineProtocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the record's memory as it lies. The expected vectors therefore check field order, field
// widths, the host's little-endian byte order and any padding, since the comparison includes the
// length.
template <typename T>
Bytes Wire(const T& record) {
    Bytes bytes(sizeof(T));
    std::memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}
// Reverses Wire to read fields back from a typed vector. A vector whose length is not sizeof(T) is
// reported as a test failure.
template <typename T>
T Decode(const Bytes& bytes) {
    T record;
    EXPECT_EQ(bytes.size(), sizeof(T));
    std::memcpy(&record, bytes.data(), sizeof(T));
    return record;
}
// A packed field read into a value (comparisons bind references, which a packed field cannot take).
template <typename T>
T Value(T field) {
    return field;
}
Bytes Zeros(size_t count) { return Bytes(count, 0); }
// Concatenates the parts in the order given, so an expected record can be written field by field.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The handle's little-endian bytes. Every record that carries a VolumeHandle uses them, so the
// handle's offset stands out in each vector.
const Bytes kHandle = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}; // 0x0102030405060708
constexpr uint64_t kHandleValue = 0x0102030405060708ull;

TEST(ProtocolRecords, FixedPartsMatchTheTables) {
    // The layout is the one-byte kind 0x02, the 8-byte size at offset 1 and one byte of Overwrite.
    // FileSystem follows as 03 00 0C 00, with NTFS in the low half and 12 in the high half. Two
    // 2-byte lengths end the record at 18 bytes, with no padding.
    CreateImageRequest image{};
    image.ImageKind = IMAGE_KIND_DISK;
    image.ImageSize = 0x0000000102030405ull;
    image.Overwrite = 1;
    image.FileSystem = FILE_SYSTEM_NTFS | (12u << 16);
    image.LabelLength = 4;
    image.PathLength = 0x1A;
    EXPECT_EQ(Wire(image), (Bytes{0x02, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00, 0x0C, 0x00,
                                  0x04, 0x00, 0x1A, 0x00}));

    MountImageRequest mount{};
    // 0x21 is READ_ONLY together with RAW_IMAGE in a 4-byte field, and PathLength adds 2 bytes,
    // for 6 in all.
    mount.MountFlags = MEMV_MOUNT_READ_ONLY | MEMV_MOUNT_RAW_IMAGE;
    mount.PathLength = 0x10;
    EXPECT_EQ(Wire(mount), (Bytes{0x21, 0x00, 0x00, 0x00, 0x10, 0x00}));

    // The 8-byte size is followed by four 4-byte fields (flags 0x108, node index, file system,
    // format options) and then two 2-byte lengths, for 28 bytes.
    CreateVolumeRequest create{};
    create.VolumeSize = 0x40000000;
    create.MountFlags = MEMV_MOUNT_MEMORY | MEMV_MOUNT_NUMA_NODE_ONLY;
    create.NumaNodeIndex = 1;
    create.FileSystem = FILE_SYSTEM_FAT32;
    create.FormatOptions = FORMAT_OPTION_COMPRESS;
    create.LabelLength = 5;
    create.PathLength = 0;
    EXPECT_EQ(Wire(create),
              (Bytes{0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x01, 0x00,
                     0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}));

    // The status 0xC000009A is laid out as 9A 00 00 C0. The handle sits at offset 4, and
    // ImageStatus 7 fills 4 bytes, for 16 in all.
    MountResult result{};
    result.NtStatus = 0xC000009A;
    result.VolumeHandle = 0x1122334455667788ull;
    result.ImageStatus = IMAGE_STATUS_OPEN_FAILED;
    EXPECT_EQ(Wire(result),
              (Bytes{0x9A, 0x00, 0x00, 0xC0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x07, 0x00, 0x00, 0x00}));

    // Force and Wipe are one byte each after the handle, for 10 bytes.
    UnmountRequest unmount{};
    unmount.VolumeHandle = kHandleValue;
    unmount.Force = 1;
    unmount.Wipe = 0;
    EXPECT_EQ(Wire(unmount), Join({kHandle, {0x01, 0x00}}));

    SaveImageRequest save{};
    save.VolumeHandle = kHandleValue;
    save.SaveFlags = SAVE_FLAG_FLUSH_FILE_SYSTEM | SAVE_FLAG_CHANGED_BLOCKS;
    save.PathLength = 0x20;
    EXPECT_EQ(Wire(save), Join({kHandle, {0x03, 0x00, 0x00, 0x00, 0x20, 0x00}}));

    // Both fields take 8 bytes. The thread handle 0x24 is widened to 64 bits, and the routine
    // address is carried as a plain 64-bit number.
    NotifyRegistration notify{};
    notify.ThreadHandle = 0x24;
    notify.ApcRoutine = 0x00007FF612345678ull;
    EXPECT_EQ(Wire(notify), (Bytes{0x24, 0, 0, 0, 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0xF6, 0x7F, 0x00, 0x00}));

    // SetMask, then ClearMask, each 4 bytes after the handle.
    PropertiesRequest properties{};
    properties.VolumeHandle = kHandleValue;
    properties.SetMask = VOLUME_PROPERTY_SAVE_ON_SHUTDOWN;
    properties.ClearMask = VOLUME_PROPERTY_SAVE_ON_SLEEP;
    EXPECT_EQ(Wire(properties), Join({kHandle, {0x01, 0, 0, 0, 0x02, 0, 0, 0}}));

    AutoflushRequest autoflush{};
    autoflush.VolumeHandle = kHandleValue;
    // 300 is 0x12C, which gives the bytes 2C 01.
    autoflush.AutoflushPeriod = 300;
    autoflush.AutoflushFlags = SAVE_FLAG_CHANGED_BLOCKS;
    EXPECT_EQ(Wire(autoflush), Join({kHandle, {0x2C, 0x01, 0, 0, 0x02, 0, 0, 0}}));

    // Fields are set out of wire order. FormatOptions comes first, the handle sits at offset 4,
    // then FileSystem takes 4 bytes, LabelLength 2 and Partition 4, for 22 bytes.
    FormatRequest format{};
    format.FormatOptions = FORMAT_OPTION_NUMBER_LABELS;
    format.VolumeHandle = kHandleValue;
    format.FileSystem = FILE_SYSTEM_EXFAT;
    format.LabelLength = 3;
    format.Partition = 1;
    EXPECT_EQ(Wire(format), Join({{0x02, 0, 0, 0}, kHandle, {0x04, 0, 0, 0, 0x03, 0x00, 0x01, 0, 0, 0}}));

    // Only the 2-byte length is in the record; the characters follow it.
    CountedString counted{};
    counted.Length = 0x34;
    EXPECT_EQ(Wire(counted), (Bytes{0x34, 0x00}));
}

TEST(ProtocolRecords, RecordsWithLetterArraysAndUnalignedFields) {
    // The offsets are Flags 0, Properties 4, VolumeSize 8, DriveLetter 16, SessionId 18, LogonId
    // 22 and SessionLocal 30. Four unset zero bytes come next, then the count at 35. The letters
    // run from 36 as 52 bytes, which is 26 UTF-16 slots.
    const Bytes info = Join({{0x00, 0x0C, 0x04, 0x00},
                             {0x01, 0, 0, 0},
                             {0x00, 0x00, 0x00, 0x10, 0, 0, 0, 0},
                             {0x52, 0x00},
                             {0x02, 0, 0, 0},
                             {0xE7, 0x03, 0, 0, 0, 0, 0, 0},
                             {0x01},
                             {0, 0, 0, 0},
                             {0x02},
                             {0x53, 0x00, 0x54, 0x00},
                             Zeros(48)});
    VolumeInfoReply reply{};
    // The three flags together give the word 0x00040C00.
    reply.Flags = VOLUME_FLAG_ONLINE | VOLUME_FLAG_LINKED | VOLUME_FLAG_MEMORY;
    reply.Properties = VOLUME_PROPERTY_SAVE_ON_SHUTDOWN;
    reply.VolumeSize = 0x10000000;
    reply.DriveLetter = u'R';
    reply.SessionId = 2;
    reply.LogonId = 0x3E7;
    reply.SessionLocal = 1;
    reply.AdditionalLetterCount = 2;
    reply.AdditionalLetters[0] = u'S';
    reply.AdditionalLetters[1] = u'T';
    EXPECT_EQ(Wire(reply), info);
    VolumeInfoReply decoded = Decode<VolumeInfoReply>(info);
    EXPECT_EQ(Value(decoded.LogonId), 0x3E7u) << "LogonId at the unaligned offset 22";
    EXPECT_EQ(Value(decoded.PagingFileCount), 0u);

    // The letter is kept as given, a lower-case 0x72. The 4-byte LinkKind at offset 11 pushes the
    // handle to 15 and Partition to 23. MEMV_ALL_PARTITIONS is all ones, and the letters fill 52
    // bytes from 28.
    const Bytes link = Join({{0x72, 0x00},
                             {0x34, 0x12, 0, 0, 0, 0, 0, 0},
                             {0x01},
                             {0x01, 0, 0, 0},
                             kHandle,
                             {0xFF, 0xFF, 0xFF, 0xFF},
                             {0x01},
                             {0x51, 0x00},
                             Zeros(50)});
    LinkRequest request{};
    request.DriveLetter = u'r';
    request.LogonId = 0x1234;
    request.SessionLocal = 1;
    request.LinkKind = LINK_KIND_CREATE;
    request.VolumeHandle = kHandleValue;
    request.Partition = MEMV_ALL_PARTITIONS;
    request.AdditionalLetterCount = 1;
    request.AdditionalLetters[0] = u'Q';
    EXPECT_EQ(Wire(request), link);
    LinkRequest decodedLink = Decode<LinkRequest>(link);
    EXPECT_EQ(Value(decodedLink.VolumeHandle), kHandleValue) << "VolumeHandle at the unaligned offset 15";
    EXPECT_EQ(Value(decodedLink.Partition), MEMV_ALL_PARTITIONS) << "Partition at offset 23";

    // The record is 95 bytes. It holds the letter (2), MountFlags 0x408, node index, Properties,
    // the 8-byte size, FileSystem, two 2-byte lengths, FoldersLength (4), the two autoflush fields
    // (4 each), a 1-byte count and 52 bytes of letters. The texts themselves follow outside the
    // record.
    const Bytes stored = Join({{0x52, 0x00},
                               {0x08, 0x04, 0, 0},
                               {0, 0, 0, 0},
                               {0x01, 0, 0, 0},
                               {0, 0, 0, 0x20, 0, 0, 0, 0},
                               {0x02, 0, 0, 0},
                               {0x04, 0x00},
                               {0x1C, 0x00},
                               {0x0C, 0, 0, 0},
                               {0x01, 0, 0, 0},
                               {0x3C, 0, 0, 0},
                               {0x00},
                               Zeros(52)});
    AutoVolumeRecord record{};
    record.DriveLetter = u'R';
    record.MountFlags = MEMV_MOUNT_MEMORY | MEMV_MOUNT_AUTO_DISABLED;
    record.Properties = VOLUME_PROPERTY_SAVE_ON_SHUTDOWN;
    record.VolumeSize = 0x20000000;
    record.FileSystem = FILE_SYSTEM_FAT32;
    record.LabelLength = 4;
    record.PathLength = 0x1C;
    record.FoldersLength = 0x0C;
    record.AutoflushFlags = SAVE_FLAG_FLUSH_FILE_SYSTEM;
    record.AutoflushPeriod = 60;
    EXPECT_EQ(Wire(record), stored);
    // FoldersLength is read from offset 30, which is not a multiple of 4.
    EXPECT_EQ(Value(Decode<AutoVolumeRecord>(stored).FoldersLength), 0x0Cu);
}

TEST(ProtocolRecords, BusRecordsMatchTheirTables) {
    // EngineContext and ChildNumber are followed by four zero bytes, so Extra starts at offset 16
    // and the record is 24 bytes.
    DISKBUS_NOTIFY_RECORD notify{};
    notify.EngineContext = kHandleValue;
    notify.ChildNumber = 3;
    notify.Extra = 0x55;
    EXPECT_EQ(Wire(notify), Join({kHandle, {0x03, 0, 0, 0}, {0, 0, 0, 0}, {0x55, 0, 0, 0, 0, 0, 0, 0}}));
    DISKBUS_CAN_REMOVE_INFO canRemove{};
    canRemove.CanRemove = 1;
    canRemove.PagingFileCount = 2;
    EXPECT_EQ(Wire(canRemove), (Bytes{0x01, 0, 0, 0, 0x02, 0, 0, 0}));
}

TEST(ProtocolCodes, ControlCodesRunInStepsOfFour) {
    const struct {
        uint32_t Code;
        uint32_t Expected;
    } codes[] = {
        {IOCTL_MEMV_CREATE_IMAGE, 0x222004},         {IOCTL_MEMV_MOUNT_IMAGE, 0x222008},
        {IOCTL_MEMV_CREATE_MEMORY_VOLUME, 0x22200C}, {IOCTL_MEMV_UNMOUNT, 0x222010},
        {IOCTL_MEMV_SAVE_IMAGE, 0x222014},           {IOCTL_MEMV_GET_DEVICE_NAME, 0x222018},
        {IOCTL_MEMV_REGISTER_NOTIFY, 0x22201C},      {IOCTL_MEMV_QUERY_VOLUME, 0x222020},
        {IOCTL_MEMV_GET_VOLUMES, 0x222024},          {IOCTL_MEMV_MANAGE_LETTERS, 0x222028},
        {IOCTL_MEMV_GET_IMAGE_PATH, 0x22202C},       {IOCTL_MEMV_SET_PROPERTIES, 0x222030},
        {IOCTL_MEMV_ADD_AUTO_VOLUME, 0x222034},      {IOCTL_MEMV_GET_AUTO_VOLUMES, 0x222038},
        {IOCTL_MEMV_DELETE_AUTO_VOLUME, 0x22203C},   {IOCTL_MEMV_DELETE_ALL_AUTO_VOLUMES, 0x222040},
        {IOCTL_MEMV_FORMAT_VOLUME, 0x222044},        {IOCTL_MEMV_SET_FLUSH_STATE, 0x222048},
    };
    // The table rows must follow function number order, because index is both the step from 0x801
    // and the value MEMV_CONTROL_CODE_INDEX must return.
    uint32_t index = 0;
    for (const auto& c : codes) {
        EXPECT_EQ(c.Code, c.Expected);
        // CTL_CODE puts device type 0x22 at bit 16, the function at bit 2 and method and access 0
        // below. Function 0x801 therefore gives 0x222004, and each next function adds 4.
        EXPECT_EQ(c.Code, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801 + index, METHOD_BUFFERED, FILE_ANY_ACCESS));
        EXPECT_EQ(MEMV_CONTROL_CODE_INDEX(c.Code), index);
        index++;
    }
    // Every code outside the set maps to MEMV_CONTROL_CODE_COUNT. The cases are function 0x800
    // just below the first, 0x22204C one past the last, 0x222005 with a different method in the
    // low bits, another device type, and zero.
    for (uint32_t foreign : {0x222000u, 0x22204Cu, 0x222005u, 0x2D1080u, 0u}) {
        EXPECT_EQ(MEMV_CONTROL_CODE_INDEX(foreign), MEMV_CONTROL_CODE_COUNT) << std::hex << foreign;
    }
}

TEST(ProtocolCodes, MountFlagsMapOntoVolumeFlagsBitByBit) {
    // The flags that are not copied must not turn into state bits (NUMA-only is not "removable", a disabled
    // stored disk is not "linked").
    const struct {
        uint32_t Mount;
        uint32_t Volume;
    } expected[] = {
        {MEMV_MOUNT_READ_ONLY, VOLUME_FLAG_READ_ONLY},
        {MEMV_MOUNT_REMOVABLE, VOLUME_FLAG_REMOVABLE},
        {MEMV_MOUNT_ALL_USERS, 0},
        {MEMV_MOUNT_MEMORY, VOLUME_FLAG_MEMORY},
        {MEMV_MOUNT_RELEASE_IMAGE, 0},
        {MEMV_MOUNT_RAW_IMAGE, 0},
        {MEMV_MOUNT_COMPRESS, 0},
        {MEMV_MOUNT_DISK_MODE, VOLUME_FLAG_DISK_MODE},
        {MEMV_MOUNT_NUMA_NODE_ONLY, 0},
        {MEMV_MOUNT_STRIP_EXTRA_LETTERS, VOLUME_FLAG_STRIP_EXTRA_LETTERS},
        {MEMV_MOUNT_AUTO_DISABLED, 0},
        {MEMV_MOUNT_DISK_HIDDEN, 0},
        {MEMV_MOUNT_DISK_INITIALIZE, 0},
    };
    // Each mount flag is run alone through kMountFlagToVolumeFlag, ORing in the VolumeFlag of
    // every entry whose bit it holds. A flag absent from the table maps to 0.
    for (const auto& e : expected) {
        uint32_t mapped = 0;
        for (const auto& m : kMountFlagToVolumeFlag) {
            if (e.Mount & m.MountFlag) mapped |= m.VolumeFlag;
        }
        EXPECT_EQ(mapped, e.Volume) << std::hex << e.Mount;
    }
}

} // namespace
