// volprobe: creates a RAM volume through the engine's control device, as a program does, and copies every
// sector of it into a file.
//
//   volprobe --size BYTES[K|M|G] [--fs fat|fat32|exfat|ntfs] [--cluster BYTES] [--label TEXT] [--numa N] FILE
//
// An in-process machine runs the disk bus test double and the engine driver; a user-mode thread sends
// IOCTL_MEMV_CREATE_MEMORY_VOLUME, reads the volume device from start to end into FILE, unmounts the volume
// with wipe, and the machine shuts down with no pool or page of the volume left.
//
// Exit 0 on success; 1 when the engine refuses the volume (the MountResult statuses are printed in hex),
// a step fails or something is left behind; 2 on bad usage.
#include "EngineProtocol.h"

#include <sim/Machine.h>
#include <sim/Memory.h>
#include <sim/Pool.h>
#include <sim/User.h>
#include <sim/Verifier.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

const char Usage[] = "usage: volprobe --size BYTES[K|M|G] [--fs fat|fat32|exfat|ntfs] [--cluster BYTES] "
                     "[--label TEXT] [--numa N] FILE\n";

struct Options {
    uint64_t Size = 0;
    uint32_t FileSystem = FILE_SYSTEM_NONE;
    uint32_t ClusterSize = 0;
    std::string Label;
    uint32_t Node = 0;
    std::string File;
};

std::optional<uint64_t> ParseNumber(const std::string& text, bool withSuffix) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno) return std::nullopt;
    std::string suffix = end;
    unsigned shift = 0;
    if (withSuffix && (suffix == "K" || suffix == "k")) shift = 10;
    else if (withSuffix && (suffix == "M" || suffix == "m")) shift = 20;
    else if (withSuffix && (suffix == "G" || suffix == "g")) shift = 30;
    else if (!suffix.empty()) return std::nullopt;
    if (shift && value > (UINT64_MAX >> shift)) return std::nullopt;
    return (uint64_t)value << shift;
}

std::optional<uint32_t> ParseFileSystem(const std::string& text) {
    struct Name {
        const char* Text;
        uint32_t Code;
    };
    static const Name names[] = {
        {"fat", FILE_SYSTEM_FAT}, {"fat32", FILE_SYSTEM_FAT32}, {"exfat", FILE_SYSTEM_EXFAT}, {"ntfs", FILE_SYSTEM_NTFS}};
    for (const Name& name : names) {
        if (text == name.Text) return name.Code;
    }
    return std::nullopt;
}

std::optional<Options> ParseCommandLine(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        if (argument.rfind("--", 0) != 0) {
            if (!options.File.empty()) return std::nullopt;
            options.File = argument;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        std::string value = argv[++i];
        std::optional<uint64_t> number;
        if (argument == "--size") {
            if (!(number = ParseNumber(value, true)) || *number == 0) return std::nullopt;
            options.Size = *number;
        } else if (argument == "--fs") {
            auto code = ParseFileSystem(value);
            if (!code) return std::nullopt;
            options.FileSystem = *code;
        } else if (argument == "--cluster") {
            // The request carries the cluster size as its base-2 logarithm.
            if (!(number = ParseNumber(value, true)) || *number == 0 || (*number & (*number - 1)) || *number > (1u << 31)) {
                return std::nullopt;
            }
            options.ClusterSize = (uint32_t)*number;
        } else if (argument == "--label") {
            options.Label = value;
        } else if (argument == "--numa") {
            if (!(number = ParseNumber(value, false)) || *number > UINT32_MAX) return std::nullopt;
            options.Node = (uint32_t)*number;
        } else {
            return std::nullopt;
        }
    }
    if (options.Size == 0 || options.File.empty()) return std::nullopt;
    if (options.ClusterSize && options.FileSystem == FILE_SYSTEM_NONE) return std::nullopt;
    if (options.Label.size() > 0xFFFF) return std::nullopt;
    return options;
}

uint32_t FileSystemWord(const Options& options) {
    uint32_t shift = 0;
    while (options.ClusterSize >> (shift + 1)) shift++;
    return options.FileSystem | (options.ClusterSize ? shift << FILE_SYSTEM_CLUSTER_SHIFT : 0);
}

std::vector<uint8_t> CreateVolumeInput(const Options& options) {
    CreateVolumeRequest request{options.Size, MEMV_MOUNT_MEMORY, options.Node, FileSystemWord(options), 0,
                                (uint16_t)options.Label.size(), 0};
    std::vector<uint8_t> bytes(sizeof(request));
    std::memcpy(bytes.data(), &request, sizeof(request));
    bytes.insert(bytes.end(), options.Label.begin(), options.Label.end());
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// A handle opened by name from the calling user-mode thread.
NTSTATUS OpenByName(const std::u16string& path, ACCESS_MASK access, HANDLE* handle) {
    UNICODE_STRING name{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), const_cast<PWCHAR>(path.c_str())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    return NtCreateFile(handle, access | SYNCHRONIZE, &attributes, &iosb, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

NTSTATUS Control(HANDLE engine, ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                 ULONG_PTR* returned = nullptr) {
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = NtDeviceIoControlFile(engine, nullptr, nullptr, nullptr, &iosb, code, const_cast<void*>(input),
                                            inputLength, output, outputLength);
    if (returned) *returned = iosb.Information;
    return status;
}

bool Failed(const char* step, NTSTATUS status) {
    if (NT_SUCCESS(status)) return false;
    std::fprintf(stderr, "volprobe: %s: 0x%08X\n", step, (unsigned)status);
    return true;
}

// The volume device's NT name, read with a size probe first.
NTSTATUS DeviceName(HANDLE engine, uint64_t handle, std::u16string* name) {
    ULONG_PTR needed = 0;
    NTSTATUS status = Control(engine, IOCTL_MEMV_GET_DEVICE_NAME, &handle, sizeof(handle), nullptr, 0, &needed);
    if (!NT_SUCCESS(status)) return status;
    if (needed < sizeof(CountedString)) return STATUS_INVALID_DEVICE_STATE;
    std::vector<uint8_t> reply(needed);
    status = Control(engine, IOCTL_MEMV_GET_DEVICE_NAME, &handle, sizeof(handle), reply.data(), (ULONG)needed);
    if (!NT_SUCCESS(status)) return status;
    uint16_t length;
    std::memcpy(&length, reply.data(), sizeof(length));
    name->assign(reinterpret_cast<const char16_t*>(reply.data() + sizeof(length)), length / 2);
    return STATUS_SUCCESS;
}

// Reads Size bytes of the volume device into the open host file.
bool CopyVolume(HANDLE volume, uint64_t size, FILE* out) {
    std::vector<char> chunk(1 << 20);
    for (uint64_t offset = 0; offset < size; offset += chunk.size()) {
        ULONG length = (ULONG)std::min<uint64_t>(chunk.size(), size - offset);
        IO_STATUS_BLOCK iosb{};
        LARGE_INTEGER at;
        at.QuadPart = (LONGLONG)offset;
        NTSTATUS status = NtReadFile(volume, nullptr, nullptr, nullptr, &iosb, chunk.data(), length, &at, nullptr);
        if (Failed("read", status)) return false;
        if (iosb.Information != length || std::fwrite(chunk.data(), 1, length, out) != length) {
            std::fprintf(stderr, "volprobe: short read or write at %llu\n", (unsigned long long)offset);
            return false;
        }
    }
    return true;
}

// Everything the user-mode program does; a failed step is reported and gives the exit code 1.
void ProbeVolume(const Options& options, FILE* out, int* exitCode) {
    HANDLE engine = nullptr;
    if (Failed("open the control device", OpenByName(MEMV_CONTROL_LINK_NAME, GENERIC_READ | GENERIC_WRITE, &engine))) {
        return;
    }
    std::vector<uint8_t> input = CreateVolumeInput(options);
    MountResult result{};
    ULONG_PTR returned = 0;
    NTSTATUS status = Control(engine, IOCTL_MEMV_CREATE_MEMORY_VOLUME, input.data(), (ULONG)input.size(), &result,
                              sizeof(result), &returned);
    bool ok = !Failed("create", status);
    if (ok && result.NtStatus != 0) {
        std::fprintf(stderr, "volprobe: refused: NtStatus 0x%08X ImageStatus 0x%08X\n", result.NtStatus, result.ImageStatus);
        ok = false;
    }
    if (ok) {
        uint64_t handle = result.VolumeHandle;
        VolumeInfoReply info{};
        std::u16string device;
        HANDLE volume = nullptr;
        ok = !Failed("query", Control(engine, IOCTL_MEMV_QUERY_VOLUME, &handle, sizeof(handle), &info, sizeof(info))) &&
             !Failed("device name", DeviceName(engine, handle, &device)) &&
             !Failed("open volume", OpenByName(device, GENERIC_READ, &volume));
        if (volume) {
            ok = CopyVolume(volume, info.VolumeSize, out) && ok;
            NtClose(volume);
        }
        UnmountRequest unmount{handle, 0, 1};
        ok = !Failed("unmount", Control(engine, IOCTL_MEMV_UNMOUNT, &unmount, sizeof(unmount), nullptr, 0)) && ok;
    }
    NtClose(engine);
    *exitCode = ok ? 0 : ExitFailed;
}

// The volume's own blocks: its record, store and header copies, its MDLs.
size_t VolumeBlocksLeft() {
    size_t left = 0;
    for (const char* prefix : {"VV", "Vhdr", "Mdl"}) left += sim::LivePoolBlocks(prefix).size();
    return left;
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
        sim::Machine machine;
        uint64_t reports = sim::ReportCount();
        bool started = !Failed("load the bus double", machine.LoadDriver(VOLPROBE_BUS_DRIVER, u"MEMDPort")) &&
                       !Failed("load the engine", machine.LoadDriver(VOLPROBE_ENGINE_DRIVER, u"MEMVEngine"));
        if (started) {
            sim::UserProcess program("volprobe.exe", sim::DefaultUser());
            program.Run([&] { ProbeVolume(*options, out, &exitCode); });
        }
        // Housekeeping destroys the unmounted volume in one of its 100 ms passes; the machine's clock is
        // moved here, for at most a few seconds of machine time.
        for (int pass = 0; pass < 50 && (VolumeBlocksLeft() || sim::AllocatedPages()); pass++) {
            sim::WaitForIdle();
            sim::AdvanceClockMs(100);
        }
        sim::WaitForIdle();
        if (started && (VolumeBlocksLeft() || sim::AllocatedPages())) {
            std::fprintf(stderr, "volprobe: the volume left %zu pool blocks and %llu pages\n", VolumeBlocksLeft(),
                         (unsigned long long)sim::AllocatedPages());
            exitCode = ExitFailed;
        }
        machine.Shutdown();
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
