#include "Memctl.h"

#include <core/DriverSetup.h>
#include <core/OSUtil.h>
#include <core/OpenVolume.h>
#include <core/Text.h>
#include <core/UserVolume.h>
#include <core/VolumeError.h>

#include <Volkit.h>
#include <windows.h>

#include <charconv>
#include <limits>

namespace {

void IgnoreVolumeEvent(uint64_t, uint32_t) {}

class CommandLine {
public:
    explicit CommandLine(const std::vector<std::string>& arguments) : m_Arguments(arguments) {}

    // The first parameter "-name..." or "/name..." (the name without regard to ASCII case); the value is
    // what follows the name, one ':' after it skipped.
    bool GetCmdLineParam(const std::string& name, std::string* value) const {
        for (size_t i = 1; i < m_Arguments.size(); i++) {
            const std::string& parameter = m_Arguments[i];
            if (parameter.empty() || (parameter[0] != '-' && parameter[0] != '/')) continue;
            if (parameter.size() < 1 + name.size() || !SameText(parameter.substr(1, name.size()), name)) continue;
            size_t at = 1 + name.size();
            if (at < parameter.size() && parameter[at] == ':') at++;
            *value = parameter.substr(at);
            return true;
        }
        value->clear();
        return false;
    }

    // A parameter exactly "-name" or "/name".
    bool HasFlag(const std::string& name) const {
        for (size_t i = 1; i < m_Arguments.size(); i++) {
            if (m_Arguments[i] == "-" + name || m_Arguments[i] == "/" + name) return true;
        }
        return false;
    }

private:
    const std::vector<std::string>& m_Arguments;
};

template <typename Number>
bool ParseDecimal(const std::string& text, Number* value) {
    if (text.empty()) return false;
    const char* first = text.data();
    if (*first == '+' && text.size() > 1 && text[1] != '-') first++;
    auto [end, error] = std::from_chars(first, text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size();
}

std::string ProgramName(const std::string& path) {
    size_t slash = path.find_last_of("\\/");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.erase(dot);
    for (char& c : name) c = (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return name;
}

void ShowUsage(const std::string& program, std::ostream& out) {
    const std::string p = " " + program;
    out << "RAM Disk"
        << " Console " << GetProductVersion() << "\n"
        << "\n"
        << "Syntax: \n"
        << p << " /add:driveletter /param:value,...\n"
        << p << " /del:driveletter /param:value,...\n"
        << "\n"
        << "Options for adding a RAM Disk\n"
        << std::string(29, '=') << "\n"
        << " /fs \tDisk file system FAT, FAT32, exFAT, NTFS or NTFSC (compressed).\n"
        << " /size\tDisk size as a number followed by a multiplier, e.g. 10M, or 1G.\n"
        << " /label\tOptional volume label. Valid when a file system is created.\n"
        << " /csize\tOptional cluster size. Valid when a file system is created.\n"
        << " /hdd\tEnable Hard Disk Drive emulation (slower).\n"
        << " /rem\tMount the disk as a removable device.\n"
        << " /numa\tAllocate memory in the specified NUMA node.\n"
        << "\n"
        << "Examples:\n"
        << p << " /add:R /size:100m /fs:fat32\n"
        << p << " /add:K /size:1g /fs:ntfsc /label:MyCompressedDisk\n"
        << "\n"
        << "Options for deleting a RAM Disk\n"
        << std::string(31, '=') << "\n"
        << " /force\tForced deletion even if the disk has open files.\n"
        << "\n"
        << "Examples:\n"
        << p << " /del:R\n"
        << p << " /del:K /force\n"
        << "\n";
}

char ParseDriveLetter(const std::string& text) {
    if (text.empty()) throw EInputError("No drive letter given");
    if (text.size() > 2) throw EInputError("Invalid letter string: " + text);
    char first = text[0];
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) {
        throw EInputError("Invalid letter: " + text);
    }
    return first;
}

// A trailing K, M or G (either case) multiplies; the multiplier letter is cut off.
uint64_t CutMultiplier(std::string* text, bool allowGiga) {
    switch (text->back()) {
    case 'K':
    case 'k': text->pop_back(); return 1024;
    case 'M':
    case 'm': text->pop_back(); return 1048576;
    case 'G':
    case 'g':
        if (!allowGiga) return 1;
        text->pop_back();
        return 1073741824;
    default: return 1;
    }
}

int64_t ParseDiskSize(std::string text) {
    if (text.empty()) throw EInputError("Size is not given");
    uint64_t multiplier = CutMultiplier(&text, true);
    int64_t number = 0;
    if (!ParseDecimal(text, &number)) number = 0;
    // A product beyond 64 bits is no size either.
    int64_t bytes = 0;
    if (__builtin_mul_overflow(number, (int64_t)multiplier, &bytes) || bytes == 0) {
        throw EInputError("Incorrect size specified");
    }
    return bytes;
}

uint32_t ParseClusterSize(const std::string& value) {
    if (value.empty()) throw EInputError("Missing cluster size");
    std::string text = value;
    uint64_t multiplier = CutMultiplier(&text, false);
    uint32_t number = 0;
    if (text.empty() || text[0] == '-' || !ParseDecimal(text, &number)) {
        throw EInputError("Invalid cluster size: " + value);
    }
    uint64_t size = (uint64_t)number * multiplier;
    if ((size & (size - 1)) != 0) throw EInputError("Cluster size must be a power of 2");
    if (size < 512 || size > 33554432) throw EInputError("Cluster size is not in valid range");
    return (uint32_t)size;
}

struct FileSystemOption {
    const char* Name;
    TFileSystem FileSystem;
    bool Compressed;
};
const FileSystemOption kFileSystems[] = {
    {"fat", fsFAT, false},   {"fat32", fsFAT32, false}, {"ntfs", fsNTFS, false},
    {"ntfsc", fsNTFS, true}, {"exfat", fsExFAT, false},
};

void AddDisk(const CommandLine& line, char letter) {
    if (VolkitIsLetterUsed((char16_t)(unsigned char)letter)) {
        throw EInputError("Letter " + std::string(1, UpperAscii(letter)) + ": is already in use");
    }
    TLogonVolume volume;
    volume.SetLetter(letter);
    std::string value;
    if (!line.GetCmdLineParam("size", &value)) throw EInputError("Size is not given");
    volume.Size = ParseDiskSize(value);
    if (line.GetCmdLineParam("fs", &value)) {
        const FileSystemOption* chosen = nullptr;
        for (const FileSystemOption& option : kFileSystems) {
            if (SameText(value, option.Name)) chosen = &option;
        }
        if (!chosen) throw EInputError("Invalid file system: " + value);
        volume.FileSystem = chosen->FileSystem;
        volume.Compressed = chosen->Compressed;
        if (line.GetCmdLineParam("csize", &value)) volume.ClusterSize = ParseClusterSize(value);
    }
    if (line.GetCmdLineParam("label", &value)) volume.VolumeLabel = value;
    volume.Removable = line.HasFlag("rem");
    volume.HddEmulation = line.HasFlag("hdd");
    if (line.GetCmdLineParam("numa", &value)) {
        if (!IsWindows8OrLater()) throw EInputError("NUMA is unsupported on this OS");
        int32_t node = 0;
        if (!ParseDecimal(value, &node)) throw EInputError("Invalid NUMA node: " + value);
        volume.NumaNode = (uint32_t)node;
        volume.NumaNodeOnly = true;
    }
    volume.SessionLocal = false;
    volume.Mount();
}

// The logon of the calling program, as the engine records a volume's creator.
uint64_t CallerLogonId() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 0;
    TOKEN_STATISTICS statistics{};
    DWORD returned = 0;
    bool known = GetTokenInformation(token, TokenStatistics, &statistics, sizeof(statistics), &returned);
    CloseHandle(token);
    if (!known) return 0;
    return ((uint64_t)(uint32_t)statistics.AuthenticationId.HighPart << 32) | statistics.AuthenticationId.LowPart;
}

void DeleteDisk(bool force, char letter) {
    TOpenVolumeList volumes(ovfAll);
    const uint64_t logon = CallerLogonId();
    for (size_t i = 0; i < volumes.Count(); i++) {
        TOpenVolume& volume = volumes.GetItem(i);
        if (UpperAscii(volume.GetLetter()) != UpperAscii(letter)) continue;
        // A letter private to another logon is not the caller's drive of that name.
        if (volume.Info.SessionLocal && volume.Info.LogonId != logon) continue;
        volume.Unmount(force);
        return;
    }
    throw EInputError("No valid disk found on " + std::string(1, UpperAscii(letter)) + ":");
}

uint32_t SetupDrivers(bool install, std::ostream& out) {
    if (InstallDiskDriver(install, ProgramFolder())) return 0;
    uint32_t code = VolkitGetErrorCode();
    out << DriverSetupErrorText() << "\n";
    // A failed setup never exits 0; nor 2, which says the command line was bad (ERROR_FILE_NOT_FOUND is 2).
    return code == 0 || code == 2 ? 1 : code;
}

} // namespace

uint32_t RunMemctl(const std::vector<std::string>& Arguments, std::ostream& Out) {
    const std::string programPath = Arguments.empty() ? std::string("memctl") : Arguments[0];
    if (Arguments.size() <= 1) {
        ShowUsage(ProgramName(programPath), Out);
        return 0;
    }
    const CommandLine line(Arguments);
    if (line.HasFlag("install")) return SetupDrivers(true, Out);
    if (line.HasFlag("uninstall")) return SetupDrivers(false, Out);
    try {
        if (!VolkitInitialize(IgnoreVolumeEvent)) throw EVolumeError::Create("Cannot initialise library");
        std::string value;
        if (line.GetCmdLineParam("add", &value)) {
            AddDisk(line, ParseDriveLetter(value));
        } else if (line.GetCmdLineParam("del", &value)) {
            DeleteDisk(line.HasFlag("force"), ParseDriveLetter(value));
        } else {
            throw EInputError("No valid command given");
        }
    } catch (const EVolumeError& error) {
        Out << "Volume error: " << error.what() << "\n";
        return error.ErrorCode ? error.ErrorCode : 1;
    } catch (const std::exception& error) {
        Out << "General error: " << error.what() << "\n";
        return 2;
    }
    return 0;
}

int ProcessExitStatus(uint32_t ExitCode) { return ExitCode <= 255 ? (int)ExitCode : 255; }
