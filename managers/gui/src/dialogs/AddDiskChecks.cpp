/*
 * Provides the checks the add disk dialog applies: size limits for each file system, the 95%
 * memory cap, and folder-name and blank-line filtering for the folder list. Memory is measured in
 * whole MB after the existing disk's bytes are added to the available bytes.
 */
#include "AddDiskChecks.h"

#include <cmath>

// Looks the file system up in a fixed table. RAW and any file system not in the table give
// nullopt, so no per-file-system limit applies.
std::optional<int64_t> LargestSizeMB(TFileSystem FileSystem) {
    struct Limit {
        TFileSystem FileSystem;
        int64_t LargestMB;
    };
    static constexpr Limit kLimits[] = {{fsFAT, 2047}, {fsFAT32, 32767}, {fsNTFS, 999999999}, {fsExFAT, 999999999}};
    for (const Limit& limit : kLimits) {
        if (limit.FileSystem == FileSystem) return limit.LargestMB;
    }
    return std::nullopt;
}

namespace {

// A negative or zero ExistingBytes adds nothing. For example, 2 GiB available plus a 512 MiB
// existing disk gives 2560 MB.
int64_t AvailableMB(uint64_t AvailableBytes, int64_t ExistingBytes) {
    const uint64_t existing = ExistingBytes > 0 ? static_cast<uint64_t>(ExistingBytes) : 0;
    return static_cast<int64_t>((AvailableBytes + existing) / kBytesPerMB);
}

} // namespace

// Example: 30 MB gives 28.5, which rounds to 28; 50 MB gives 47.5, which rounds to 48; 4096 MB
// gives 3891.2, which rounds to 3891.
int64_t DiskSizeLimitMB(uint64_t AvailableBytes, int64_t ExistingBytes) {
    // std::nearbyint rounds halves to even in the default rounding mode.
    return static_cast<int64_t>(std::nearbyint(static_cast<double>(AvailableMB(AvailableBytes, ExistingBytes)) * 0.95));
}

int64_t FreeMemoryShownMB(uint64_t AvailableBytes, int64_t ExistingBytes) {
    // Integer division truncates, so 1234 becomes 1230.
    return AvailableMB(AvailableBytes, ExistingBytes) / 10 * 10;
}

// Backslash is not in the set, so a nested path passes. The whole offending line is returned for
// the error message.
std::optional<QString> FindInvalidFolderName(const QStringList& Lines) {
    static const QString kInvalid = QStringLiteral("<>:\"/|?*");
    for (const QString& line : Lines) {
        for (QChar c : line) {
            if (kInvalid.contains(c)) return line;
        }
    }
    return std::nullopt;
}

QStringList WithoutBlankLines(const QStringList& Lines) {
    QStringList kept;
    for (const QString& line : Lines) {
        bool blank = true;
        for (QChar c : line) {
            // Spaces, tabs, control characters and empty lines all count as blank.
            if (c.unicode() > 32) blank = false;
        }
        if (!blank) kept.append(line);
    }
    return kept;
}
