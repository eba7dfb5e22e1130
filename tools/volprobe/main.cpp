// volprobe: creates a RAM volume through the engine's control device, as a program does, and copies every
// sector of it into a file.
//
//   volprobe --size BYTES[K|M|G] [--fs fat|fat32|exfat|ntfs] [--cluster BYTES] [--label TEXT] [--numa N]
//            [--image IMAGE [--save]] [--compress] [--folders "\A\B;\C"] [--letter X [--private]]
//            [--hdd [--scsi DIR]] FILE
//
// With --image the new volume is loaded from the image file IMAGE (its size and contents are the image's;
// no --fs); with --save as well it is made as without --image and then saved into IMAGE by the engine's
// image save (IOCTL_MEMV_SAVE_IMAGE, with the file system flushed) before it is copied into FILE. The image
// is handed to and taken from the machine as a file in the program's user's folder, holes kept.
//
// An in-process machine, booted and set up as the machine process does it, runs the disk bus stand-in and
// the engine driver; a user-mode thread sends
// IOCTL_MEMV_CREATE_MEMORY_VOLUME (with --compress, the format option that compresses an NTFS root folder),
// creates the folders of --folders (UTF-8, separated by semicolons, each with its missing parents, as a manager
// makes a disk's initial folders), has the file system write out what it holds, reads the volume device
// from start to end into FILE, unmounts the volume with wipe, and the machine shuts down with no pool or
// page of the volume left. With --letter the volume gets that drive letter (global, or with --private one of
// the program's own logon) and, before it is unmounted, the letter's link and target, the unique id the
// volume answers and its MountedDevices value are printed.
//
// With --hdd the volume is a disk on the machine's disk bus, with the flags a manager sends for a hard-disk
// volume: a formatted one gets a master boot record and one partition holding the file system; FILE then
// receives the whole disk, read from its disk device "\??\PhysicalDriveN" (the disk that appeared with the
// volume), and --letter (global: the engine gives a disk's partitions no private letters), --folders and
// the unique id are the partition's. --image loads a disk image (as --hdd --image --save wrote it) and
// --save saves the whole disk. With --scsi DIR as well, the disk's own answers to SCSI commands, asked
// through SCSI pass-through on the disk device, are written into DIR as hex text for sg_inq, sg_vpd and
// sdparm --inhex: inquiry.hex, vpd-XX.hex for each page vpd-00.hex lists (XX in lower-case hex),
// capacity.hex, capacity16.hex and mode-sense.hex (MODE SENSE(6), all pages).
//
// Exit 0 on success; 1 when the engine refuses the volume (the MountResult statuses are printed in hex),
// a step fails or something is left behind; 2 on bad usage.
#include "BootedMachine.h"
#include "BusDisk.h"
#include "DeviceCalls.h"
#include "DriveLetters.h"
#include "LetterReport.h"
#include "EngineClient.h"
#include "EngineRequests.h"
#include "InitialFolderRules.h"
#include "ScsiDump.h"
#include "VolumeCopy.h"
#include "VolumeOptions.h"
#include "VolumesGone.h"

#include <core/Utf8Text.h>
#include <sim/Machine.h>
#include <sim/Process.h>
#include <sim/User.h>
#include <sim/Verifier.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace engineclient;

// Prints the failure of a step when the status is not a success; TRUE then.
bool Failed(const char* step, NTSTATUS status) {
    if (NT_SUCCESS(status)) return false;
    std::fprintf(stderr, "volprobe: %s: 0x%08X\n", step, (unsigned)status);
    return true;
}

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

const char Usage[] = "usage: volprobe --size BYTES[K|M|G] [--fs fat|fat32|exfat|ntfs] [--cluster BYTES] "
                     "[--label TEXT] [--numa N] [--image IMAGE [--save]] [--compress] [--folders \"\\A\\B;\\C\"] "
                     "[--letter X [--private]] [--hdd [--scsi DIR]] FILE\n";

// The image's place on the machine: the folder of the user the program runs as, which that user owns.
std::u16string MachineImage() {
    std::string text = "\\??\\C:\\Users\\" + sim::DefaultUser().UserName + "\\volprobe.img";
    return std::u16string(text.begin(), text.end());
}

struct Options {
    VolumeRequest Volume;
    std::vector<std::u16string> Folders;
    std::string File;
    std::string Image; // --image: the host file loaded from, or saved into with Save
    bool Save = false;
    char16_t Letter = 0;
    bool Private = false;
    bool Hdd = false;
    std::string ScsiFolder; // --scsi
};

std::filesystem::path MachineImageFile() {
    return std::filesystem::path(sim::HostDriveFolder('C')) / "Users" / sim::DefaultUser().UserName / "volprobe.img";
}

// Copies a file's data extents only, so that its holes stay holes; the copy has the source's length.
bool CopySparseFile(const std::string& from, const std::string& to, std::string* error) {
    int in = open(from.c_str(), O_RDONLY);
    int out = in >= 0 ? open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
    bool ok = in >= 0 && out >= 0;
    struct stat st {};
    ok = ok && fstat(in, &st) == 0 && ftruncate(out, st.st_size) == 0;
    std::vector<char> buffer(1 << 20);
    for (off_t data = 0; ok && (data = lseek(in, data, SEEK_DATA)) >= 0 && data < st.st_size;) {
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0) hole = st.st_size;
        while (ok && data < hole) {
            ssize_t got = pread(in, buffer.data(), (size_t)std::min<off_t>((off_t)buffer.size(), hole - data), data);
            ok = got > 0 && pwrite(out, buffer.data(), (size_t)got, data) == got;
            data += got > 0 ? got : 0;
        }
    }
    if (!ok) *error = from + " -> " + to + ": " + std::strerror(errno);
    if (in >= 0) close(in);
    if (out >= 0 && close(out) != 0 && ok) {
        *error = to + ": " + std::strerror(errno);
        ok = false;
    }
    return ok;
}

// The folders of --folders: UTF-8 paths separated by semicolons, each one that the folder rule takes.
bool ParseFolders(const std::string& text, std::vector<std::u16string>* folders) {
    size_t start = 0;
    for (;;) {
        size_t end = text.find(';', start);
        std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!lang::IsValidUtf8(piece)) return false;
        const std::u16string folder = lang::Utf8ToUtf16(piece);
        if (!IsInitialFolderValid(folder.data(), folder.size())) return false;
        folders->push_back(folder);
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

std::optional<Options> ParseCommandLine(int argc, char** argv) {
    Options options;
    VolumeRequest& volume = options.Volume;
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        if (argument == "--compress") {
            volume.FormatOptions |= FORMAT_OPTION_COMPRESS;
            continue;
        }
        if (argument.rfind("--", 0) != 0) {
            if (!options.File.empty()) return std::nullopt;
            options.File = argument;
            continue;
        }
        if (argument == "--save") {
            options.Save = true;
            continue;
        }
        if (argument == "--private") {
            options.Private = true;
            continue;
        }
        if (argument == "--hdd") {
            options.Hdd = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        std::string value = argv[++i];
        std::optional<uint64_t> number;
        if (argument == "--size") {
            if (!(number = ParseNumber(value, true)) || *number == 0) return std::nullopt;
            volume.Size = *number;
        } else if (argument == "--fs") {
            auto code = ParseFileSystem(value);
            if (!code) return std::nullopt;
            volume.FileSystem = *code;
        } else if (argument == "--cluster") {
            // The request carries the cluster size as its base-2 logarithm.
            if (!(number = ParseNumber(value, true)) || *number == 0 || (*number & (*number - 1)) ||
                *number > (1u << 31)) {
                return std::nullopt;
            }
            volume.ClusterSize = (uint32_t)*number;
        } else if (argument == "--label") {
            volume.Label = value;
        } else if (argument == "--image") {
            if (value.empty()) return std::nullopt;
            options.Image = value;
        } else if (argument == "--folders") {
            if (!ParseFolders(value, &options.Folders)) return std::nullopt;
        } else if (argument == "--letter") {
            if (value.size() != 1 || !std::isalpha((unsigned char)value[0])) return std::nullopt;
            options.Letter = (char16_t)std::toupper((unsigned char)value[0]);
        } else if (argument == "--scsi") {
            if (value.empty()) return std::nullopt;
            options.ScsiFolder = value;
        } else if (argument == "--numa") {
            if (!(number = ParseNumber(value, false)) || *number > UINT32_MAX) return std::nullopt;
            volume.Node = (uint32_t)*number;
        } else {
            return std::nullopt;
        }
    }
    if (options.Save && options.Image.empty()) return std::nullopt;
    bool load = !options.Image.empty() && !options.Save;
    // A loaded volume is the image's: its size and file system are not chosen.
    if (load && (volume.Size || volume.FileSystem != FILE_SYSTEM_NONE)) return std::nullopt;
    if (load) volume.ImagePath = MachineImage();
    if ((volume.Size == 0 && !load) || options.File.empty()) return std::nullopt;
    if (volume.ClusterSize && volume.FileSystem == FILE_SYSTEM_NONE) return std::nullopt;
    if (volume.Label.size() > 0xFFFF) return std::nullopt;
    if ((volume.FormatOptions || !options.Folders.empty()) && volume.FileSystem == FILE_SYSTEM_NONE)
        return std::nullopt;
    if (options.Private && !options.Letter) return std::nullopt;
    if (!options.ScsiFolder.empty() && !options.Hdd) return std::nullopt;
    if (options.Hdd && options.Private) {
        std::fputs("volprobe: the letters of a disk's partitions are global: no --private with --hdd\n", stderr);
        return std::nullopt;
    }
    // A hard-disk volume as a manager asks for it; one without a layout gets the initial partition.
    if (options.Hdd) {
        volume.MountFlags |= MEMV_MOUNT_DISK_MODE | MEMV_MOUNT_STRIP_EXTRA_LETTERS | MEMV_MOUNT_DISK_HIDDEN |
                             MEMV_MOUNT_DISK_SILENT_INSTALL;
        if (!load) volume.MountFlags |= MEMV_MOUNT_DISK_INITIALIZE;
    }
    return options;
}

// Opens the folder below the volume's device, creating it when missing, and closes it.
NTSTATUS OpenOrCreateFolder(const std::u16string& path) {
    UNICODE_STRING name{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), const_cast<PWCHAR>(path.data())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    HANDLE folder = nullptr;
    NTSTATUS status = NtCreateFile(&folder, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &iosb, nullptr,
                                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   FILE_OPEN_IF, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (NT_SUCCESS(status)) NtClose(folder);
    return status;
}

// Each level of each folder from the outermost, then a flush of the volume, so that what the file system
// holds is on the volume before it is copied.
bool CreateFolders(const std::u16string& device, const std::vector<std::u16string>& folders) {
    for (const std::u16string& folder : folders) {
        for (size_t at = 1; at <= folder.size(); at++) {
            if (at < folder.size() && folder[at] != u'\\') continue;
            std::string step = "create folder " + Narrow(folder.substr(0, at));
            if (Failed(step.c_str(), OpenOrCreateFolder(device + folder.substr(0, at)))) return false;
        }
    }
    HANDLE volume = nullptr;
    if (Failed("open volume to flush", OpenDevice(device, GENERIC_READ | GENERIC_WRITE, &volume))) return false;
    IO_STATUS_BLOCK iosb{};
    bool flushed = !Failed("flush", NtFlushBuffersFile(volume, &iosb));
    NtClose(volume);
    return flushed;
}

// In disk mode the letter must be on the disk's first partition.
bool LetterOnPartition(char16_t letter, unsigned disk) {
    unsigned onDisk = 0, partition = 0;
    std::u16string link = u"\\??\\X:";
    link[4] = letter;
    if (Failed("device number of the letter", volprobe::DeviceNumberOf(link, &onDisk, &partition))) return false;
    if (onDisk == disk && partition == 1) return true;
    std::fprintf(stderr, "volprobe: the letter is on disk %u partition %u, not on disk %u partition 1\n", onDisk,
                 partition, disk);
    return false;
}

// What the program learnt of its volume between its two steps.
struct Probe {
    uint64_t Handle = 0;
    uint64_t LogonId = 0;
    std::string UniqueId;
    bool Ok = false;
};

// The user-mode program's first step: the volume, its folders, its save, its letter, its sectors copied to
// the file, and the id it answers; a failed step is reported.
void ProbeVolume(const Options& options, FILE* out, Probe* probe) {
    EngineClient engine;
    if (Failed("open the control device", engine.OpenStatus)) return;
    std::set<unsigned> disksBefore;
    if (options.Hdd) disksBefore = volprobe::PresentDisks();
    MountResult result{};
    bool ok = !Failed("create", engine.CreateVolume(CreateVolumeInput(options.Volume), &result));
    if (ok && result.NtStatus != 0) {
        std::fprintf(stderr, "volprobe: refused: NtStatus 0x%08X ImageStatus 0x%08X\n", result.NtStatus,
                     result.ImageStatus);
        ok = false;
    }
    if (!ok) return;
    probe->Handle = result.VolumeHandle;
    VolumeInfoReply info{};
    std::u16string device, copied; // the volume (a disk's partition), and what FILE receives
    HANDLE volume = nullptr;
    std::optional<unsigned> disk;
    if (options.Hdd) {
        disk = volprobe::NewDisk(disksBefore);
        if (!disk) {
            std::fprintf(stderr, "volprobe: no new disk appeared with the volume\n");
            ok = false;
        } else {
            device = volprobe::FirstPartition(*disk);
            copied = volprobe::PhysicalDrive(*disk);
        }
    } else {
        ok = !Failed("device name", engine.DeviceName(probe->Handle, &device));
        copied = device;
    }
    ok = ok && !Failed("query", engine.Query(probe->Handle, &info)) &&
         (options.Folders.empty() || CreateFolders(device, options.Folders));
    if (ok && options.Save)
        ok = !Failed("save", engine.SaveImage(probe->Handle, SAVE_FLAG_FLUSH_FILE_SYSTEM, MachineImage()));
    // The volume's logon is its creator's, the program's own.
    probe->LogonId = info.LogonId;
    if (ok && options.Letter)
        ok = !Failed("letter", GiveLetter(engine, probe->Handle, options.Letter, options.Private, probe->LogonId)) &&
             (!disk || LetterOnPartition(options.Letter, *disk));
    if (ok && !options.ScsiFolder.empty()) {
        // Pass-through needs a handle that may write.
        HANDLE whole = nullptr;
        ok = !Failed("open the disk for pass-through", OpenDevice(copied, GENERIC_READ | GENERIC_WRITE, &whole));
        std::string error;
        if (ok && !volprobe::DumpScsiAnswers(whole, options.ScsiFolder, &error)) {
            std::fprintf(stderr, "volprobe: %s\n", error.c_str());
            ok = false;
        }
        if (whole) NtClose(whole);
    }
    ok = ok && !Failed("open volume", OpenDevice(copied, GENERIC_READ, &volume));
    if (volume) {
        std::string error;
        bool done = CopyVolume(volume, info.VolumeSize, out, &error);
        if (!done) std::fprintf(stderr, "volprobe: %s\n", error.c_str());
        ok = done && ok;
        NtClose(volume);
    }
    if (ok && options.Letter) {
        HANDLE partition = nullptr;
        ok = !Failed("open the lettered volume", OpenDevice(device, GENERIC_READ, &partition)) &&
             !Failed("unique id", QueryUniqueId(partition, &probe->UniqueId));
        if (partition) NtClose(partition);
    }
    probe->Ok = ok;
}

// The second step: the letter goes, then the volume, wiped.
bool RemoveVolume(const Options& options, const Probe& probe) {
    EngineClient engine;
    if (Failed("open the control device", engine.OpenStatus)) return false;
    bool ok = !options.Letter || !Failed("remove the letter", RemoveLetters(engine, probe.Handle));
    return !Failed("unmount", engine.Unmount(probe.Handle, false, true)) && ok;
}

} // namespace

int main(int argc, char** argv) {
    auto options = ParseCommandLine(argc, argv);
    if (!options) {
        std::fputs(Usage, stderr);
        return ExitUsage;
    }
    // The sectors go to a new file beside FILE, renamed over it only when the whole probe succeeded.
    std::string temporary = options->File + ".volprobe-XXXXXX";
    int descriptor = mkstemp(temporary.data());
    FILE* out = descriptor >= 0 ? fdopen(descriptor, "wb") : nullptr;
    if (!out) {
        std::fprintf(stderr, "volprobe: %s: %s\n", options->File.c_str(), std::strerror(errno));
        if (descriptor >= 0) {
            close(descriptor);
            unlink(temporary.c_str());
        }
        return ExitFailed;
    }

    int exitCode = ExitFailed;
    {
        machine::BootedMachine booted(sim::MachineOptions{});
        uint64_t reports = sim::ReportCount();
        std::string error;
        std::filesystem::create_directories(MachineImageFile().parent_path());
        if (!options->ScsiFolder.empty()) std::filesystem::create_directories(options->ScsiFolder);
        bool handedIn = options->Image.empty() || options->Save ||
                        CopySparseFile(options->Image, MachineImageFile().string(), &error);
        if (!handedIn) std::fprintf(stderr, "volprobe: %s\n", error.c_str());
        for (const sim::DriverStart& start : booted.Drivers()) {
            if (!NT_SUCCESS(start.Status)) Failed(("start " + Narrow(start.Service)).c_str(), start.Status);
        }
        bool started = booted.Started() && handedIn;
        if (started) {
            sim::UserProcess program("volprobe.exe", sim::DefaultUser());
            Probe probe;
            program.Run([&] { ProbeVolume(*options, out, &probe); });
            // What the machine made of the letter, read from its kernel while the volume still has it.
            if (probe.Ok && options->Letter) {
                std::fputs(LetterReport(options->Letter, options->Private, probe.LogonId, probe.UniqueId).c_str(),
                           stdout);
                std::fflush(stdout);
            }
            bool removed = true;
            if (probe.Handle) program.Run([&] { removed = RemoveVolume(*options, probe); });
            exitCode = probe.Ok && removed ? 0 : ExitFailed;
        }
        bool gone = WaitForVolumesGone(true);
        if (started && !gone) {
            std::fprintf(stderr, "volprobe: the volume left %zu pool blocks and %llu pages\n", VolumeBlocks().size(),
                         (unsigned long long)sim::AllocatedPages());
            exitCode = ExitFailed;
        }
        if (exitCode == 0 && options->Save && !CopySparseFile(MachineImageFile().string(), options->Image, &error)) {
            std::fprintf(stderr, "volprobe: %s\n", error.c_str());
            exitCode = ExitFailed;
        }
        booted.Shutdown();
        if (sim::ReportCount() != reports) exitCode = ExitFailed;
    }

    bool closed = std::fclose(out) == 0;
    if (exitCode == 0 && (!closed || rename(temporary.c_str(), options->File.c_str()) != 0)) {
        std::fprintf(stderr, "volprobe: %s: %s\n", options->File.c_str(), std::strerror(errno));
        exitCode = ExitFailed;
    }
    if (exitCode != 0) unlink(temporary.c_str());
    return exitCode;
}
