// The storage stack on a disk PDO that speaks SCSI: the disk class driver's start (INQUIRY, READ CAPACITY)
// and names, its reads and writes as SRBs, partition tables written with SET_DRIVE_LAYOUT_EX (checked with
// sfdisk) and read from images sfdisk made, the partition volumes (queries, a file system on them, a letter
// from the mount manager) and the disk's removal.
#include "FileContents.h"
#include "ScsiDisk.h"

#include <mountdev.h>
#include <mountmgr.h>
#include <ntddk.h>
#include <ntddscsi.h>
#include <ntddvol.h>
#include <sim/Machine.h>
#include <sim/Storage.h>
#include <sim/User.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#ifndef IRP_MN_START_DEVICE
// Fallback values for the PnP minor codes, used only when the included headers leave them
// undefined.
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_SURPRISE_REMOVAL 0x17
#endif

namespace {

using Bytes = std::vector<UCHAR>;

// What Control returns: the final status and the output bytes, cut to the length the driver
// reported.
struct Reply {
    NTSTATUS Status;
    Bytes Data;
};

// Completion routine for Pnp: it wakes the waiter and returns STATUS_MORE_PROCESSING_REQUIRED.
// That stops completion, so the IRP stays with Pnp, which reads its status and frees it.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A PnP request to the top of the device's stack, as the PnP manager sends it.
NTSTATUS Pnp(PDEVICE_OBJECT pdo, UCHAR minor) {
    // The request goes to the top of the attached stack; the reference taken here is dropped once
    // the IRP is freed.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    // PnP IRPs start as STATUS_NOT_SUPPORTED, so a stack where no driver handles the minor code
    // returns that status.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // The parameters go in the next location because IoCallDriver moves to it before calling the
    // top driver.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The routine runs on success, error and cancel alike, so the wait below always ends.
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    // If the call did not pend, the routine has already run and the IRP is complete, so there is
    // nothing to wait for.
    if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

// Sends an I/O control synchronously with one buffer for input and output, sized to the larger of
// the two. For example, a query with no input and 12 bytes of output uses a 12-byte buffer. A
// pending call is waited for, and its final status is taken from iosb.
Reply Control(PDEVICE_OBJECT device, ULONG code, Bytes input, ULONG outputLength) {
    Bytes buffer(std::max<size_t>(input.size(), outputLength));
    std::copy(input.begin(), input.end(), buffer.begin());
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, buffer.data(), (ULONG)input.size(), buffer.data(),
                                             outputLength, FALSE, &event, &iosb);
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    // On success the reply is cut to iosb.Information. On any failure the data is empty, and that
    // includes STATUS_BUFFER_OVERFLOW, which NT_SUCCESS treats as a failure.
    buffer.resize(NT_SUCCESS(status) ? iosb.Information : 0);
    return {status, buffer};
}

// Reads a T from the start of a reply. A reply shorter than T, such as the empty one after a
// failure, leaves the rest of the value zero.
template <class T>
T As(const Reply& r) {
    T value{};
    std::memcpy(&value, r.Data.data(), std::min(sizeof(T), r.Data.size()));
    return value;
}

// Synchronous read or write at a byte offset through an FSD-style request. data supplies the
// buffer in both directions, and its size is the transfer length.
NTSTATUS Transfer(PDEVICE_OBJECT device, ULONG major, ULONGLONG offset, Bytes* data) {
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)offset;
    PIRP irp = IoBuildSynchronousFsdRequest(major, device, data->data(), (ULONG)data->size(), &at, &event, &iosb);
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

// The device a name leads to (through links), or null.
PDEVICE_OBJECT Named(const std::u16string& name) {
    UNICODE_STRING text{(USHORT)(name.size() * 2), (USHORT)(name.size() * 2), const_cast<PWSTR>(name.data())};
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    // FILE_READ_ATTRIBUTES is enough to resolve the name; a failure of any kind, an unknown name
    // included, gives null.
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&text, FILE_READ_ATTRIBUTES, &file, &device))) return nullptr;
    // Dropping the file object's reference leaves the returned pointer without one of its own, so
    // callers only compare it or use it while the device still exists.
    ObDereferenceObject(file);
    return device;
}

// Runs a command through the shell with stderr merged into the output; if popen fails the result
// is empty.
std::string Shell(const std::string& command) {
    std::string text;
    if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof(buffer), p)) text += buffer;
        pclose(p);
    }
    return text;
}

// The text without its spaces.
std::string Squeezed(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

Bytes FileBytes(const std::string& path) { return FileContents<Bytes>(path); }

// An MBR entry for SET_DRIVE_LAYOUT_EX. RewritePartition asks for the entry to be written, and
// type 0 marks an unused slot that is also not recognized.
PARTITION_INFORMATION_EX MbrPartition(ULONGLONG start, ULONGLONG length, UCHAR type, ULONG number) {
    PARTITION_INFORMATION_EX p{};
    p.PartitionStyle = PARTITION_STYLE_MBR;
    p.StartingOffset.QuadPart = (LONGLONG)start;
    p.PartitionLength.QuadPart = (LONGLONG)length;
    p.PartitionNumber = number;
    p.RewritePartition = TRUE;
    p.Mbr.PartitionType = type;
    p.Mbr.RecognizedPartition = type != 0;
    return p;
}

// Builds the SET_DRIVE_LAYOUT_EX input, padded to the four slots of an MBR layout. Each entry is
// 144 bytes, so four entries after the 48-byte header make the 624 bytes the tests expect.
Bytes MbrLayout(ULONG signature, std::vector<PARTITION_INFORMATION_EX> entries) {
    while (entries.size() < 4) entries.push_back(MbrPartition(0, 0, 0, (ULONG)entries.size() + 1));
    Bytes input(FIELD_OFFSET(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + entries.size() * 144);
    auto* layout = reinterpret_cast<PDRIVE_LAYOUT_INFORMATION_EX>(input.data());
    layout->PartitionStyle = PARTITION_STYLE_MBR;
    layout->PartitionCount = (ULONG)entries.size();
    layout->Mbr.Signature = signature;
    std::memcpy(layout->PartitionEntry, entries.data(), entries.size() * 144);
    return input;
}

// Returns the PartitionCount entries of a layout reply; a blank disk reports a count of 0.
std::vector<PARTITION_INFORMATION_EX> Entries(const Bytes& layoutBytes) {
    auto* layout = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(layoutBytes.data());
    return std::vector<PARTITION_INFORMATION_EX>(layout->PartitionEntry,
                                                 layout->PartitionEntry + layout->PartitionCount);
}

// The name a volume gives itself (IOCTL_MOUNTDEV_QUERY_DEVICE_NAME).
std::u16string VolumeName(PDEVICE_OBJECT volume);

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The reply is a USHORT byte length followed by the name. Any failure or too-short reply gives an
// empty string.
std::u16string VolumeName(PDEVICE_OBJECT volume) {
    if (!volume) return {};
    Reply r = Control(volume, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, {}, 256);
    if (r.Status != STATUS_SUCCESS || r.Data.size() < 2) return {};
    USHORT length;
    std::memcpy(&length, r.Data.data(), 2);
    return std::u16string(reinterpret_cast<const char16_t*>(r.Data.data() + 2), length / 2);
}

// Counts a class's interfaces by registering for interface-change notification with existing
// interfaces included. The callback adds one for each notification it receives, and the
// registration is removed again at once.
NTSTATUS CountInterfaces(const GUID& cls, int* count) {
    *count = 0;
    PVOID entry;
    NTSTATUS status = IoRegisterPlugPlayNotification(
        EventCategoryDeviceInterfaceChange, PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
        const_cast<GUID*>(&cls), sim::DiskClassDriver(),
        [](PVOID, PVOID context) -> NTSTATUS {
            ++*static_cast<int*>(context);
            return STATUS_SUCCESS;
        },
        count, &entry);
    if (NT_SUCCESS(status)) IoUnregisterPlugPlayNotificationEx(entry);
    return status;
}

// Each test loads the ScsiPort driver into a fresh Machine. disks owns every ScsiDisk the test
// makes. image is a scratch file in /tmp named with the process id, so concurrent runs do not
// share it.
class StorageStack : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(machine.LoadDriver(PLAIN_DRIVER_PATH, u"ScsiPort"), STATUS_SUCCESS);
        image = "/tmp/storage-stack-" + std::to_string(getpid()) + ".img";
    }
    void TearDown() override {
        for (auto& d : disks) {
            // A removal is sent only while something is still attached, since a test that removed
            // the disk itself has already left its PDO bare.
            if (d->Device() && d->Device()->AttachedDevice) Pnp(d->Device(), IRP_MN_REMOVE_DEVICE);
            d->Delete();
        }
        std::remove(image.c_str());
    }

    // A disk PDO given to the class driver and started, as the PnP manager does for a "GenDisk" device.
    ScsiDisk& AddDisk(ULONGLONG bytes, ULONG blockSize = 512, const Bytes& content = {}) {
        // The unique_ptr keeps the returned reference valid as disks grows.
        disks.push_back(std::make_unique<ScsiDisk>());
        ScsiDisk& d = *disks.back();
        EXPECT_EQ(d.Create(machine.Driver(u"ScsiPort"), bytes, blockSize), STATUS_SUCCESS);
        // The content is written before AddDevice and START, so the class driver's start finds the
        // partition table already on the disk.
        if (!content.empty()) d.Write(0, content.data(), content.size());
        PDRIVER_OBJECT driver = sim::DiskClassDriver();
        // The disk class driver's AddDevice attaches its FDO on the PDO; the START that follows
        // sends the SRBs the tests inspect.
        EXPECT_EQ(driver->DriverExtension->AddDevice(driver, d.Device()), STATUS_SUCCESS);
        EXPECT_EQ(Pnp(d.Device(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
        return d;
    }
    // The class driver's FDO sits directly on the PDO.
    static PDEVICE_OBJECT Fdo(ScsiDisk& d) { return d.Device()->AttachedDevice; }

    // An image made by sfdisk from a script ("%s" for the file).
    Bytes SfdiskImage(const std::string& size, const std::string& script) {
        // The old image is removed so that truncate makes a fresh sparse file of the given size.
        std::remove(image.c_str());
        Shell("truncate -s " + size + " " + image);
        // printf turns the \n sequences in the script into newlines for sfdisk, and the two flags
        // keep sfdisk working on the file alone. Its output is ignored; the image it leaves is
        // what gets checked.
        std::string out = Shell("printf '" + script + "' | sfdisk -q --no-reread --no-tell-kernel " + image);
        return FileBytes(image);
    }
    // Copies the whole disk into the scratch image so sfdisk can read the table the stack wrote.
    std::string SfdiskDump(const ScsiDisk& d) {
        Bytes bytes = d.Read(0, (size_t)d.Length());
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return Shell("sfdisk --dump " + image);
    }

    sim::Machine machine;
    std::vector<std::unique_ptr<ScsiDisk>> disks;
    std::string image;
};

TEST_F(StorageStack, StartLearnsTheDiskWithSrbsAndPublishesIt) {
    // The PnP manager finds the class driver through the critical device database entry of "GenDisk".
    UNICODE_STRING keyName = RTL_CONSTANT_STRING(
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\CriticalDeviceDatabase\\GenDisk");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &keyName, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key;
    ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_SUCCESS);
    UNICODE_STRING valueName = RTL_CONSTANT_STRING(u"Service");
    // Thirty-two uint64_t values make an 8-aligned 256-byte buffer, the size passed to
    // ZwQueryValueKey.
    std::vector<uint64_t> info(32);
    ULONG length;
    ASSERT_EQ(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info.data(), 256, &length), STATUS_SUCCESS);
    ZwClose(key);
    auto* partial = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(info.data());
    // The Service value is read from Data as a NUL-terminated string.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(partial->Data)), u"disk");
    EXPECT_EQ(Named(u"\\Driver\\disk"), nullptr); // a driver, not a device
    EXPECT_EQ(std::u16string(sim::DiskClassDriver()->DriverExtension->ServiceKeyName.Buffer,
                             sim::DiskClassDriver()->DriverExtension->ServiceKeyName.Length / 2),
              u"disk");

    struct Case {
        const char* Name;
        ULONGLONG Bytes;
        ULONG BlockSize;
        bool Capacity16; // more blocks than READ CAPACITY(10) can count
    };
    // The third disk has 2^32 + 8 blocks, so its last block number does not fit the 32 bits READ
    // CAPACITY(10) returns, and the start must also send READ CAPACITY(16).
    const Case cases[] = {
        {"512-byte blocks", 64ull << 20, 512, false},
        {"4096-byte blocks", 64ull << 20, 4096, false},
        {"beyond 2^32 blocks", (0x100000000ull + 8) * 512, 512, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ScsiDisk& d = AddDisk(c.Bytes, c.BlockSize);
        // Disks are started in order and none is removed, so this disk is Harddisk<index>.
        ULONG number = (ULONG)(disks.size() - 1);
        std::vector<ScsiDisk::Srb> srbs = d.Srbs();
        // The bool adds 0 or 1, so four SRBs are required only for the large disk.
        ASSERT_GE(srbs.size(), 3u + c.Capacity16);
        EXPECT_EQ(srbs[0].Function, SRB_FUNCTION_CLAIM_DEVICE);
        EXPECT_EQ(srbs[1].Operation, SCSIOP_INQUIRY);
        EXPECT_EQ(srbs[1].Cdb.CDB6INQUIRY3.EnableVitalProductData, 0);
        EXPECT_EQ(srbs[1].DataTransferLength, INQUIRYDATABUFFERSIZE);
        EXPECT_EQ(srbs[2].Operation, SCSIOP_READ_CAPACITY);
        if (c.Capacity16) {
            EXPECT_EQ(srbs[3].Operation, SCSIOP_READ_CAPACITY16);
            EXPECT_EQ(srbs[3].Cdb.READ_CAPACITY16.ServiceAction, SERVICE_ACTION_READ_CAPACITY16);
        }

        std::string n = std::to_string(number);
        PDEVICE_OBJECT fdo = Fdo(d);
        // All three names lead to the FDO: the disk's own name, its Partition0 link and the
        // PhysicalDrive link.
        EXPECT_EQ(Named(U16("\\Device\\Harddisk" + n + "\\DR" + n)), fdo);
        EXPECT_EQ(Named(U16("\\Device\\Harddisk" + n + "\\Partition0")), fdo);
        EXPECT_EQ(Named(U16("\\GLOBAL??\\PhysicalDrive" + n)), fdo);
        // Twelve bytes hold a whole STORAGE_DEVICE_NUMBER; 8 bytes do not, and that request is
        // refused below.
        auto number12 = As<STORAGE_DEVICE_NUMBER>(Control(fdo, IOCTL_STORAGE_GET_DEVICE_NUMBER, {}, 12));
        EXPECT_EQ(number12.DeviceType, (ULONG)FILE_DEVICE_DISK);
        EXPECT_EQ(number12.DeviceNumber, number);
        EXPECT_EQ(number12.PartitionNumber, 0u);
        EXPECT_EQ(Control(fdo, IOCTL_STORAGE_GET_DEVICE_NUMBER, {}, 8).Status, STATUS_BUFFER_TOO_SMALL);
        auto geometry = As<DISK_GEOMETRY>(Control(fdo, IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, 24));
        EXPECT_EQ(geometry.BytesPerSector, c.BlockSize);
        // Cylinders are whole blocks divided by 255 heads × 63 sectors. 64 MiB of 512-byte blocks
        // is 131072 blocks, and 131072 / 16065 = 8. With 4096-byte blocks it is 16384 / 16065 = 1.
        EXPECT_EQ((ULONGLONG)geometry.Cylinders.QuadPart, c.Bytes / c.BlockSize / (255 * 63));
        EXPECT_EQ(geometry.MediaType, FixedMedia);
        EXPECT_EQ(
            (ULONGLONG)As<GET_LENGTH_INFORMATION>(Control(fdo, IOCTL_DISK_GET_LENGTH_INFO, {}, 8)).Length.QuadPart,
            c.Bytes);
        Reply ex = Control(fdo, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, 256);
        // 32 bytes of DISK_GEOMETRY and DiskSize come before the partition and detection records.
        EXPECT_EQ(ex.Data.size(), 32u + sizeof(DISK_PARTITION_INFO) + sizeof(DISK_DETECTION_INFO));
        EXPECT_EQ((ULONGLONG)As<DISK_GEOMETRY_EX>(ex).DiskSize.QuadPart, c.Bytes);
        // Nothing the class driver does not answer itself is lost: the PDO gets it.
        EXPECT_EQ(Control(fdo, IOCTL_STORAGE_QUERY_PROPERTY, Bytes(12, 0), 8).Status, STATUS_INVALID_DEVICE_REQUEST);
    }
    int interfaces;
    ASSERT_EQ(CountInterfaces(GUID_DEVINTERFACE_DISK, &interfaces), STATUS_SUCCESS);
    // One disk interface for each disk started in the loop.
    EXPECT_EQ(interfaces, 3);
}

TEST_F(StorageStack, ReadsAndWritesAreScsiTransfersSplitAtTheAdapterLimit) {
    ScsiDisk& d = AddDisk(16 << 20);
    PDEVICE_OBJECT fdo = Fdo(d);
    // The adapter said 128 KiB: a 328 KiB write is three SRBs, each on its own MDL from its first byte.
    Bytes data(328 << 10);
    // Each byte depends on both its offset and its 4 KiB page, so a piece written to the wrong
    // block would not read back equal.
    for (size_t i = 0; i < data.size(); i++) data[i] = (UCHAR)(i * 7 + i / 4096);
    // Clearing first leaves only this write's SRBs to count.
    d.ClearSrbs();
    ASSERT_EQ(Transfer(fdo, IRP_MJ_WRITE, 1 << 20, &data), STATUS_SUCCESS);
    std::vector<ScsiDisk::Srb> srbs = d.Srbs();
    ASSERT_EQ(srbs.size(), 3u);
    // 128 KiB is 256 blocks of 512 bytes. 328 KiB is 656 blocks, split 256 + 256 + 144. The first
    // piece starts at block 2048 (1 MiB / 512), and each later piece starts where the last one
    // ended.
    const ULONG pieces[] = {256, 256, 144};
    ULONGLONG block = (1 << 20) / 512;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(srbs[i].Operation, SCSIOP_WRITE);
        EXPECT_EQ(srbs[i].Block, block);
        EXPECT_EQ(srbs[i].Blocks, pieces[i]);
        EXPECT_EQ(srbs[i].DataOffset, 0u);
        block += pieces[i];
    }
    // d.Read looks at the disk's own store, so this checks what arrived there, not what the stack
    // reads back.
    EXPECT_EQ(d.Read(1 << 20, data.size()), data);
    Bytes back(data.size());
    ASSERT_EQ(Transfer(fdo, IRP_MJ_READ, 1 << 20, &back), STATUS_SUCCESS);
    EXPECT_EQ(back, data);

    struct Case {
        const char* Name;
        ULONGLONG Offset;
        size_t Length;
        NTSTATUS Status;
    };
    // The disk is 16 MiB, 32768 sectors. A request must start on a sector, cover whole sectors and
    // end within the disk.
    const Case cases[] = {
        {"the last sector", (16 << 20) - 512, 512, STATUS_SUCCESS},
        {"past the end", 16 << 20, 512, STATUS_INVALID_PARAMETER},
        {"across the end", (16 << 20) - 512, 1024, STATUS_INVALID_PARAMETER},
        {"not on a sector", 100, 512, STATUS_INVALID_PARAMETER},
        {"part of a sector", 0, 100, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes buffer(c.Length);
        EXPECT_EQ(Transfer(fdo, IRP_MJ_READ, c.Offset, &buffer), c.Status);
    }
}

TEST_F(StorageStack, ReadsBeyondTwoTerabytesUseSixteenByteCommands) {
    // The disk has 2^32 + 64 blocks. Its last 4096 bytes start at block 2^32 + 56, beyond 32-bit
    // addressing, so the write must be a single WRITE(16) at that block.
    const ULONGLONG bytes = (0x100000000ull + 64) * 512;
    ScsiDisk& d = AddDisk(bytes);
    Bytes data(4096, 0x5A);
    d.ClearSrbs();
    ASSERT_EQ(Transfer(Fdo(d), IRP_MJ_WRITE, bytes - 4096, &data), STATUS_SUCCESS);
    ASSERT_EQ(d.Srbs().size(), 1u);
    EXPECT_EQ(d.Srbs()[0].Operation, SCSIOP_WRITE16);
    EXPECT_EQ(d.Srbs()[0].Block, bytes / 512 - 8);
    EXPECT_EQ(d.Read(bytes - 4096, 4096), data);
}

TEST_F(StorageStack, SetDriveLayoutWritesAnMbrThatSfdiskReadsAndMakesTheVolumes) {
    const ULONGLONG size = 64 << 20;
    ScsiDisk& d = AddDisk(size);
    PDEVICE_OBJECT fdo = Fdo(d);
    EXPECT_EQ(Entries(Control(fdo, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, 4096).Data).size(), 0u); // blank: RAW

    // The engine's initial layout: one partition from the second sector to the end, three empty entries.
    Bytes layout = MbrLayout(0x1234ABCD, {MbrPartition(512, size - 512, PARTITION_IFS, 1)});
    // 48 bytes of header and four 144-byte entries.
    ASSERT_EQ(layout.size(), 624u);
    Reply set = Control(fdo, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, layout, 624);
    ASSERT_EQ(set.Status, STATUS_SUCCESS);
    std::string dump = SfdiskDump(d);
    EXPECT_NE(dump.find("label: dos"), std::string::npos) << dump;
    EXPECT_NE(dump.find("label-id: 0x1234abcd"), std::string::npos) << dump;
    // With 512-byte sectors, the partition at byte 512 starts at sector 1, and its 64 MiB − 512
    // bytes are 131071 sectors; PARTITION_IFS is type 7.
    EXPECT_NE(Squeezed(dump).find("1:start=1,size=131071,type=7\n"), std::string::npos) << dump;
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '='), 3) << dump; // one partition only
    PDEVICE_OBJECT first = Named(u"\\Device\\Harddisk0\\Partition1");
    ASSERT_NE(first, nullptr);
    // The volume's own name resolves back to the same device.
    EXPECT_EQ(Named(VolumeName(first)), first);
    EXPECT_EQ(VolumeName(first).rfind(u"\\Device\\HarddiskVolume", 0), 0u);

    // A second layout: the first partition stays (and keeps its volume), two new ones come.
    const std::u16string firstName = VolumeName(first);
    // Partition numbers of 0 leave it to the driver to number the entries.
    layout = MbrLayout(0x1234ABCD, {MbrPartition(512, (16 << 20) - 512, PARTITION_IFS, 0),
                                    MbrPartition(16 << 20, 16 << 20, PARTITION_FAT32, 0),
                                    MbrPartition(32 << 20, 8 << 20, 0x83, 0)});
    // With no output room the call returns no layout; only its status is checked.
    ASSERT_EQ(Control(fdo, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, layout, 0).Status, STATUS_SUCCESS);
    // The first partition's length changed: it is a new volume.
    EXPECT_NE(VolumeName(Named(u"\\Device\\Harddisk0\\Partition1")), firstName);
    EXPECT_EQ(Named(firstName), nullptr);
    layout = MbrLayout(0x1234ABCD,
                       {MbrPartition(512, (16 << 20) - 512, PARTITION_IFS, 0), MbrPartition(32 << 20, 8 << 20, 0x83, 0),
                        MbrPartition(48 << 20, 8 << 20, PARTITION_LDM, 0)});
    // Names taken before the third layout, which keeps the first partition and the type-0x83
    // partition at the same offset and length.
    const std::u16string kept = VolumeName(Named(u"\\Device\\Harddisk0\\Partition1"));
    const std::u16string linux = VolumeName(Named(u"\\Device\\Harddisk0\\Partition3"));
    ASSERT_FALSE(linux.empty());
    // With 624 bytes of output room, the call hands back the layout with the numbers it assigned.
    set = Control(fdo, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, layout, 624);
    ASSERT_EQ(set.Status, STATUS_SUCCESS);
    EXPECT_EQ(VolumeName(Named(u"\\Device\\Harddisk0\\Partition1")), kept);
    EXPECT_EQ(VolumeName(Named(u"\\Device\\Harddisk0\\Partition3")), linux);
    EXPECT_EQ(Named(u"\\Device\\Harddisk0\\Partition2"), nullptr); // the FAT32 partition went; LDM gets none
    std::vector<PARTITION_INFORMATION_EX> entries = Entries(set.Data);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].PartitionNumber, 1u);
    EXPECT_EQ(entries[1].PartitionNumber, 3u);
    EXPECT_EQ(entries[2].PartitionNumber, 2u); // the lowest free number
    EXPECT_EQ(entries[3].PartitionNumber, 0u);
    dump = SfdiskDump(d);
    // The LDM entry sits in the third slot: 48 MiB / 512 = 98304 and 8 MiB / 512 = 16384 sectors,
    // with type 42 in hex as sfdisk writes it.
    EXPECT_NE(Squeezed(dump).find("3:start=98304,size=16384,type=42\n"), std::string::npos) << dump;
    // One byte short of the 624-byte layout.
    EXPECT_EQ(Control(fdo, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, 624 - 1).Status, STATUS_BUFFER_TOO_SMALL);

    // Layouts the disk cannot hold are refused and change nothing.
    const std::pair<const char*, Bytes> refused[] = {
        {"past the end", MbrLayout(1, {MbrPartition(1 << 20, size, PARTITION_IFS, 1)})},
        {"not on a sector", MbrLayout(1, {MbrPartition(1000, 1 << 20, PARTITION_IFS, 1)})},
        {"over the boot record", MbrLayout(1, {MbrPartition(0, 1 << 20, PARTITION_IFS, 1)})},
        {"entries short of the count", Bytes(layout.begin(), layout.end() - 144)},
    };
    // Each input breaks one rule: a partition running past the 64 MiB end, a start off a 512-byte
    // boundary, a partition over sector 0, or a count of 4 with only three entries' bytes. Each
    // must be refused and leave the earlier dump unchanged, which shows nothing was written.
    for (const auto& [name, input] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Control(fdo, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, input, 0).Status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(SfdiskDump(d), dump);
    }
}

// A partition table read straight from an image. Change edits the image before it goes on the
// disk. Style and Entries are what IoReadPartitionTableEx must report. Numbered lists the numbered
// entries in the order they are returned.
struct TableCase {
    const char* Name;
    std::string Script; // for sfdisk; empty: a blank disk
    std::function<void(Bytes&)> Change;
    PARTITION_STYLE Style;
    std::vector<std::pair<ULONGLONG, ULONG>> Numbered; // (start sector, partition number) of numbered entries
    size_t Entries;
};

TEST_F(StorageStack, ReadsPartitionTablesSfdiskMade) {
    // Stores a 32-bit value little-endian at a byte offset.
    auto put32 = [](Bytes& b, size_t at, ULONG v) {
        for (int i = 0; i < 4; i++) b[at + i] = (UCHAR)(v >> (8 * i));
    };
    // Entries counts slots: four for the MBR plus four for each extended boot record, so two
    // logical partitions give 12 and one gives 8. The self-linking case points the record's second
    // entry back at relative sector 0 with type 5, so the walk must stop after one record. The
    // past-the-end case gives the second MBR entry 2^20 sectors, 512 MiB, so it gets no number.
    // The last case breaks the GPT header at sector 1, so the MBR is read instead.
    const TableCase cases[] = {
        {"blank", "", nullptr, PARTITION_STYLE_RAW, {}, 0},
        {"empty MBR", "label: dos\\nlabel-id: 0x11\\n", nullptr, PARTITION_STYLE_MBR, {}, 4},
        {"primaries",
         "label: dos\\nstart=2048,size=4096,type=7\\nstart=8192,size=4096,type=c\\n",
         nullptr,
         PARTITION_STYLE_MBR,
         {{2048, 1}, {8192, 2}},
         4},
        {"extended with two logical partitions",
         "label: dos\\nstart=2048,size=4096,type=7\\nstart=8192,size=16384,type=5\\nstart=10240,size=2048,type=83\\n"
         "start=14336,size=4096,type=7\\n",
         nullptr,
         PARTITION_STYLE_MBR,
         {{2048, 1}, {10240, 2}, {14336, 3}},
         12},
        {"extended boot record linking to itself",
         "label: dos\\nstart=8192,size=16384,type=5\\nstart=10240,size=2048,type=7\\n",
         [&](Bytes& b) { put32(b, 8192 * 512 + 446 + 16 + 8, 0), b[8192 * 512 + 446 + 16 + 4] = 5; },
         PARTITION_STYLE_MBR,
         {{10240, 1}},
         8},
        {"a partition past the end",
         "label: dos\\nstart=2048,size=4096,type=7\\nstart=8192,size=4096,type=7\\n",
         [&](Bytes& b) { put32(b, 446 + 16 + 12, 1 << 20); },
         PARTITION_STYLE_MBR,
         {{2048, 1}},
         4},
        {"GPT",
         "label: gpt\\nstart=2048,size=4096,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\nstart=8192,size=4096\\n",
         nullptr,
         PARTITION_STYLE_GPT,
         {{2048, 1}, {8192, 2}},
         2},
        {"GPT whose header does not check out",
         "label: gpt\\nstart=2048,size=4096,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n",
         [](Bytes& b) { b[512 + 16] ^= 1; },
         PARTITION_STYLE_MBR,
         {{1, 1}},
         4},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A blank case is 16 MiB of zeros; every other case is an image sfdisk made.
        Bytes content = c.Script.empty() ? Bytes(16 << 20) : SfdiskImage("16M", c.Script);
        ASSERT_EQ(content.size(), 16u << 20);
        if (c.Change) c.Change(content);
        disks.push_back(std::make_unique<ScsiDisk>());
        ScsiDisk& d = *disks.back();
        ASSERT_EQ(d.Create(machine.Driver(u"ScsiPort"), content.size()), STATUS_SUCCESS);
        d.Write(0, content.data(), content.size());
        PDRIVE_LAYOUT_INFORMATION_EX layout;
        // The table is read on the PDO itself, without the class driver. The layout is allocated
        // for the caller and freed below with ExFreePool.
        ASSERT_EQ(IoReadPartitionTableEx(d.Device(), &layout), STATUS_SUCCESS);
        EXPECT_EQ(layout->PartitionStyle, (ULONG)c.Style);
        EXPECT_EQ(layout->PartitionCount, c.Entries);
        std::vector<std::pair<ULONGLONG, ULONG>> numbered;
        for (ULONG i = 0; i < layout->PartitionCount; i++) {
            const PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
            // Only numbered entries are kept, with the start converted to 512-byte sectors to
            // match Numbered.
            if (e.PartitionNumber) numbered.push_back({(ULONGLONG)e.StartingOffset.QuadPart / 512, e.PartitionNumber});
        }
        EXPECT_EQ(numbered, c.Numbered);
        if (c.Style == PARTITION_STYLE_GPT) {
            EXPECT_TRUE(layout->PartitionEntry[0].Gpt.PartitionType == PARTITION_BASIC_DATA_GUID);
            EXPECT_EQ(layout->Gpt.MaxPartitionCount, 128u);
        }
        ExFreePool(layout);
        // The disk is deleted and dropped here, so each case starts on a fresh disk and TearDown
        // never sees it.
        d.Delete();
        disks.pop_back();
    }
}

// The disk's partition as a volume: its answers, a file system mounted on it, a letter from the mount manager
// that comes back with the volume.
TEST_F(StorageStack, PartitionVolumesAreMountedAndGetLetters) {
    // 1 MiB and 8 MiB are sectors 2048 and 16384, the start and size in the sfdisk script below.
    const ULONGLONG start = 1 << 20, length = 8 << 20;
    std::remove(image.c_str());
    // mkfs.fat -C counts in 1 KiB blocks, so 8192 makes an 8 MiB file system; a nonzero exit stops
    // the test here.
    ASSERT_EQ(system(("mkfs.fat -C " + image + " 8192 >/dev/null 2>&1").c_str()), 0);
    Bytes fat = FileBytes(image);
    ASSERT_EQ(fat.size(), length);
    // Type 6 is PARTITION_HUGE, which is checked on the volume below.
    Bytes content = SfdiskImage("16M", "label: dos\\nlabel-id: 0xCAFE0001\\nstart=2048,size=16384,type=6\\n");
    // The file system image is laid into the partition starting at byte 1 MiB.
    std::copy(fat.begin(), fat.end(), content.begin() + start);
    ScsiDisk& d = AddDisk(content.size(), 512, content);

    PDEVICE_OBJECT volume = Named(u"\\Device\\Harddisk0\\Partition1");
    ASSERT_NE(volume, nullptr);
    const std::u16string device = VolumeName(volume);
    auto number = As<STORAGE_DEVICE_NUMBER>(Control(volume, IOCTL_STORAGE_GET_DEVICE_NUMBER, {}, 12));
    EXPECT_EQ(number.DeviceNumber, 0u);
    EXPECT_EQ(number.PartitionNumber, 1u);
    // 32 bytes hold the extent count and one DISK_EXTENT.
    auto extents = As<VOLUME_DISK_EXTENTS>(Control(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, 32));
    EXPECT_EQ(extents.NumberOfDiskExtents, 1u);
    EXPECT_EQ((ULONGLONG)extents.Extents[0].StartingOffset.QuadPart, start);
    EXPECT_EQ((ULONGLONG)extents.Extents[0].ExtentLength.QuadPart, length);
    auto partition = As<PARTITION_INFORMATION_EX>(Control(volume, IOCTL_DISK_GET_PARTITION_INFO_EX, {}, 144));
    EXPECT_EQ(partition.Mbr.PartitionType, PARTITION_HUGE);
    EXPECT_EQ((ULONGLONG)partition.PartitionLength.QuadPart, length);
    EXPECT_EQ((ULONGLONG)As<GET_LENGTH_INFORMATION>(Control(volume, IOCTL_DISK_GET_LENGTH_INFO, {}, 8)).Length.QuadPart,
              length);
    EXPECT_EQ(Control(volume, IOCTL_VOLUME_IS_IO_CAPABLE, {}, 0).Status, STATUS_SUCCESS);
    EXPECT_EQ(As<BOOLEAN>(Control(volume, IOCTL_VOLUME_IS_DYNAMIC, {}, 1)), FALSE);
    // The volume number is the suffix of the volume's device name.
    EXPECT_EQ(u"\\Device\\HarddiskVolume" +
                  U16(std::to_string(
                      As<VOLUME_NUMBER>(Control(volume, IOCTL_VOLUME_QUERY_VOLUME_NUMBER, {}, 20)).VolumeNumber)),
              device);
    Reply id = Control(volume, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, {}, 64);
    const Bytes expectedId = {0x01, 0x00, 0xFE, 0xCA, 0, 0, 0x10, 0, 0, 0, 0, 0};
    // The reply is a USHORT length followed by a 12-byte ID, compared byte for byte.
    ASSERT_EQ(id.Data.size(), 2u + 12u);
    EXPECT_EQ(Bytes(id.Data.begin() + 2, id.Data.end()), expectedId);
    // Four bytes cannot hold the name, so the driver answers STATUS_BUFFER_OVERFLOW and Control
    // returns no data.
    EXPECT_EQ(Control(volume, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, {}, 4).Status, STATUS_BUFFER_OVERFLOW);

    // The volume's sectors are the partition's: the FAT boot sector, read through the mounted file system.
    UNICODE_STRING name{(USHORT)(device.size() * 2), (USHORT)(device.size() * 2), const_cast<PWSTR>(device.data())};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE handle;
    IO_STATUS_BLOCK iosb{};
    // Opening the volume for data mounts a file system on it, which is checked through the VPB
    // right after.
    ASSERT_EQ(ZwCreateFile(&handle, FILE_READ_DATA | SYNCHRONIZE, &oa, &iosb, nullptr, 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
              STATUS_SUCCESS);
    ASSERT_TRUE(volume->Vpb->Flags & VPB_MOUNTED);
    std::vector<UCHAR> nameBuffer(512);
    ULONG nameLength;
    // The file system's driver is found through the VPB's device object.
    ASSERT_EQ(ObQueryNameString(volume->Vpb->DeviceObject->DriverObject,
                                reinterpret_cast<POBJECT_NAME_INFORMATION>(nameBuffer.data()), 512, &nameLength),
              STATUS_SUCCESS);
    auto* fsName = &reinterpret_cast<POBJECT_NAME_INFORMATION>(nameBuffer.data())->Name;
    EXPECT_EQ(std::u16string(fsName->Buffer, fsName->Length / 2), u"\\FileSystem\\Fastfat");
    Bytes sector(512);
    LARGE_INTEGER at{};
    // Offset 0 of the volume is the partition's first sector, so the read returns the FAT boot
    // sector from the image.
    ASSERT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, sector.data(), 512, &at, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(sector, Bytes(fat.begin(), fat.begin() + 512));
    at.QuadPart = (LONGLONG)length;
    // Offset 8 MiB is the end of the volume, so a read there must fail.
    EXPECT_NE(ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, sector.data(), 512, &at, nullptr), STATUS_SUCCESS);
    ZwClose(handle);

    // The mount manager knew the volume from its interface's arrival; a point made for it is its letter.
    UNICODE_STRING managerName = RTL_CONSTANT_STRING(MOUNTMGR_DEVICE_NAME);
    PFILE_OBJECT managerFile;
    PDEVICE_OBJECT manager;
    ASSERT_EQ(IoGetDeviceObjectPointer(&managerName, FILE_READ_DATA | FILE_WRITE_DATA, &managerFile, &manager),
              STATUS_SUCCESS);
    const std::u16string link = u"\\DosDevices\\P:";
    // MOUNTMGR_CREATE_POINT_INPUT is followed by the link name and then the device name. Its
    // offsets count from the start of the buffer, and its lengths are in bytes.
    Bytes point(sizeof(MOUNTMGR_CREATE_POINT_INPUT) + (link.size() + device.size()) * 2);
    MOUNTMGR_CREATE_POINT_INPUT header{sizeof(header), (USHORT)(link.size() * 2),
                                       (USHORT)(sizeof(header) + link.size() * 2), (USHORT)(device.size() * 2)};
    std::memcpy(point.data(), &header, sizeof(header));
    std::memcpy(point.data() + sizeof(header), link.data(), link.size() * 2);
    std::memcpy(point.data() + sizeof(header) + link.size() * 2, device.data(), device.size() * 2);
    ASSERT_EQ(Control(manager, IOCTL_MOUNTMGR_CREATE_POINT, point, 0).Status, STATUS_SUCCESS);
    EXPECT_EQ(Named(u"\\GLOBAL??\\P:"), volume);

    // The disk goes, its volume and letter with it.
    EXPECT_EQ(Pnp(d.Device(), IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(Pnp(d.Device(), IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Named(device), nullptr);
    EXPECT_EQ(Named(u"\\GLOBAL??\\P:"), nullptr);

    // The disk, back, has its volume arrive under another name; the mount manager gives it its letter again,
    // from the database.
    AddDisk(content.size(), 512, content);
    PDEVICE_OBJECT again = Named(u"\\Device\\Harddisk0\\Partition1");
    ASSERT_NE(again, nullptr);
    // The returning volume's device name differs from the one the letter was made for.
    EXPECT_NE(VolumeName(again), device);
    PDEVICE_OBJECT lettered = nullptr;
    // Polls for the letter for up to 500 × 10 ms, five seconds, before giving up.
    for (int i = 0; i < 500 && lettered != again; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lettered = Named(u"\\GLOBAL??\\P:");
    }
    EXPECT_EQ(lettered, again);
    // Drops the reference IoGetDeviceObjectPointer gave on the mount manager's file object.
    ObDereferenceObject(managerFile);
}

TEST_F(StorageStack, RemovalTakesThePartitionsAndNamesAndFailsTheOpenVolume) {
    Bytes content = SfdiskImage("16M", "label: dos\\nstart=2048,size=4096,type=7\\nstart=8192,size=4096,type=7\\n");
    ScsiDisk& d = AddDisk(content.size(), 512, content);
    PDEVICE_OBJECT volume = Named(u"\\Device\\Harddisk0\\Partition2");
    ASSERT_NE(volume, nullptr);
    const std::u16string names[] = {VolumeName(Named(u"\\Device\\Harddisk0\\Partition1")), VolumeName(volume)};
    ObReferenceObject(volume); // as an open handle would keep it
    int count;
    ASSERT_EQ(CountInterfaces(GUID_DEVINTERFACE_VOLUME, &count), STATUS_SUCCESS);
    // One volume interface for each of the two partitions.
    EXPECT_EQ(count, 2);

    EXPECT_EQ(Pnp(d.Device(), IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    // Removal detaches the class driver's FDO from the PDO.
    EXPECT_EQ(d.Device()->AttachedDevice, nullptr);
    for (const std::u16string& name :
         {names[0], names[1], std::u16string(u"\\Device\\Harddisk0\\Partition1"),
          std::u16string(u"\\Device\\Harddisk0\\DR0"), std::u16string(u"\\GLOBAL??\\PhysicalDrive0")}) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        EXPECT_EQ(Named(name), nullptr);
    }
    ASSERT_EQ(CountInterfaces(GUID_DEVINTERFACE_VOLUME, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(CountInterfaces(GUID_DEVINTERFACE_DISK, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0);
    // The volume object is still referenced, but requests to it now fail with
    // STATUS_NO_SUCH_DEVICE.
    EXPECT_EQ(Control(volume, IOCTL_STORAGE_GET_DEVICE_NUMBER, {}, 12).Status, STATUS_NO_SUCH_DEVICE);
    ObDereferenceObject(volume);

    // The disk number is free again.
    AddDisk(content.size(), 512, content);
    // The new disk is Harddisk0 again because the removal freed that number, and its second
    // partition is back as well.
    EXPECT_NE(Named(u"\\Device\\Harddisk0\\DR0"), nullptr);
    EXPECT_NE(Named(u"\\Device\\Harddisk0\\Partition2"), nullptr);
}

TEST_F(StorageStack, CacheAndMediaRequestsAreScsiCommands) {
    ScsiDisk& d = AddDisk(16 << 20);
    PDEVICE_OBJECT fdo = Fdo(d);
    d.CachingByte = 0x01; // read cache disabled, write cache off
    auto cache = As<DISK_CACHE_INFORMATION>(Control(fdo, IOCTL_DISK_GET_CACHE_INFORMATION, {}, 24));
    EXPECT_FALSE(cache.ReadCacheEnabled);
    EXPECT_FALSE(cache.WriteCacheEnabled);
    // As the engine sends it for a RAM disk: both caches on.
    DISK_CACHE_INFORMATION on{};
    on.ReadCacheEnabled = on.WriteCacheEnabled = TRUE;
    Bytes input(sizeof(on));
    std::memcpy(input.data(), &on, sizeof(on));
    d.ClearSrbs();
    // Setting the cache reads the caching mode page and writes it back: one MODE SENSE of that
    // page, then one MODE SELECT of 16 bytes.
    ASSERT_EQ(Control(fdo, IOCTL_DISK_SET_CACHE_INFORMATION, input, 0).Status, STATUS_SUCCESS);
    std::vector<ScsiDisk::Srb> srbs = d.Srbs();
    ASSERT_EQ(srbs.size(), 2u);
    EXPECT_EQ(srbs[0].Operation, SCSIOP_MODE_SENSE);
    EXPECT_EQ(srbs[0].Cdb.MODE_SENSE.PageCode, MODE_PAGE_CACHING);
    EXPECT_EQ(srbs[1].Operation, SCSIOP_MODE_SELECT);
    EXPECT_EQ(srbs[1].DataTransferLength, 16u);

    struct Case {
        ULONG Code;
        Bytes Input;
        UCHAR Operation;
        NTSTATUS Status;
    };
    Bytes verifyInput(sizeof(VERIFY_INFORMATION));
    // A verify of 8192 bytes starting at byte 4096.
    VERIFY_INFORMATION verify{{.QuadPart = 4096}, 8192};
    std::memcpy(verifyInput.data(), &verify, sizeof(verify));
    const Case cases[] = {
        {IOCTL_DISK_VERIFY, verifyInput, SCSIOP_VERIFY, STATUS_SUCCESS},
        {IOCTL_STORAGE_CHECK_VERIFY, {}, SCSIOP_TEST_UNIT_READY, STATUS_SUCCESS},
        {IOCTL_STORAGE_EJECT_MEDIA, {}, SCSIOP_START_STOP_UNIT, STATUS_SUCCESS},
        {IOCTL_STORAGE_MEDIA_REMOVAL, {1}, SCSIOP_MEDIUM_REMOVAL, STATUS_SUCCESS},
        {IOCTL_DISK_IS_WRITABLE, {}, SCSIOP_MODE_SENSE, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Code);
        d.ClearSrbs();
        // Each request must become exactly one SRB with the listed operation.
        EXPECT_EQ(Control(fdo, c.Code, c.Input, 0).Status, c.Status);
        ASSERT_EQ(d.Srbs().size(), 1u);
        EXPECT_EQ(d.Srbs()[0].Operation, c.Operation);
    }
    // d.Srbs() still holds the last case's SRB: IOCTL_DISK_IS_WRITABLE asks for every mode page.
    EXPECT_EQ(d.Srbs()[0].Cdb.MODE_SENSE.PageCode, MODE_SENSE_RETURN_ALL);
    d.WriteProtected = true;
    // Once the disk reports write protection, the same request fails.
    EXPECT_EQ(Control(fdo, IOCTL_DISK_IS_WRITABLE, {}, 0).Status, STATUS_MEDIA_WRITE_PROTECTED);
}

// SCSI pass-through: the caller's CDB reaches the disk as one SRB and the disk's own answer comes back in
// the record, with the data in the system buffer or in the caller's buffer (direct); CHECK CONDITION is a
// success whose sense the caller reads; a record that does not fit its buffers sends nothing; a handle
// without write access is refused.
TEST_F(StorageStack, ScsiPassThroughHandsOnTheDisksOwnAnswer) {
    ScsiDisk& d = AddDisk(16 << 20);
    // The disk answers commands it does not know with CHECK CONDITION and sense data.
    d.SenseOnUnknown = true;
    PDEVICE_OBJECT fdo = Fdo(d);
    constexpr ULONG kSense = 56, kData = 88; // behind the record: 32 bytes of sense room, then the data
    // Builds a pass-through record with 32 bytes of sense room at kSense, data at kData and a
    // five-second timeout.
    auto record = [](Bytes cdb, UCHAR dataIn, ULONG length) {
        SCSI_PASS_THROUGH spt{};
        spt.Length = sizeof(spt);
        spt.CdbLength = (UCHAR)cdb.size();
        spt.SenseInfoLength = 32;
        spt.DataIn = dataIn;
        spt.DataTransferLength = length;
        spt.TimeOutValue = 5;
        spt.DataBufferOffset = kData;
        spt.SenseInfoOffset = kSense;
        std::memcpy(spt.Cdb, cdb.data(), cdb.size());
        return spt;
    };
    // Copies the record into a zeroed buffer of size bytes, leaving room for sense and data behind
    // it.
    auto bytes = [](const auto& spt, size_t size) {
        Bytes b(size);
        std::memcpy(b.data(), &spt, sizeof(spt));
        return b;
    };
    // A 6-byte standard INQUIRY asking for 36 bytes.
    const Bytes inquiry{SCSIOP_INQUIRY, 0, 0, 0, 36, 0};

    d.ClearSrbs();
    // Only the 56-byte record is input; the output covers the record, the sense room and 36 bytes
    // of data.
    Reply standard =
        Control(fdo, IOCTL_SCSI_PASS_THROUGH, bytes(record(inquiry, SCSI_IOCTL_DATA_IN, 36), 56), kData + 36);
    ASSERT_EQ(standard.Status, STATUS_SUCCESS);
    ASSERT_EQ(standard.Data.size(), kData + 36);
    auto answered = As<SCSI_PASS_THROUGH>(standard);
    EXPECT_EQ(answered.ScsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(answered.DataTransferLength, 36u);
    // GOOD status returns no sense, so SenseInfoLength drops to 0.
    EXPECT_EQ(answered.SenseInfoLength, 0);
    // Bytes 8 to 15 of standard INQUIRY data are the vendor identification.
    EXPECT_EQ(std::string(standard.Data.begin() + kData + 8, standard.Data.begin() + kData + 16), "TESTDISK");
    ASSERT_EQ(d.Srbs().size(), 1u);
    EXPECT_EQ(d.Srbs()[0].Operation, SCSIOP_INQUIRY);
    // The SRB carries the caller's CDB length and transfer length unchanged.
    EXPECT_EQ(d.Srbs()[0].CdbLength, 6);
    EXPECT_EQ(d.Srbs()[0].DataTransferLength, 36u);

    // A command the disk does not know: its sense, and no data.
    Reply refused =
        Control(fdo, IOCTL_SCSI_PASS_THROUGH,
                bytes(record({0x4D, 0, 0x40, 0, 0, 0, 0, 0, 64, 0}, SCSI_IOCTL_DATA_IN, 64), 56), kData + 64);
    // The unknown 10-byte command still succeeds as an I/O control. No data moves, so the reply
    // ends after the 18 bytes of sense at kSense.
    ASSERT_EQ(refused.Status, STATUS_SUCCESS);
    ASSERT_EQ(refused.Data.size(), kSense + 18);
    answered = As<SCSI_PASS_THROUGH>(refused);
    EXPECT_EQ(answered.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(answered.SenseInfoLength, 18);
    EXPECT_EQ(answered.DataTransferLength, 0u);
    // In fixed-format sense data, byte 2 holds the sense key and byte 12 the additional sense
    // code.
    EXPECT_EQ(refused.Data[kSense + 2], SCSI_SENSE_ILLEGAL_REQUEST);
    EXPECT_EQ(refused.Data[kSense + 12], 0x20);

    // A block written from the system buffer, read back into the caller's own buffer.
    Bytes block(512);
    for (size_t i = 0; i < block.size(); i++) block[i] = (UCHAR)(i * 13 + 1);
    // WRITE(10) of one block at block 8: the block number's low byte is CDB byte 5 and the block
    // count's low byte is byte 8. The data follows the record in the input, so the output needs
    // only the record.
    Bytes write = bytes(record({SCSIOP_WRITE, 0, 0, 0, 0, 8, 0, 0, 1, 0}, SCSI_IOCTL_DATA_OUT, 512), kData + 512);
    std::copy(block.begin(), block.end(), write.begin() + kData);
    ASSERT_EQ(Control(fdo, IOCTL_SCSI_PASS_THROUGH, write, kData).Status, STATUS_SUCCESS);
    EXPECT_EQ(d.Read(8 * 512, 512), block);
    Bytes into(512);
    SCSI_PASS_THROUGH_DIRECT direct{};
    SCSI_PASS_THROUGH read = record({SCSIOP_READ, 0, 0, 0, 0, 8, 0, 0, 1, 0}, SCSI_IOCTL_DATA_IN, 512);
    // The direct record takes its fields from the read record, then DataBuffer points at the
    // caller's buffer, so the data lands in into rather than behind the record.
    std::memcpy(&direct, &read, sizeof(direct));
    direct.DataBuffer = into.data();
    Reply directRead = Control(fdo, IOCTL_SCSI_PASS_THROUGH_DIRECT, bytes(direct, kData), kData);
    ASSERT_EQ(directRead.Status, STATUS_SUCCESS);
    EXPECT_EQ(As<SCSI_PASS_THROUGH_DIRECT>(directRead).DataTransferLength, 512u);
    EXPECT_EQ(into, block);

    struct Case {
        const char* Name;
        ULONG Code;
        std::function<void(SCSI_PASS_THROUGH&)> Change;
        ULONG InputLength;
        ULONG OutputLength;
    };
    // Each case starts from a valid INQUIRY record and breaks one rule; every one must fail with
    // STATUS_INVALID_PARAMETER before any SRB is sent. For example, data beyond the output gets
    // kData + 35 bytes where kData + 36 are needed, and data over the record puts the data at byte
    // 40, inside the 56-byte record.
    const Case cases[] = {
        {"a record of another length", IOCTL_SCSI_PASS_THROUGH, [](auto& s) { s.Length = 44; }, 56, kData + 36},
        {"no CDB", IOCTL_SCSI_PASS_THROUGH, [](auto& s) { s.CdbLength = 0; }, 56, kData + 36},
        {"a CDB longer than 16 bytes", IOCTL_SCSI_PASS_THROUGH, [](auto& s) { s.CdbLength = 17; }, 56, kData + 36},
        {"an unknown direction", IOCTL_SCSI_PASS_THROUGH, [](auto& s) { s.DataIn = 3; }, 56, kData + 36},
        {"data beyond the output", IOCTL_SCSI_PASS_THROUGH, [](auto&) {}, 56, kData + 35},
        {"data over the record", IOCTL_SCSI_PASS_THROUGH, [](auto& s) { s.DataBufferOffset = 40; }, 56, kData + 36},
        {"sense beyond the output", IOCTL_SCSI_PASS_THROUGH, [](auto& s) { s.SenseInfoOffset = kData + 20; }, 56,
         kData + 36},
        {"more than the adapter moves", IOCTL_SCSI_PASS_THROUGH,
         [&d](auto& s) { s.DataTransferLength = d.MaximumTransferLength + 512; }, 56, 0x30000},
        {"an output shorter than the record", IOCTL_SCSI_PASS_THROUGH,
         [](auto& s) { s.DataTransferLength = s.SenseInfoLength = 0; }, 56, 40},
        {"direct data without a buffer", IOCTL_SCSI_PASS_THROUGH_DIRECT, [](auto& s) { s.DataBufferOffset = 0; }, kData,
         kData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SCSI_PASS_THROUGH spt = record(inquiry, SCSI_IOCTL_DATA_IN, 36);
        c.Change(spt);
        d.ClearSrbs();
        EXPECT_EQ(Control(fdo, c.Code, bytes(spt, c.InputLength), c.OutputLength).Status, STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(d.Srbs().empty());
    }

    // From a program: the handle needs write access as well as read access.
    struct Open {
        ACCESS_MASK Access;
        NTSTATUS Status;
    };
    // Both opens succeed; only the handle with write access as well may send the pass-through.
    for (Open o :
         {Open{FILE_READ_DATA, STATUS_ACCESS_DENIED}, Open{FILE_READ_DATA | FILE_WRITE_DATA, STATUS_SUCCESS}}) {
        SCOPED_TRACE(o.Access);
        sim::UserProcess program("probe.exe", sim::UserIdentity{"carol", true, 1, {}});
        NTSTATUS opened = STATUS_UNSUCCESSFUL, sent = STATUS_UNSUCCESSFUL;
        Bytes buffer = bytes(record(inquiry, SCSI_IOCTL_DATA_IN, 36), kData + 36);
        program.Run([&] {
            std::u16string text = u"\\??\\PhysicalDrive0";
            UNICODE_STRING name{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
            OBJECT_ATTRIBUTES oa;
            InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
            IO_STATUS_BLOCK iosb{};
            HANDLE handle;
            opened =
                NtCreateFile(&handle, o.Access | SYNCHRONIZE, &oa, &iosb, nullptr, 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
            if (!NT_SUCCESS(opened)) return;
            // The same buffer is the 56-byte input and the output, so on success the INQUIRY data
            // lands behind the record in it.
            sent = NtDeviceIoControlFile(handle, nullptr, nullptr, nullptr, &iosb, IOCTL_SCSI_PASS_THROUGH,
                                         buffer.data(), 56, buffer.data(), (ULONG)buffer.size());
            NtClose(handle);
        });
        ASSERT_EQ(opened, STATUS_SUCCESS);
        EXPECT_EQ(sent, o.Status);
        if (NT_SUCCESS(o.Status)) {
            EXPECT_EQ(std::string(buffer.begin() + kData + 8, buffer.begin() + kData + 16), "TESTDISK");
        }
    }
}

} // namespace
