// mkimage: creates a sparse image file and writes a file system into it with the engine's formatters.
//
//   mkimage --fs fat|fat32|exfat|ntfs --size BYTES[K|M|G|T] [--cluster BYTES[K|M]] [--label TEXT]
//           [--sector BYTES] [--mbr] FILE
//
// Exit 0 on success (nothing printed); 1 when a formatter refuses (its status is printed in hex) or the
// file cannot be made; 2 on bad usage.
#include "ExFatFormatter.h"
#include "FatFormatter.h"
#include "FileSectorWriter.h"
#include "LibraryState.h"
#include "MasterBootRecord.h"
#include "NtfsFormatter.h"

#include <sim/Machine.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

constexpr int ExitRefused = 1;
constexpr int ExitUsage = 2;

const char Usage[] = "usage: mkimage --fs fat|fat32|exfat|ntfs --size BYTES[K|M|G|T] [--cluster BYTES[K|M]] "
                     "[--label TEXT] [--sector BYTES] [--mbr] FILE\n";

enum class FileSystem { Fat, Fat32, ExFat, Ntfs };

// A ClusterSize of 0 goes to the formatter unchanged. HasLabel tells an absent --label, which
// passes nullptr, from an empty one, which passes "".
struct Options {
    FileSystem Kind = FileSystem::Fat;
    uint64_t Size = 0;
    uint32_t ClusterSize = 0;
    uint32_t SectorSize = 512;
    std::string Label;
    bool HasLabel = false;
    bool Mbr = false;
    std::string File;
};

// Parses a count with an optional K, M, G or T suffix in either case, each a power of 1024: "4G"
// gives 4 << 30 = 4294967296.
std::optional<uint64_t> ParseBytes(const std::string& text) {
    // The leading-digit test rejects text stoull would accept, such as " 5" or "-1", which it
    // would wrap to a huge value.
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    size_t end = 0;
    uint64_t value = 0;
    try {
        value = std::stoull(text, &end, 10);
    } catch (...) {
        return std::nullopt;
    }
    std::string suffix = text.substr(end);
    unsigned shift = 0;
    if (suffix == "K" || suffix == "k")
        shift = 10;
    else if (suffix == "M" || suffix == "m")
        shift = 20;
    else if (suffix == "G" || suffix == "g")
        shift = 30;
    else if (suffix == "T" || suffix == "t")
        shift = 40;
    else if (!suffix.empty())
        return std::nullopt;
    // Rejects a value whose shift would lose high bits: with shift 40, anything above 16777215
    // fails.
    if (shift != 0 && value > (UINT64_MAX >> shift)) return std::nullopt;
    return value << shift;
}

std::optional<FileSystem> ParseFileSystem(const std::string& text) {
    if (text == "fat") return FileSystem::Fat;
    if (text == "fat32") return FileSystem::Fat32;
    if (text == "exfat") return FileSystem::ExFat;
    if (text == "ntfs") return FileSystem::Ntfs;
    return std::nullopt;
}

// A later repeat of an option overrides the earlier one. Any argument not starting with "--" is
// FILE, and a second one is a usage error.
std::optional<Options> ParseCommandLine(int argc, char** argv) {
    Options options;
    bool hasFileSystem = false;
    bool hasSize = false;
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        if (argument == "--mbr") {
            options.Mbr = true;
            continue;
        }
        if (argument.rfind("--", 0) != 0) {
            if (!options.File.empty()) return std::nullopt;
            options.File = argument;
            continue;
        }
        // Every option except --mbr takes the next argument as its value, even one starting with
        // "--", so a value-taking option as the last argument is a usage error.
        if (i + 1 >= argc) return std::nullopt;
        std::string value = argv[++i];
        if (argument == "--fs") {
            auto kind = ParseFileSystem(value);
            if (!kind) return std::nullopt;
            options.Kind = *kind;
            hasFileSystem = true;
        } else if (argument == "--size") {
            auto size = ParseBytes(value);
            if (!size) return std::nullopt;
            options.Size = *size;
            hasSize = true;
        } else if (argument == "--cluster" || argument == "--sector") {
            auto bytes = ParseBytes(value);
            // Sizes above 32 bits are refused, since both fields are uint32_t.
            if (!bytes || *bytes > UINT32_MAX) return std::nullopt;
            (argument == "--cluster" ? options.ClusterSize : options.SectorSize) = (uint32_t)*bytes;
        } else if (argument == "--label") {
            options.Label = value;
            options.HasLabel = true;
        } else {
            return std::nullopt;
        }
    }
    // --fs, --size and FILE are required.
    if (!hasFileSystem || !hasSize || options.File.empty()) return std::nullopt;
    return options;
}

// With --mbr the record is written through a context over the whole file. The file system then
// gets the rest from one sector in: 64M with 512-byte sectors gives base 512 and length 67108352.
NTSTATUS FormatImage(const Options& options, ImageFile* image) {
    uint64_t base = 0;
    if (options.Mbr) {
        SectorWriterContext disk = MakeImageContext(image, 0, image->Size);
        NTSTATUS status = WriteMasterBootRecord(&disk, image->Size, options.SectorSize);
        if (!NT_SUCCESS(status)) return status;
        base = options.SectorSize;
    }
    uint64_t length = image->Size - base;
    SectorWriterContext range = MakeImageContext(image, base, length);
    PCSTR label = options.HasLabel ? options.Label.c_str() : nullptr;
    switch (options.Kind) {
    case FileSystem::Fat: return FormatFat16(options.SectorSize, options.ClusterSize, &range, length, label);
    case FileSystem::Fat32: return FormatFat32(options.SectorSize, options.ClusterSize, &range, length, label);
    case FileSystem::ExFat:
        // The exFAT formatter takes the writer routine separately from its context.
        return FormatExFat(options.SectorSize, options.ClusterSize, range.WriterRoutine, &range, length, label);
    case FileSystem::Ntfs: return FormatNtfs(options.SectorSize, options.ClusterSize, &range, length, label);
    }
    // Reached only when Kind holds a value outside the four named ones.
    return STATUS_NOT_IMPLEMENTED;
}

} // namespace

int main(int argc, char** argv) {
    auto options = ParseCommandLine(argc, argv);
    if (!options) {
        std::fputs(Usage, stderr);
        return ExitUsage;
    }
    sim::MachineOptions machineOptions;
    machineOptions.ManualClock = false;
    // The machine and the pool routines are set up before FormatImage, so every formatter runs
    // with them in place.
    sim::Machine machine(machineOptions);
    PoolAllocateRoutine = AllocatePoolBlock;
    PoolFreeRoutine = FreePoolBlock;

    // The volume is written to a new file beside FILE and renamed over it only when it is complete, so a
    // refused size or a failed write leaves an existing FILE as it was.
    std::string temporary = options->File + ".mkimage-XXXXXX";
    // mkstemp replaces the XXXXXX in the buffer, creating the file with mode 0600. fchmod gives
    // the result ordinary 0644 permissions. ftruncate sizes it so unwritten ranges read as zeros,
    // which is what allows WriteImageSectors to skip zero writes.
    int descriptor = mkstemp(temporary.data());
    if (descriptor < 0 || fchmod(descriptor, 0644) != 0 || ftruncate(descriptor, (off_t)options->Size) != 0) {
        std::fprintf(stderr, "mkimage: %s: %s\n", options->File.c_str(), std::strerror(errno));
        if (descriptor >= 0) {
            close(descriptor);
            unlink(temporary.c_str());
        }
        return ExitRefused;
    }
    ImageFile image{descriptor, options->Size};
    NTSTATUS status = FormatImage(*options, &image);
    // Closed before the status test so both paths release the descriptor; a close failure counts
    // only when formatting succeeded.
    bool closed = close(descriptor) == 0;
    if (!NT_SUCCESS(status)) {
        unlink(temporary.c_str());
        std::fprintf(stderr, "0x%08X\n", (unsigned)status);
        return ExitRefused;
    }
    // Only here does rename put the finished image in place of FILE. errno comes from whichever of
    // close or rename failed.
    if (!closed || rename(temporary.c_str(), options->File.c_str()) != 0) {
        std::fprintf(stderr, "mkimage: %s: %s\n", options->File.c_str(), std::strerror(errno));
        unlink(temporary.c_str());
        return ExitRefused;
    }
    return 0;
}
