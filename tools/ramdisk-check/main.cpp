// ramdisk-check: a user's program on the machine makes a RAM disk, checks it and removes it again.
//
//   ramdisk-check [--size BYTES[K|M|G]] [--fs fat|fat32|exfat|ntfs] [--label TEXT] [--folder DIR | DIR]
//
// The machine's folder is DIR, else $MEMHOST_FOLDER, else a fresh temporary folder (kept, so that the copy
// of the volume can be looked at). The machine boots from it as the machine process boots it (set up on
// its first boot, then the drivers its registry configures: the disk bus stand-in and the engine memve);
// a program running as a non-administrator user creates a RAM volume (64 MiB FAT32 "RAMDISK" by default),
// queries it, reads its boot sector and writes a sector through the volume device, copies the volume to
// <folder>/ramdisk.img for the file system's own checker, and unmounts it with wipe. The RAM disk has the
// drive letter R while it lives: the letter's link, the unique id the volume answers and its MountedDevices
// value are printed before it goes. Then the machine shuts down; no pool block may be left.
//
// Every step is printed. Exit 0 when all went well, 1 on any failure, 2 on bad usage.
#include "BootedMachine.h"
#include "DeviceCalls.h"
#include "DriveLetters.h"
#include "LetterReport.h"
#include "EngineClient.h"
#include "EngineRequests.h"
#include "MachineFolder.h"
#include "VolumeCopy.h"
#include "VolumeOptions.h"
#include "VolumesGone.h"

#include <sim/Machine.h>
#include <sim/Memory.h>
#include <sim/User.h>
#include <sim/Verifier.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace engineclient;

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr ULONG SectorSize = 512;
constexpr char16_t RamDiskLetter = u'R';

const char Usage[] = "usage: ramdisk-check [--size BYTES[K|M|G]] [--fs fat|fat32|exfat|ntfs] [--label TEXT] "
                     "[--folder DIR | DIR]\n";

void Say(const char* format, auto... args) {
    std::printf(format, args...);
    std::printf("\n");
    std::fflush(stdout);
}

// Prints the failure of a step when the status is not a success; TRUE then.
bool Failed(const char* step, NTSTATUS status) {
    if (NT_SUCCESS(status)) return false;
    std::fprintf(stderr, "ramdisk-check: %s: 0x%08X\n", step, (unsigned)status);
    return true;
}

struct Options {
    VolumeRequest Volume{64ull << 20, MEMV_MOUNT_MEMORY, FILE_SYSTEM_FAT32, 0, "RAMDISK"};
    std::string Folder;
};

std::optional<Options> ParseCommandLine(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        if (argument.rfind("--", 0) != 0) {
            if (!options.Folder.empty()) return std::nullopt;
            options.Folder = argument;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        std::string value = argv[++i];
        if (argument == "--size") {
            auto number = ParseNumber(value, true);
            if (!number || *number == 0) return std::nullopt;
            options.Volume.Size = *number;
        } else if (argument == "--fs") {
            auto code = ParseFileSystem(value);
            if (!code) return std::nullopt;
            options.Volume.FileSystem = *code;
        } else if (argument == "--label") {
            if (value.size() > 0xFFFF) return std::nullopt;
            options.Volume.Label = value;
        } else if (argument == "--folder") {
            if (!options.Folder.empty() || value.empty()) return std::nullopt;
            options.Folder = value;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llX", (unsigned long long)value);
    return text;
}

std::string FlagNames(uint32_t flags) {
    struct Name {
        uint32_t Bit;
        const char* Text;
    };
    static const Name names[] = {
        {VOLUME_FLAG_REMOVABLE, "removable"},
        {VOLUME_FLAG_EJECT_REQUESTED, "eject-requested"},
        {VOLUME_FLAG_LINKED, "linked"},
        {VOLUME_FLAG_MEMORY, "memory"},
        {VOLUME_FLAG_READ_ONLY, "read-only"},
        {VOLUME_FLAG_DISK_MODE, "disk-mode"},
        {VOLUME_FLAG_STRIP_EXTRA_LETTERS, "strip-extra-letters"},
        {VOLUME_FLAG_COMMAND_PENDING, "command-pending"},
        {VOLUME_FLAG_THREAD_RUNNING, "thread-running"},
        {VOLUME_FLAG_ONLINE, "online"},
        {VOLUME_FLAG_FORCED_OFFLINE, "forced-offline"},
        {VOLUME_FLAG_DEVICE_REMOVED, "device-removed"},
        {VOLUME_FLAG_RELEASED, "released"},
        {VOLUME_FLAG_DESTROYING, "destroying"},
    };
    std::string text;
    for (const Name& name : names) {
        if (flags & name.Bit) text += (text.empty() ? "" : " ") + std::string(name.Text);
    }
    return text.empty() ? "none" : text;
}

std::string Printable(const uint8_t* bytes, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; i++) text += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? (char)bytes[i] : '.';
    return text;
}

// What the boot sector of each file system names itself: the OEM name at 3, or the FAT type field (at 54
// for FAT12/16, at 82 for FAT32).
struct BootSectorCheck {
    uint32_t FileSystem;
    size_t TypeOffset;
    const char* Type;
};

const BootSectorCheck kBootSectorChecks[] = {
    {FILE_SYSTEM_FAT, 54, "FAT"},
    {FILE_SYSTEM_FAT32, 82, "FAT32   "},
    {FILE_SYSTEM_EXFAT, 3, "EXFAT   "},
    {FILE_SYSTEM_NTFS, 3, "NTFS    "},
};

bool CheckBootSector(const std::array<uint8_t, SectorSize>& sector, uint32_t fileSystem) {
    Say("  boot sector: OEM name \"%s\", signature %02X %02X", Printable(&sector[3], 8).c_str(), sector[510],
        sector[511]);
    for (const BootSectorCheck& check : kBootSectorChecks) {
        if (check.FileSystem != fileSystem) continue;
        size_t length = std::strlen(check.Type);
        std::string found = Printable(&sector[check.TypeOffset], 8);
        bool ok = std::memcmp(&sector[check.TypeOffset], check.Type, length) == 0 && sector[510] == 0x55 &&
                  sector[511] == 0xAA;
        Say("  file system named at offset %zu: \"%s\" (%s expected): %s", check.TypeOffset, found.c_str(),
            FileSystemName(fileSystem), ok ? "ok" : "WRONG");
        return ok;
    }
    return true;
}

// A sector in the middle of the volume is read, overwritten with a pattern, read back and compared, then
// given its old bytes again, so the file system on it is left as it was.
bool WriteAndReadBack(HANDLE volume, uint64_t volumeSize) {
    uint64_t sector = volumeSize / SectorSize / 2;
    uint64_t offset = sector * SectorSize;
    std::array<uint8_t, SectorSize> original{}, pattern{}, back{};
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = (uint8_t)(i * 7 + sector);
    std::memcpy(pattern.data(), "memhost!", 8);
    if (Failed("read the sector", ReadFully(volume, original.data(), SectorSize, (LONGLONG)offset)) ||
        Failed("write the sector", WriteFully(volume, pattern.data(), SectorSize, (LONGLONG)offset)) ||
        Failed("read the sector back", ReadFully(volume, back.data(), SectorSize, (LONGLONG)offset))) {
        return false;
    }
    bool same = back == pattern;
    Say("  wrote sector %llu (offset %s) with a pattern and read it back: %s", (unsigned long long)sector,
        Hex(offset).c_str(), same ? "same bytes" : "DIFFERENT bytes");
    if (Failed("restore the sector", WriteFully(volume, original.data(), SectorSize, (LONGLONG)offset)) ||
        Failed("read the restored sector", ReadFully(volume, back.data(), SectorSize, (LONGLONG)offset))) {
        return false;
    }
    bool restored = back == original;
    Say("  restored its old bytes: %s", restored ? "same bytes" : "DIFFERENT bytes");
    return same && restored;
}

// The file system's own checker on the host, found on PATH or in the system folders.
struct Checker {
    uint32_t FileSystem;
    const char* Program;
    const char* Options;
};

const Checker kCheckers[] = {
    {FILE_SYSTEM_FAT, "fsck.fat", "-n"},
    {FILE_SYSTEM_FAT32, "fsck.fat", "-n"},
    {FILE_SYSTEM_EXFAT, "fsck.exfat", "-n"},
    {FILE_SYSTEM_NTFS, "ntfsfix", "-n"},
};

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = std::string(path ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        std::string folder = folders.substr(start, end - start);
        if (!folder.empty()) {
            std::string candidate = folder + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return "";
}

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// TRUE unless the checker ran and found fault; a missing checker is said and not counted as a failure.
bool RunChecker(uint32_t fileSystem, const std::string& file) {
    const Checker* checker = nullptr;
    for (const Checker& c : kCheckers) {
        if (c.FileSystem == fileSystem) checker = &c;
    }
    if (!checker) {
        Say("  no file system on the volume: nothing to check");
        return true;
    }
    std::string program = FindProgram(checker->Program);
    if (program.empty()) {
        Say("  %s is not installed: the copy was not checked", checker->Program);
        return true;
    }
    std::string command = Quote(program) + " " + checker->Options + " " + Quote(file) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        Say("  cannot run %s: %s", checker->Program, std::strerror(errno));
        return false;
    }
    char line[512];
    while (std::fgets(line, sizeof(line), pipe)) {
        line[std::strcspn(line, "\n")] = 0;
        Say("    | %s", line);
    }
    int status = pclose(pipe);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    Say("  %s %s: %s (exit %d)", checker->Program, checker->Options, code == 0 ? "clean" : "FOUND PROBLEMS", code);
    return code == 0;
}

// The RAM disk between the program's two steps.
struct RamDisk {
    uint64_t Handle = 0;
    std::string UniqueId;
    bool Lettered = false;
};

// The user-mode program's first part; each step is printed, a failed one ends it. The volume is left for
// the second part (RemoveRamDisk) once it has been created.
bool MakeRamDisk(const Options& options, const std::string& folder, RamDisk* disk) {
    EngineClient engine;
    if (Failed("open the control device", engine.OpenStatus)) return false;
    Say("opened the engine's control device %s", Narrow(MEMV_CONTROL_WIN32_NAME).c_str());

    const VolumeRequest& request = options.Volume;
    MountResult result{};
    if (Failed("create the volume", engine.CreateVolume(CreateVolumeInput(request), &result))) return false;
    if (result.NtStatus != 0) {
        Say("the engine refused the volume: NtStatus 0x%08X ImageStatus 0x%08X", result.NtStatus, result.ImageStatus);
        return false;
    }
    uint64_t handle = result.VolumeHandle;
    disk->Handle = handle;
    std::u16string device;
    bool ok = !Failed("device name", engine.DeviceName(handle, &device));
    Say("created a %llu-byte %s RAM volume labelled \"%s\": handle %s, device %s", (unsigned long long)request.Size,
        FileSystemName(request.FileSystem), request.Label.c_str(), Hex(handle).c_str(), Narrow(device).c_str());
    if (ok) {
        NTSTATUS status = GiveLetter(engine, handle, RamDiskLetter, false, 0);
        disk->Lettered = NT_SUCCESS(status);
        Say("gave the volume the drive letter %c: status 0x%08X", (char)RamDiskLetter, (unsigned)status);
        ok = disk->Lettered;
    }

    VolumeInfoReply info{};
    if (ok && !Failed("query the volume", engine.Query(handle, &info))) {
        std::string letters;
        for (unsigned i = 0; i < info.AdditionalLetterCount && i < MEMV_MAX_ADDITIONAL_LETTERS; i++) {
            letters += (letters.empty() ? "" : " ") + std::string(1, (char)info.AdditionalLetters[i]);
        }
        Say("queried the volume:");
        Say("  Flags %s (%s), Properties %s, VolumeSize %llu", Hex(info.Flags).c_str(), FlagNames(info.Flags).c_str(),
            Hex(info.Properties).c_str(), (unsigned long long)info.VolumeSize);
        Say("  DriveLetter %s, SessionId %u, LogonId %s, SessionLocal %u, PagingFileCount %u, additional letters: %s",
            info.DriveLetter ? std::string(1, (char)info.DriveLetter).c_str() : "none", info.SessionId,
            Hex(info.LogonId).c_str(), info.SessionLocal, info.PagingFileCount,
            letters.empty() ? "none" : letters.c_str());
        if (info.VolumeSize != request.Size || !(info.Flags & VOLUME_FLAG_MEMORY)) {
            Say("  the volume is not the memory volume of %llu bytes that was asked for",
                (unsigned long long)request.Size);
            ok = false;
        }
    } else {
        ok = false;
    }

    HANDLE volume = nullptr;
    if (ok && !Failed("open the volume device", OpenDevice(device, GENERIC_READ | GENERIC_WRITE, &volume))) {
        Say("opened the volume device %s for read and write", Narrow(device).c_str());
        ok = !Failed("the unique id", QueryUniqueId(volume, &disk->UniqueId));
        std::array<uint8_t, SectorSize> boot{};
        ok = !Failed("read the boot sector", ReadFully(volume, boot.data(), SectorSize, 0)) &&
             CheckBootSector(boot, request.FileSystem);
        ok = ok && WriteAndReadBack(volume, info.VolumeSize);

        std::string dump = folder + "/ramdisk.img";
        FILE* out = ok ? std::fopen(dump.c_str(), "wb") : nullptr;
        if (ok && !out) {
            Say("cannot make %s: %s", dump.c_str(), std::strerror(errno));
            ok = false;
        }
        if (out) {
            std::string error;
            ok = CopyVolume(volume, info.VolumeSize, out, &error);
            if (!ok) Say("  %s", error.c_str());
            ok = std::fclose(out) == 0 && ok;
            Say("copied the volume through its device to %s: %s", dump.c_str(), ok ? "done" : "FAILED");
        }
        NtClose(volume);
        if (ok) {
            Say("checked the copy with the file system's own checker:");
            ok = RunChecker(request.FileSystem, dump);
        }
    } else {
        ok = false;
    }

    return ok;
}

// The second part: the letter goes, then the volume, wiped.
bool RemoveRamDisk(const RamDisk& disk) {
    EngineClient engine;
    if (Failed("open the control device", engine.OpenStatus)) return false;
    bool ok = true;
    if (disk.Lettered) {
        NTSTATUS status = RemoveLetters(engine, disk.Handle);
        Say("removed the drive letter: status 0x%08X", (unsigned)status);
        ok = NT_SUCCESS(status);
    }
    NTSTATUS status = engine.Unmount(disk.Handle, false, true);
    Say("unmounted the volume with wipe: status 0x%08X", (unsigned)status);
    return NT_SUCCESS(status) && ok;
}

} // namespace

int main(int argc, char** argv) {
    auto options = ParseCommandLine(argc, argv);
    if (!options) {
        std::fputs(Usage, stderr);
        return ExitUsage;
    }
    std::string folder = machine::ChooseMachineFolder(options->Folder);
    if (folder.empty()) {
        std::fprintf(stderr, "ramdisk-check: cannot make the machine's folder: %s\n", std::strerror(errno));
        return ExitFailed;
    }

    int reports = 0;
    sim::SetReportHandler([&](const std::string& text) {
        Say("machine reports: %s", text.c_str());
        reports++;
    });
    bool ok = false;
    {
        sim::MachineOptions machineOptions;
        machineOptions.Folder = folder;
        machineOptions.ManualClock = false;
        machine::BootedMachine booted(machineOptions);
        Say("booted the machine in %s", booted.Machine().Folder().c_str());
        for (const sim::DriverStart& start : booted.Drivers()) {
            Say("started service %s: status 0x%08X", Narrow(start.Service).c_str(), (unsigned)start.Status);
        }
        if (booted.Machine().Driver(u"MEMVEngine")) {
            Say("the disk bus stand-in (service MEMDPort) and the engine memve (service MEMVEngine) started");
            sim::UserIdentity person = sim::DefaultUser();
            Say("starting ramdisk.exe as user \"%s\" (%s, not an administrator), session %u", person.UserName.c_str(),
                sim::UserSidText(person).c_str(), person.SessionId);
            sim::UserProcess program("ramdisk.exe", person);
            RamDisk disk;
            program.Run([&] { ok = MakeRamDisk(*options, booted.Machine().Folder(), &disk); });
            if (disk.Lettered) {
                Say("the machine holds for the letter:");
                std::string report = LetterReport(RamDiskLetter, false, 0, disk.UniqueId);
                for (size_t start = 0, end; (end = report.find('\n', start)) != std::string::npos; start = end + 1)
                    Say("  %s", report.substr(start, end - start).c_str());
            }
            bool removed = true;
            if (disk.Handle) program.Run([&] { removed = RemoveRamDisk(disk); });
            ok = ok && removed;
        } else {
            Say("the engine did not start");
        }
        if (!WaitForVolumesGone(false)) {
            Say("the volume left %zu pool blocks and %llu pages after it was unmounted", VolumeBlocks().size(),
                (unsigned long long)sim::AllocatedPages());
            ok = false;
        } else if (ok) {
            Say("housekeeping destroyed the volume: no block or page of it left");
        }
        booted.Shutdown();
        Say("shut the machine down; pool blocks left from this boot: %s", reports ? "see the reports above" : "none");
    }
    ok = ok && reports == 0;
    Say("machine folder kept: %s", folder.c_str());
    Say("%s", ok ? "all steps succeeded" : "FAILED");
    return ok ? 0 : ExitFailed;
}
