// volread: copies a RAM disk of the running machine into a host file, so that independent tools can check
// it. A program of the machine: run it through memhost run.
//
//   memhost run -- volread LETTER FILE
//   memhost run -- volread --disk LETTER FILE
//
// LETTER is a drive letter ("R" or "R:"), opened as "\\.\R:" is, or the NT name of a volume device
// ("\Device\..."). The volume's length comes from IOCTL_DISK_GET_LENGTH_INFO; its sectors are read with
// NtReadFile a megabyte at a time into FILE, all-zero megabytes as holes.
//
// With --disk the whole disk the volume lies on is copied instead (master boot record, every partition and
// what lies between them), read from "\\.\PhysicalDriveN": the disk's number is the one the volume answers
// to IOCTL_STORAGE_GET_DEVICE_NUMBER, else the disk of its first extent (IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS).
// A volume that is on no disk (a RAM disk in volume mode) is refused.
//
// Exit 0 when the whole volume (or disk) was copied, 1 on a failure (printed), 2 on bad usage.
#include "DeviceCalls.h"
#include "VolumeCopy.h"

#include <ntdddisk.h>
#include <ntddstor.h>
#include <ntddvol.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
// The disk number of an extent that lies on no disk.
constexpr ULONG kNoDisk = 0xFFFFFFFF;

const char Usage[] = "usage: volread LETTER|DEVICE FILE\n"
                     "       volread --disk LETTER|DEVICE FILE\n";

// The name to open: "\??\R:" for a letter, the device's own name as given.
bool VolumeName(const std::string& text, std::u16string* name) {
    bool letter = (text.size() == 1 || (text.size() == 2 && text[1] == ':')) && std::isalpha((unsigned char)text[0]);
    if (letter) {
        *name = u"\\??\\";
        *name += (char16_t)std::toupper((unsigned char)text[0]);
        *name += u':';
        return true;
    }
    if (text.size() < 2 || text[0] != '\\') return false;
    name->assign(text.begin(), text.end());
    return true;
}

// The number of the disk the volume lies on; FALSE when it lies on none.
bool DiskOfVolume(HANDLE volume, ULONG* disk) {
    STORAGE_DEVICE_NUMBER number{};
    if (NT_SUCCESS(engineclient::DeviceControl(volume, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                                               sizeof(number)))) {
        *disk = number.DeviceNumber;
        return true;
    }
    // A basic volume has one extent; of a volume over several disks, the disk of its first is copied.
    VOLUME_DISK_EXTENTS extents{};
    NTSTATUS status = engineclient::DeviceControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents,
                                                  sizeof(extents));
    if ((!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) || extents.NumberOfDiskExtents == 0 ||
        extents.Extents[0].DiskNumber == kNoDisk) {
        return false;
    }
    *disk = extents.Extents[0].DiskNumber;
    return true;
}

// Copies the open device (a volume or a whole disk) of the given length into FILE.
int CopyDevice(HANDLE device, const char* shown, const char* file) {
    GET_LENGTH_INFORMATION length{};
    NTSTATUS status =
        engineclient::DeviceControl(device, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length));
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "volread: cannot ask the length of %s: 0x%08X\n", shown, (unsigned)status);
        return ExitFailed;
    }
    FILE* out = std::fopen(file, "wb");
    if (!out) {
        std::fprintf(stderr, "volread: cannot write %s\n", file);
        return ExitFailed;
    }
    std::string error;
    int code = ExitFailed;
    if (engineclient::CopyVolume(device, (uint64_t)length.Length.QuadPart, out, &error)) {
        std::printf("copied %llu bytes of %s into %s\n", (unsigned long long)length.Length.QuadPart, shown, file);
        code = 0;
    } else {
        std::fprintf(stderr, "volread: %s\n", error.c_str());
    }
    if (std::fclose(out) != 0 && code == 0) {
        std::fprintf(stderr, "volread: cannot write %s\n", file);
        code = ExitFailed;
    }
    return code;
}

} // namespace

int main(int argc, char** argv) {
    bool wholeDisk = argc == 4 && std::strcmp(argv[1], "--disk") == 0;
    const int first = wholeDisk ? 2 : 1;
    std::u16string name;
    if (argc != first + 2 || !VolumeName(argv[first], &name) || !*argv[first + 1]) {
        std::fputs(Usage, stderr);
        return ExitUsage;
    }
    const char* shown = argv[first];
    const char* file = argv[first + 1];
    // The disk's number needs no access to the volume's data.
    HANDLE volume = nullptr;
    NTSTATUS status = engineclient::OpenDevice(name, wholeDisk ? FILE_READ_ATTRIBUTES : GENERIC_READ, &volume);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "volread: cannot open %s: 0x%08X\n", shown, (unsigned)status);
        return ExitFailed;
    }
    if (!wholeDisk) {
        int code = CopyDevice(volume, shown, file);
        NtClose(volume);
        return code;
    }
    ULONG number = 0;
    bool onDisk = DiskOfVolume(volume, &number);
    NtClose(volume);
    if (!onDisk) {
        std::fprintf(stderr, "volread: %s is not on a disk\n", shown);
        return ExitFailed;
    }
    std::string driveText = "\\??\\PhysicalDrive" + std::to_string(number);
    HANDLE disk = nullptr;
    status = engineclient::OpenDevice(std::u16string(driveText.begin(), driveText.end()), GENERIC_READ, &disk);
    std::string drive = "PhysicalDrive" + std::to_string(number);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "volread: cannot open %s, the disk of %s: 0x%08X\n", drive.c_str(), shown,
                     (unsigned)status);
        return ExitFailed;
    }
    int code = CopyDevice(disk, drive.c_str(), file);
    NtClose(disk);
    return code;
}
