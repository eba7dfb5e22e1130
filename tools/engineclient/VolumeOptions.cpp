/*
 * Parses command-line sizes and file-system names through two lookup tables. kFileSystems maps
 * each lower-case option to its code and its display name and is searched in both directions.
 * kSuffixes maps a size suffix of either case to a binary shift.
 */
#include "VolumeOptions.h"

#include "EngineProtocol.h"

#include <cerrno>
#include <cstdlib>

namespace engineclient {
namespace {

struct FileSystemNameEntry {
    const char* Option;
    const char* Name;
    uint32_t Code;
};

const FileSystemNameEntry kFileSystems[] = {
    {"fat", "FAT", FILE_SYSTEM_FAT},
    {"fat32", "FAT32", FILE_SYSTEM_FAT32},
    {"exfat", "exFAT", FILE_SYSTEM_EXFAT},
    {"ntfs", "NTFS", FILE_SYSTEM_NTFS},
};

struct SuffixEntry {
    char Letter;
    unsigned Shift;
};

const SuffixEntry kSuffixes[] = {{'K', 10}, {'k', 10}, {'M', 20}, {'m', 20}, {'G', 30}, {'g', 30}};

} // namespace

std::optional<uint64_t> ParseNumber(const std::string& text, bool withSuffix) {
    // A leading digit is required because strtoull itself accepts leading spaces and a minus sign,
    // and would turn "-1" into a huge value.
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // strtoull sets errno when the digits exceed unsigned long long, for example
    // 18446744073709551616.
    if (errno) return std::nullopt;
    std::string suffix = end;
    unsigned shift = 0;
    if (!suffix.empty()) {
        const SuffixEntry* found = nullptr;
        for (const SuffixEntry& entry : kSuffixes) {
            // A suffix counts only when suffixes are allowed and it is a single character, so
            // "4KB" and "4T" leave found null and the parse fails.
            if (withSuffix && suffix.size() == 1 && suffix[0] == entry.Letter) found = &entry;
        }
        if (!found) return std::nullopt;
        shift = found->Shift;
    }
    // Overflow is checked before the shift. UINT64_MAX >> 30 is 17179869183, so "17179869183G"
    // passes and "17179869184G" fails.
    if (shift && value > (UINT64_MAX >> shift)) return std::nullopt;
    return (uint64_t)value << shift;
}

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
    // Every code that is not in the table reads as "none", not only FILE_SYSTEM_NONE.
    return "none";
}

} // namespace engineclient
