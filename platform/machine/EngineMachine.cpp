/*
 * Helpers for programs that boot a machine with the engine: parsing of size and file-system
 * options, building the create-volume input, loading the two drivers and waiting for housekeeping
 * to free volume memory. The request helpers wrap NtCreateFile, NtDeviceIoControlFile, NtReadFile
 * and NtWriteFile for a user-mode thread, and report failures through Failed with the name
 * SetProgramName stored.
 */
#include "EngineMachine.h"

#include <sim/Memory.h>
#include <sim/Pool.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace enginemachine {

namespace {

const char* g_ProgramName = "machine";

} // namespace

std::optional<uint64_t> ParseNumber(const std::string& text, bool withSuffix) {
    // A leading digit is required because strtoull would otherwise accept leading blanks or a
    // minus sign, turning "-1" into a huge value.
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // strtoull sets ERANGE when the digits exceed unsigned long long.
    if (errno) return std::nullopt;
    std::string suffix = end;
    unsigned shift = 0;
    // The suffix must be the whole rest of the text, so "16MB" or "16 M" fail; without withSuffix
    // any trailing text fails.
    if (withSuffix && (suffix == "K" || suffix == "k"))
        shift = 10;
    else if (withSuffix && (suffix == "M" || suffix == "m"))
        shift = 20;
    else if (withSuffix && (suffix == "G" || suffix == "g"))
        shift = 30;
    else if (!suffix.empty())
        return std::nullopt;
    // Rejects values whose shift would lose bits: "16M" gives 16 << 20 = 16777216, while a "G"
    // value above UINT64_MAX >> 30 is refused.
    if (shift && value > (UINT64_MAX >> shift)) return std::nullopt;
    return (uint64_t)value << shift;
}

namespace {

struct FileSystemNameEntry {
    const char* Option;
    const char* Name;
    uint32_t Code;
};

// Shared by ParseFileSystem and FileSystemName; options match case-sensitively, so "FAT" is not
// accepted.
const FileSystemNameEntry kFileSystems[] = {
    {"fat", "FAT", FILE_SYSTEM_FAT},
    {"fat32", "FAT32", FILE_SYSTEM_FAT32},
    {"exfat", "exFAT", FILE_SYSTEM_EXFAT},
    {"ntfs", "NTFS", FILE_SYSTEM_NTFS},
};

} // namespace

std::optional<uint32_t> ParseFileSystem(const std::string& text) {
    for (const FileSystemNameEntry& entry : kFileSystems) {
        if (text == entry.Option) return entry.Code;
    }
    return std::nullopt;
}

const char* FileSystemName(uint32_t code) {
    for (const FileSystemNameEntry& entry : kFileSystems) {
        if (code == entry.Code) return entry.Name;
    }
    // Any code missing from the table gives "none".
    return "none";
}

uint32_t FileSystemWord(const VolumeOptions& options) {
    // The loop leaves shift at floor(log2(ClusterSize)): 4096 gives 12; a size of 0 adds no bits,
    // leaving the formatter's default.
    uint32_t shift = 0;
    while (options.ClusterSize >> (shift + 1)) shift++;
    return options.FileSystem | (options.ClusterSize ? shift << FILE_SYSTEM_CLUSTER_SHIFT : 0);
}

std::vector<uint8_t> CreateVolumeInput(const VolumeOptions& options) {
    CreateVolumeRequest request{
        options.Size, MEMV_MOUNT_MEMORY, options.Node, FileSystemWord(options), 0, (uint16_t)options.Label.size(), 0};
    // The label follows the record; the two bytes after it stay zero.
    std::vector<uint8_t> bytes(sizeof(request) + options.Label.size() + MEMV_TERMINATOR_LENGTH, 0);
    // The vector starts zero-filled, so the terminator bytes after the label need no separate
    // write.
    std::memcpy(bytes.data(), &request, sizeof(request));
    if (!options.Label.empty()) std::memcpy(bytes.data() + sizeof(request), options.Label.data(), options.Label.size());
    return bytes;
}

NTSTATUS StartEngine(sim::Machine& machine, const char** failedStep) {
    NTSTATUS status = machine.LoadDriver(ENGINE_MACHINE_BUS_DRIVER, u"MEMDPort");
    if (!NT_SUCCESS(status)) {
        *failedStep = "load the bus stand-in";
        return status;
    }
    status = machine.LoadDriver(ENGINE_MACHINE_ENGINE_DRIVER, u"MEMVEngine");
    if (!NT_SUCCESS(status)) *failedStep = "load the engine";
    return status;
}

size_t VolumeBlocksLeft() {
    size_t left = 0;
    // Counts live pool blocks by each tag prefix and adds them.
    for (const char* prefix : {"VV", "Vhdr", "Mdl"}) left += sim::LivePoolBlocks(prefix).size();
    return left;
}

bool WaitForVolumesGone(bool manualClock) {
    // Housekeeping destroys an unmounted volume in one of its 100 ms passes.
    for (int pass = 0; pass < 50 && (VolumeBlocksLeft() || sim::AllocatedPages()); pass++) {
        sim::WaitForIdle();
        if (manualClock)
            sim::AdvanceClockMs(100);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A last idle wait lets the work started by the final step finish before the check.
    sim::WaitForIdle();
    return !VolumeBlocksLeft() && !sim::AllocatedPages();
}

// Only the pointer is kept, so the text must outlive every later Failed call.
void SetProgramName(const char* name) { g_ProgramName = name; }

bool Failed(const char* step, NTSTATUS status) {
    if (NT_SUCCESS(status)) return false;
    std::fprintf(stderr, "%s: %s: 0x%08X\n", g_ProgramName, step, (unsigned)status);
    return true;
}

NTSTATUS OpenByName(const std::u16string& path, ACCESS_MASK access, HANDLE* handle) {
    // UNICODE_STRING lengths are in bytes, two per char16_t, and the maximum equals the length
    // because no terminator is counted.
    UNICODE_STRING name{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), const_cast<PWCHAR>(path.c_str())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    // SYNCHRONIZE is added because FILE_SYNCHRONOUS_IO_NONALERT needs it on the handle.
    return NtCreateFile(handle, access | SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

NTSTATUS Control(HANDLE device, ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                 ULONG_PTR* returned) {
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = NtDeviceIoControlFile(device, nullptr, nullptr, nullptr, &iosb, code, const_cast<void*>(input),
                                            inputLength, output, outputLength);
    // Information is passed back even on failure, which lets a size probe read the needed length.
    if (returned) *returned = iosb.Information;
    return status;
}

NTSTATUS DeviceName(HANDLE engine, uint64_t volumeHandle, std::u16string* name) {
    ULONG_PTR needed = 0;
    // The first call has no output buffer and serves only to learn the reply size.
    NTSTATUS status =
        Control(engine, IOCTL_MEMV_GET_DEVICE_NAME, &volumeHandle, sizeof(volumeHandle), nullptr, 0, &needed);
    if (!NT_SUCCESS(status)) return status;
    // The reply is a 16-bit byte length followed by UTF-16 text: a length of 20 gives 10
    // characters.
    if (needed < sizeof(CountedString)) return STATUS_INVALID_DEVICE_STATE;
    std::vector<uint8_t> reply(needed);
    status =
        Control(engine, IOCTL_MEMV_GET_DEVICE_NAME, &volumeHandle, sizeof(volumeHandle), reply.data(), (ULONG)needed);
    if (!NT_SUCCESS(status)) return status;
    uint16_t length;
    std::memcpy(&length, reply.data(), sizeof(length));
    // Refuses a length that would run past the bytes received.
    if (sizeof(length) + length > reply.size()) return STATUS_INVALID_DEVICE_STATE;
    name->resize(length / 2);
    std::memcpy(name->data(), reply.data() + sizeof(length), name->size() * 2);
    return STATUS_SUCCESS;
}

NTSTATUS ReadAt(HANDLE volume, uint64_t offset, void* buffer, ULONG length) {
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)offset;
    NTSTATUS status = NtReadFile(volume, nullptr, nullptr, nullptr, &iosb, buffer, length, &at, nullptr);
    // A success that moved fewer bytes than asked counts as STATUS_END_OF_FILE, so callers see
    // only whole transfers.
    if (NT_SUCCESS(status) && iosb.Information != length) return STATUS_END_OF_FILE;
    return status;
}

NTSTATUS WriteAt(HANDLE volume, uint64_t offset, const void* buffer, ULONG length) {
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)offset;
    NTSTATUS status =
        NtWriteFile(volume, nullptr, nullptr, nullptr, &iosb, const_cast<void*>(buffer), length, &at, nullptr);
    if (NT_SUCCESS(status) && iosb.Information != length) return STATUS_END_OF_FILE;
    return status;
}

bool CopyVolume(HANDLE volume, uint64_t size, FILE* out) {
    std::vector<char> chunk(1 << 20);
    for (uint64_t offset = 0; offset < size; offset += chunk.size()) {
        // The last chunk is shorter: 2.5 MiB is copied as 1, 1 and 0.5 MiB.
        ULONG length = (ULONG)std::min<uint64_t>(chunk.size(), size - offset);
        if (Failed("read", ReadAt(volume, offset, chunk.data(), length))) return false;
        // An all-zero chunk is skipped by seeking, which leaves a hole in the host file.
        bool zero = std::all_of(chunk.begin(), chunk.begin() + length, [](char c) { return c == 0; });
        bool written =
            zero ? std::fseek(out, length, SEEK_CUR) == 0 : std::fwrite(chunk.data(), 1, length, out) == length;
        if (!written) {
            std::fprintf(stderr, "%s: cannot write the copy at %llu: %s\n", g_ProgramName, (unsigned long long)offset,
                         std::strerror(errno));
            return false;
        }
    }
    // Holes at the end are given their length here.
    if (std::fflush(out) != 0 || ftruncate(fileno(out), (off_t)size) != 0) {
        std::fprintf(stderr, "%s: cannot end the copy: %s\n", g_ProgramName, std::strerror(errno));
        return false;
    }
    return true;
}

std::string Narrow(const std::u16string& text) {
    std::string narrow;
    // Each UTF-16 unit is handled alone, so both halves of a surrogate pair become '?'.
    for (char16_t c : text) narrow += c < 0x80 ? (char)c : '?';
    return narrow;
}

} // namespace enginemachine
