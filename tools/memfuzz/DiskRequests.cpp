// Disk-mode volumes: creates of hard disks on the bus (with and without a file system, some with a letter),
// their disk and partition opened and closed by name and queried, while other threads unmount them and
// make others. Each disk gets a size of its own in the run, so that the model finds its number among the
// machine's drives; the answers of a disk in service are checked, those of one whose volume met an unmount
// only for their shape.
#include "Fuzzer.h"

#include <ntdddisk.h>
#include <ntddstor.h>
#include <ntddvol.h>

#include <algorithm>
#include <cstring>

namespace memfuzz {

namespace {

// "\??\X:", built from its characters: GCC 12 at -O2 takes the concatenation of a literal for an overrun.
std::u16string LetterPath(char16_t letter) { return std::u16string{u'\\', u'?', u'?', u'\\', letter, u':'}; }

constexpr size_t kMaxDiskOpensPerCaller = 4;
constexpr size_t kMaxLiveDisks = 4;
constexpr int kMaxDiskNumbers = 16;
// Disk sizes: 6 MiB (room for NTFS, whose smallest is 5 MiB) and a sector per serial, up to 8 MiB.
constexpr uint64_t kDiskBaseSectors = 12288;
constexpr uint64_t kDiskSizeSpread = 4096;
// The threads' own letters for their disks; the other letter requests stay below them.
constexpr char16_t kFirstDiskLetter = u'Q';
constexpr int kDiskLetters = 10;

// A hard disk as the managers ask for one.
constexpr uint32_t kDiskFlags = MEMV_MOUNT_MEMORY | MEMV_MOUNT_DISK_MODE | MEMV_MOUNT_STRIP_EXTRA_LETTERS |
                                MEMV_MOUNT_DISK_HIDDEN | MEMV_MOUNT_DISK_SILENT_INSTALL;

// Labels every file system takes (FAT's longest is 11 characters).
const char* const kDiskLabels[] = {"", "DISK", "RAM-DISK-01"};

template <typename Record>
std::vector<uint8_t> Bytes(const Record& record) {
    std::vector<uint8_t> bytes(sizeof(record));
    std::memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string NarrowByTruncation(const std::u16string& text) { return std::string(text.begin(), text.end()); }

std::u16string DriveName(int disk) { return Wide("\\??\\PhysicalDrive" + std::to_string(disk)); }

// The names a disk and its partition are opened by.
struct DiskName {
    const char* Kind;
    bool Partition;
    std::u16string (*Name)(int disk, char16_t letter);
};

const DiskName kDiskNames[] = {
    {"drive", false, [](int disk, char16_t) { return DriveName(disk); }},
    {"whole disk", false,
     [](int disk, char16_t) { return Wide("\\Device\\Harddisk" + std::to_string(disk) + "\\Partition0"); }},
    {"disk device", false,
     [](int disk, char16_t) {
         return Wide("\\Device\\Harddisk" + std::to_string(disk) + "\\DR" + std::to_string(disk));
     }},
    {"partition", true,
     [](int disk, char16_t) { return Wide("\\Device\\Harddisk" + std::to_string(disk) + "\\Partition1"); }},
    {"letter", true, [](int, char16_t letter) { return LetterPath(letter); }},
};

struct DiskAccess {
    ACCESS_MASK Access;
    const char* Name;
};

const DiskAccess kDiskAccess[] = {
    {FILE_READ_ATTRIBUTES, "FILE_READ_ATTRIBUTES"},
    {GENERIC_READ, "GENERIC_READ"},
    {GENERIC_READ | GENERIC_WRITE, "GENERIC_READ|GENERIC_WRITE"},
};

bool CanRead(ACCESS_MASK access) { return (access & (GENERIC_READ | FILE_READ_DATA)) != 0; }

// A handle through the file system on the partition is answered by it once that was dismounted.
bool FileSystemAnswered(const Answer& answer) { return answer.Status == STATUS_VOLUME_DISMOUNTED; }

} // namespace

void FuzzThread::DiskRequest(Caller& caller) {
    switch (m_Random.Weighted({25, 10, 30, 12, 23})) {
    case 0: return CreateDisk(caller);
    case 1: {
        VolumePtr disk = m_Shared.Model.PickDisk(m_Random);
        if (disk) Unmount(caller, disk, m_Random.Chance(40), m_Random.Chance(50));
        return;
    }
    case 2: return OpenDisk(caller);
    case 3: return CloseDisk(caller);
    default: return QueryDisk(caller);
    }
}

int FuzzThread::FindDisk(uint64_t size) {
    for (int disk = 0; disk < kMaxDiskNumbers; disk++) {
        HANDLE handle = nullptr;
        if (!NT_SUCCESS(OpenByName(DriveName(disk), FILE_READ_ATTRIBUTES, &handle).Status)) continue;
        DISK_GEOMETRY_EX geometry{};
        Answer answer =
            DeviceControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof(geometry));
        CloseHandle(handle);
        if (NT_SUCCESS(answer.Status) && (uint64_t)geometry.DiskSize.QuadPart == size) return disk;
    }
    return -1;
}

void FuzzThread::CreateDisk(Caller& caller) {
    VolumeModel& model = m_Shared.Model;
    if (model.LiveDiskCount() >= kMaxLiveDisks || model.LiveCount() >= 8 + kMaxLiveDisks) return;
    const uint64_t size = (kDiskBaseSectors + model.NextDiskSerial() % kDiskSizeSpread) * kSector;
    uint32_t flags = kDiskFlags;
    if (m_Random.Chance(30)) flags |= MEMV_MOUNT_ALL_USERS;
    if (m_Random.Chance(15)) flags |= MEMV_MOUNT_REMOVABLE;
    // Without a file system the engine gives the disk its first layout; with one it writes the layout and
    // the file system itself.
    static const uint32_t kFileSystems[] = {FILE_SYSTEM_FAT, FILE_SYSTEM_EXFAT, FILE_SYSTEM_NTFS};
    const uint32_t fileSystem =
        m_Random.Chance(50) ? FILE_SYSTEM_NONE : kFileSystems[m_Random.Below(std::size(kFileSystems))];
    if (!fileSystem) flags |= MEMV_MOUNT_DISK_INITIALIZE;
    const std::string label = fileSystem ? kDiskLabels[m_Random.Below(std::size(kDiskLabels))] : "";

    CreateVolumeRequest request{size, flags, 0, fileSystem, 0, (uint16_t)label.size(), 0};
    std::vector<uint8_t> input = Bytes(request);
    // The label and its terminator, copied into room made first (an insert at the end trips GCC 12's
    // array-bounds check at -O2).
    const size_t labelAt = input.size();
    input.resize(labelAt + label.size() + 2, 0);
    std::copy(label.begin(), label.end(), input.begin() + (ptrdiff_t)labelAt);
    std::vector<uint8_t> reply;
    Answer answer = SendControl(caller, caller.Control, IOCTL_MEMV_CREATE_MEMORY_VOLUME, "CREATE_MEMORY_VOLUME (disk)",
                                input, 16, &reply);
    if (answer.Status != STATUS_SUCCESS || answer.Information != 16)
        return Fail(CHECK_REPLIES, "a well-formed disk-mode create answers success with its MountResult");
    MountResult result;
    std::memcpy(&result, reply.data(), sizeof(result));
    if ((result.NtStatus == 0) != (result.VolumeHandle != 0))
        return Fail(CHECK_REPLIES, "a MountResult's handle must be given exactly when NtStatus is 0");
    if (result.NtStatus != 0) {
        // The wait for the partition's volume goes by the machine's clock, which runs fast: a loaded machine
        // may take longer than the wait. Any other refusal of a well-formed disk is the engine's fault.
        if (result.NtStatus != (uint32_t)STATUS_DEVICE_NOT_READY)
            Fail(CHECK_REPLIES, "a well-formed disk-mode create was refused with " + StatusText(result.NtStatus));
        return;
    }

    auto made = std::make_shared<ModelVolume>();
    made->Handle = result.VolumeHandle;
    made->Size = size;
    made->Creator = caller.Process->Caller();
    made->AllUsers = (flags & MEMV_MOUNT_ALL_USERS) != 0;
    made->Removable = (flags & MEMV_MOUNT_REMOVABLE) != 0;
    made->FileSystem = fileSystem;
    made->DiskMode = true;
    made->PartitionLength = size - kSector;
    // The model has the volume only once its disk and letter are known: no other thread reaches it before.
    made->DiskNumber = FindDisk(size);
    if (made->DiskNumber >= 0) GiveDiskLetter(caller, made);
    AddVolume(made);
    m_DisksMade++;
    if (made->DiskNumber < 0)
        Fail(CHECK_REPLIES, "no drive of the machine is the new disk of " + std::to_string(size) + " bytes");
    CheckListed(caller, made, true);
}

void FuzzThread::GiveDiskLetter(Caller& caller, const VolumePtr& disk) {
    if (m_Index >= kDiskLetters || !m_Random.Chance(40)) return;
    if (m_LetterHolder && !m_LetterHolder->Unmounted) return;
    const char16_t letter = (char16_t)(kFirstDiskLetter + m_Index);
    LinkRequest request{};
    request.DriveLetter = letter;
    request.LinkKind = LINK_KIND_CREATE;
    request.VolumeHandle = disk->Handle;
    request.Partition = m_Random.Chance(70) ? MEMV_ALL_PARTITIONS : 1;
    Answer answer = SendControl(caller, caller.Control, IOCTL_MEMV_MANAGE_LETTERS, "MANAGE_LETTERS (disk)",
                                Bytes(request), 0, nullptr);
    if (!NT_SUCCESS(answer.Status)) {
        // The letter may still be on an earlier disk whose removal did not carry out its unmount.
        if (answer.Status != STATUS_OBJECT_NAME_COLLISION || !m_LetterHolder || !m_LetterHolder->Doubtful)
            Fail(CHECK_REPLIES, "a letter for a new disk answered " + StatusText(answer.Status));
        return;
    }
    disk->Letter = letter;
    m_LetterHolder = disk;
    // The letter leads to the disk's partition.
    STORAGE_DEVICE_NUMBER number{};
    HANDLE handle = nullptr;
    m_Log.Begin(caller.Process->Caller(), "open", "letter of the new disk", 0, nullptr, 0, 0);
    Answer open = OpenByName(LetterPath(letter), FILE_READ_ATTRIBUTES, &handle);
    m_Log.End(open.Status, open.Information);
    Answer query = open;
    if (NT_SUCCESS(open.Status)) {
        query = DeviceControl(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number));
        CloseHandle(handle);
    }
    if (!NT_SUCCESS(query.Status) || (int)number.DeviceNumber != disk->DiskNumber || number.PartitionNumber != 1)
        Fail(CHECK_REPLIES, "the new disk's letter leads to disk " + std::to_string(number.DeviceNumber) +
                                " partition " + std::to_string(number.PartitionNumber) + " (" +
                                StatusText(query.Status) + "), not disk " + std::to_string(disk->DiskNumber));
}

void FuzzThread::OpenDisk(Caller& caller) {
    if (caller.DiskOpens.size() >= kMaxDiskOpensPerCaller) CloseDisk(caller);
    VolumePtr volume = m_Shared.Model.PickDisk(m_Random);
    if (!volume || volume->DiskNumber < 0) return;
    const DiskName* name = &kDiskNames[m_Random.Below(std::size(kDiskNames))];
    if (!volume->Letter && !std::strcmp(name->Kind, "letter")) name = &kDiskNames[0];
    const DiskAccess& access = kDiskAccess[m_Random.Below(std::size(kDiskAccess))];
    const std::u16string path = name->Name(volume->DiskNumber, volume->Letter);
    const uint64_t changesBefore = volume->Changes;
    // A handle of a disk that went may be on this one, opened by the name that disk left it.
    const uint64_t closesBefore = m_Shared.Model.UseOf(*volume).Closes;
    const bool liveBefore = volume->Live();
    volume->Opens++;
    volume->OpenAttempts++;
    HANDLE handle = nullptr;
    m_Log.Begin(caller.Process->Caller(), "open", NarrowByTruncation(path) + " for " + access.Name, 0, nullptr, 0, 0);
    Answer answer = OpenByName(path, access.Access, &handle);
    m_Log.End(answer.Status, answer.Information);
    m_Requests++;
    bool stable = liveBefore && volume->Live() && volume->Changes == changesBefore;
    // The partition's file system: locked by a format, dismounted, or left by RAW at another handle's last
    // close (or the engine's own open and close of it for a flushing save).
    if (name->Partition && volume->FileSystemTouched) stable = false;
    if (FileSystemAnswered(answer) && (m_Shared.Model.UseOf(*volume).Closes != closesBefore || volume->SavesPossible))
        stable = false;
    if (!std::strcmp(name->Kind, "letter") && volume->LettersTouched) stable = false;
    if (NT_SUCCESS(answer.Status)) {
        caller.DiskOpens.push_back({volume, handle, access.Access, name->Partition});
    } else {
        volume->Opens--;
    }
    if (stable && answer.Status != STATUS_SUCCESS)
        Fail(CHECK_REPLIES, std::string("an open of a disk in service by its ") + name->Kind + " name for " +
                                access.Name + " answered " + StatusText(answer.Status));
}

void FuzzThread::CloseDisk(Caller& caller) {
    if (caller.DiskOpens.empty()) return;
    // Handles of disks whose volume went are closed first, so that the disk can go.
    size_t index = m_Random.Below(caller.DiskOpens.size());
    for (size_t i = 0; i < caller.DiskOpens.size(); i++) {
        if (caller.DiskOpens[i].Volume->Unmounted) index = i;
    }
    DiskOpen open = caller.DiskOpens[index];
    caller.DiskOpens.erase(caller.DiskOpens.begin() + (long)index);
    m_Log.Begin(caller.Process->Caller(), "close", open.Partition ? "partition" : "disk", 0, nullptr, 0, 0);
    CloseHandle(open.Handle);
    m_Log.End(0, 0);
    open.Volume->Closes++;
    open.Volume->Opens--;
}

void FuzzThread::QueryDisk(Caller& caller) {
    if (caller.DiskOpens.empty()) return OpenDisk(caller);
    DiskOpen& open = caller.DiskOpens[m_Random.Below(caller.DiskOpens.size())];
    ModelVolume& volume = *open.Volume;
    struct Query {
        uint32_t Code;
        const char* Name;
        uint32_t Length;
    };
    static const Query kQueries[] = {
        {IOCTL_STORAGE_GET_DEVICE_NUMBER, "STORAGE_GET_DEVICE_NUMBER", sizeof(STORAGE_DEVICE_NUMBER)},
        {IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, "DISK_GET_DRIVE_GEOMETRY_EX", sizeof(DISK_GEOMETRY_EX)},
        {IOCTL_DISK_GET_LENGTH_INFO, "DISK_GET_LENGTH_INFO", sizeof(GET_LENGTH_INFORMATION)},
        {IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, "VOLUME_GET_VOLUME_DISK_EXTENTS", sizeof(VOLUME_DISK_EXTENTS)},
    };
    // Disk extents are a volume's: only partitions are asked.
    const Query& query = kQueries[m_Random.Below(std::size(kQueries) - (open.Partition ? 0 : 1))];
    // Room for the answer mostly; else none, or a byte short.
    uint32_t output = query.Length;
    if (m_Random.Chance(20)) output = m_Random.Chance(50) ? 0 : query.Length - 1;
    const uint64_t changesBefore = volume.Changes;
    const bool liveBefore = volume.Live();
    std::vector<uint8_t> reply;
    Answer answer =
        SendControl(caller, open.Handle, query.Code,
                    std::string(query.Name) + " on " + (open.Partition ? "partition" : "disk"), {}, output, &reply);
    const bool stable = liveBefore && volume.Live() && volume.Changes == changesBefore && !FileSystemAnswered(answer) &&
                        !(open.Partition && volume.FileSystemTouched);
    if (!stable || output != query.Length) return;
    auto fail = [&](const std::string& what) {
        Fail(CHECK_REPLIES, std::string(query.Name) + " on the " + (open.Partition ? "partition" : "disk") +
                                " of a disk in service: " + what + " (" + StatusText(answer.Status) + ")");
    };
    switch (query.Code) {
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
        STORAGE_DEVICE_NUMBER number;
        std::memcpy(&number, reply.data(), sizeof(number));
        if (answer.Status != STATUS_SUCCESS || number.DeviceType != FILE_DEVICE_DISK ||
            (int)number.DeviceNumber != volume.DiskNumber || number.PartitionNumber != (open.Partition ? 1u : 0u))
            fail("disk " + std::to_string(number.DeviceNumber) + " partition " +
                 std::to_string(number.PartitionNumber));
        break;
    }
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
        DISK_GEOMETRY_EX geometry;
        std::memcpy(&geometry, reply.data(), sizeof(geometry));
        if (answer.Status != STATUS_SUCCESS || (uint64_t)geometry.DiskSize.QuadPart != volume.Size)
            fail("a disk of " + std::to_string(geometry.DiskSize.QuadPart) + " bytes");
        break;
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
        if (!CanRead(open.Access)) {
            if (answer.Status != STATUS_ACCESS_DENIED) fail("answered a handle without read access");
            break;
        }
        GET_LENGTH_INFORMATION length;
        std::memcpy(&length, reply.data(), sizeof(length));
        const uint64_t expected = open.Partition ? volume.PartitionLength : volume.Size;
        if (answer.Status != STATUS_SUCCESS || (uint64_t)length.Length.QuadPart != expected)
            fail(std::to_string(length.Length.QuadPart) + " bytes, not " + std::to_string(expected));
        break;
    }
    default: {
        VOLUME_DISK_EXTENTS extents;
        std::memcpy(&extents, reply.data(), sizeof(extents));
        const DISK_EXTENT& extent = extents.Extents[0];
        if (answer.Status != STATUS_SUCCESS || extents.NumberOfDiskExtents != 1 ||
            (int)extent.DiskNumber != volume.DiskNumber || extent.StartingOffset.QuadPart != kSector ||
            (uint64_t)extent.ExtentLength.QuadPart != volume.PartitionLength)
            fail("disk " + std::to_string(extent.DiskNumber) + " from " +
                 std::to_string(extent.StartingOffset.QuadPart) + " for " +
                 std::to_string(extent.ExtentLength.QuadPart));
        break;
    }
    }
}

} // namespace memfuzz
