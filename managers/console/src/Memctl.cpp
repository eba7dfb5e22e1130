/*
 * Runs one console command from an argument list whose first entry is the program path, and
 * returns its exit code. RunMemctl shows usage when there are no parameters or a help flag is
 * given, and rejects any unknown switch. Otherwise it installs or removes the drivers, or it
 * initialises the library and adds or deletes the disk named by /add or /del. CommandLine answers
 * every switch query against the same argument vector, which it holds by reference. Failures
 * arrive as exceptions and become a printed message and an exit code: 2 for bad input, otherwise
 * the library's code, which ProcessExitStatus then caps.
 */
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

// Passed to VolkitInitialize; the console ignores every volume event it reports.
void IgnoreVolumeEvent(uint64_t, uint32_t) {}

// The switches: a valued one matches a parameter that begins with its name (the value follows), a flag
// only a parameter that is its name alone; both after "-" or "/" and without regard to ASCII case.
const char* const kValuedSwitches[] = {"add", "del", "size", "fs", "csize", "label", "numa"};
const char* const kFlags[] = {"rem", "hdd", "force", "install", "uninstall"};
const char* const kHelpFlags[] = {"?", "h", "help"};

// Entry 0 is the program path, so every scan starts at index 1; the vector is held by reference
// and must outlive the object.
class CommandLine {
public:
    explicit CommandLine(const std::vector<std::string>& arguments) : m_Arguments(arguments) {}

    // The first parameter "-name..." or "/name..."; the value is what follows the name, one ':' after it
    // skipped.
    bool GetCmdLineParam(const std::string& name, std::string* value) const {
        // The first matching parameter wins. For example, with name "size", "/size:100m" gives at
        // = 5, and the ':' there is skipped, so the value is "100m"; "/add:R" gives "R".
        for (size_t i = 1; i < m_Arguments.size(); i++) {
            const std::string& parameter = m_Arguments[i];
            if (!BeginsWith(parameter, name)) continue;
            size_t at = 1 + name.size();
            if (at < parameter.size() && parameter[at] == ':') at++;
            *value = parameter.substr(at);
            return true;
        }
        // The value is emptied when the switch is absent, so callers never see a previous value.
        value->clear();
        return false;
    }

    // A parameter "-name" or "/name".
    bool HasFlag(const std::string& name) const {
        for (size_t i = 1; i < m_Arguments.size(); i++) {
            if (IsFlag(m_Arguments[i], name)) return true;
        }
        return false;
    }

    bool AsksForHelp() const {
        for (const char* name : kHelpFlags) {
            if (HasFlag(name)) return true;
        }
        return false;
    }

    // The first parameter that is none of the switches, so that a mistyped one is not passed over.
    const std::string* FirstUnknown() const {
        // A parameter that lacks '-' or '/', such as a bare "R", also counts as unknown.
        for (size_t i = 1; i < m_Arguments.size(); i++) {
            if (!IsKnown(m_Arguments[i])) return &m_Arguments[i];
        }
        return nullptr;
    }

private:
    static bool IsSwitch(const std::string& parameter) {
        return !parameter.empty() && (parameter[0] == '-' || parameter[0] == '/');
    }
    static bool BeginsWith(const std::string& parameter, const std::string& name) {
        // The size check makes sure the name fits after the leading sign before the
        // case-insensitive comparison; any text after the name is allowed.
        return IsSwitch(parameter) && parameter.size() >= 1 + name.size() &&
               SameText(parameter.substr(1, name.size()), name);
    }
    static bool IsFlag(const std::string& parameter, const std::string& name) {
        // Everything after the sign must equal the name, so "/force:yes" matches neither a flag
        // nor a valued switch and is reported as unknown.
        return IsSwitch(parameter) && SameText(parameter.substr(1), name);
    }
    static bool IsKnown(const std::string& parameter) {
        for (const char* name : kValuedSwitches) {
            if (BeginsWith(parameter, name)) return true;
        }
        for (const char* name : kFlags) {
            if (IsFlag(parameter, name)) return true;
        }
        for (const char* name : kHelpFlags) {
            if (IsFlag(parameter, name)) return true;
        }
        return false;
    }

    const std::vector<std::string>& m_Arguments;
};

// A delete refused because files are open on the disk; printed as a volume error with the library's code.
class EDiskInUse : public std::runtime_error {
public:
    EDiskInUse(char letter, uint32_t code)
        : std::runtime_error("Unmounting volume failed: the disk on " + std::string(1, UpperAscii(letter)) +
                             ": is in use (files are open on it); /force unmounts it anyway"),
          ErrorCode(code) {}
    uint32_t ErrorCode;
};

// A message as the console prints it: the Windows line breaks inside it (a volume error's code follows
// its text after an empty line) end the lines as the last one ends, with '\n'.
std::string ConsoleLines(const std::string& message) {
    std::string text;
    for (size_t i = 0; i < message.size(); i++) {
        if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
        text += message[i];
    }
    return text;
}

// The exit code of a failure: the library's Win32 code, but never 0, which says it succeeded, nor 2, which
// says the command line was bad (ERROR_FILE_NOT_FOUND is 2).
uint32_t FailureExitCode(uint32_t code) { return code == 0 || code == 2 ? 1 : code; }

// The whole text must be a number in Number's range. One leading '+' is skipped because from_chars
// refuses it, but not in "+-5", which then fails. For example, "+12" gives 12, while "12x" and ""
// fail.
template <typename Number>
bool ParseDecimal(const std::string& text, Number* value) {
    if (text.empty()) return false;
    const char* first = text.data();
    if (*first == '+' && text.size() > 1 && text[1] != '-') first++;
    auto [end, error] = std::from_chars(first, text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size();
}

// Keeps the file name without its last extension, in lower case. For example,
// "C:\Tools\MemCtl.exe" gives "memctl".
std::string ProgramName(const std::string& path) {
    size_t slash = path.find_last_of("\\/");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.erase(dot);
    for (char& c : name) c = (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return name;
}

// Each "=" underline is as long as the heading above it; for example, "Options for adding a RAM
// Disk" has 29 characters.
void ShowUsage(const std::string& program, std::ostream& out) {
    const std::string p = " " + program;
    out << "RAM Disk"
        << " Console " << GetProductVersion() << "\n"
        << "\n"
        << "Syntax: \n"
        << p << " /add:driveletter /param:value,...\n"
        << p << " /del:driveletter /param:value,...\n"
        << p << " /install\n"
        << p << " /uninstall\n"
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
        << "\n"
        << "Installing and removing the drivers\n"
        << std::string(35, '=') << "\n"
        << " /install\tInstall the drivers found beside this program (as an administrator).\n"
        << " /uninstall\tRemove the drivers (as an administrator); their files go at restart.\n"
        << "\n";
}

// One or two characters, the first a letter, whose case is kept. "R" and "r:" give 'R' and 'r'.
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
    // Text that is not a number becomes 0, which the check below rejects like an explicit zero.
    // For example, "100m" gives 100 * 1048576 = 104857600 bytes.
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
    // A leading '-' is refused explicitly; the text left may be empty after the multiplier is cut,
    // as in "K".
    if (text.empty() || text[0] == '-' || !ParseDecimal(text, &number)) {
        throw EInputError("Invalid cluster size: " + value);
    }
    // A uint32_t times at most 1073741824 fits in 64 bits. For example, "4K" gives 4096, while
    // "3K" gives 3072, which the power-of-2 test refuses. Zero passes that test but fails the
    // range test.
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
// "ntfsc" selects NTFS with compression; the names match without regard to case.
const FileSystemOption kFileSystems[] = {
    {"fat", fsFAT, false},   {"fat32", fsFAT32, false}, {"ntfs", fsNTFS, false},
    {"ntfsc", fsNTFS, true}, {"exfat", fsExFAT, false},
};

// Steps run in order: the letter must be free, /size is required, and /csize is read only when /fs
// is given, otherwise it is ignored. The disk is mounted with SessionLocal false. Any parse
// failure throws EInputError before Mount is called.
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
        // The loop does not stop at a match; the names are distinct, so at most one matches.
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
        // The OS check comes before the value is parsed, so any /numa fails on older systems.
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

// Only the first volume that matches is unmounted, and the function returns. When no volume holds
// the letter for this caller, EInputError makes the exit code 2.
void DeleteDisk(bool force, char letter) {
    TOpenVolumeList volumes(ovfAll);
    const uint64_t logon = CallerLogonId();
    for (size_t i = 0; i < volumes.Count(); i++) {
        TOpenVolume& volume = volumes.GetItem(i);
        // The letter held now: a volume on its way out keeps the letter it had, no longer in force.
        if (!volume.HasLetter() || UpperAscii(volume.GetLetter()) != UpperAscii(letter)) continue;
        // A letter private to another logon is not the caller's drive of that name.
        if (volume.Info.SessionLocal && volume.Info.LogonId != logon) continue;
        // An EVolumeError from Unmount passes through unchanged, except in the case below.
        try {
            volume.Unmount(force);
        } catch (const EVolumeError& error) {
            // Without force the engine refuses a disk whose files stay open (ERROR_BAD_COMMAND), as it
            // refuses one with a paging file, which force does not remove either.
            if (!force && error.ErrorCode == ERROR_BAD_COMMAND && volume.Info.PagingFileCount == 0) {
                throw EDiskInUse(letter, error.ErrorCode);
            }
            throw;
        }
        return;
    }
    // The letter is reported in upper case whatever case was typed.
    throw EInputError("No valid disk found on " + std::string(1, UpperAscii(letter)) + ":");
}

// Installs or removes the drivers found in the program's folder. Success returns 0; on failure the
// setup error text is printed and the library's code is mapped by FailureExitCode.
uint32_t SetupDrivers(bool install, std::ostream& out) {
    if (InstallDiskDriver(install, ProgramFolder())) return 0;
    uint32_t code = VolkitGetErrorCode();
    out << ConsoleLines(DriverSetupErrorText()) << "\n";
    return FailureExitCode(code);
}

} // namespace

uint32_t RunMemctl(const std::vector<std::string>& Arguments, std::ostream& Out) {
    const std::string programPath = Arguments.empty() ? std::string("memctl") : Arguments[0];
    // Only the program path means no command: usage is shown with exit code 0.
    if (Arguments.size() <= 1) {
        ShowUsage(ProgramName(programPath), Out);
        return 0;
    }
    const CommandLine line(Arguments);
    if (line.AsksForHelp()) {
        ShowUsage(ProgramName(programPath), Out);
        return 0;
    }
    // Unknown switches are checked before /install, so "/install /x" exits 2 without installing.
    if (const std::string* unknown = line.FirstUnknown()) {
        Out << "General error: Unknown parameter: " << *unknown << "\n";
        return 2;
    }
    // /install wins when both are given. Neither path initialises the library.
    if (line.HasFlag("install")) return SetupDrivers(true, Out);
    if (line.HasFlag("uninstall")) return SetupDrivers(false, Out);
    try {
        // An initialisation failure is handled as a volume error.
        if (!VolkitInitialize(IgnoreVolumeEvent)) throw EVolumeError::Create("Cannot initialise library");
        std::string value;
        // /add wins over /del when both are present.
        if (line.GetCmdLineParam("add", &value)) {
            AddDisk(line, ParseDriveLetter(value));
        } else if (line.GetCmdLineParam("del", &value)) {
            DeleteDisk(line.HasFlag("force"), ParseDriveLetter(value));
        } else {
            throw EInputError("No valid command given");
        }
    } catch (const EInputError& error) {
        Out << "General error: " << ConsoleLines(error.what()) << "\n";
        return 2;
    } catch (const EVolumeError& error) {
        Out << "Volume error: " << ConsoleLines(error.what()) << "\n";
        return FailureExitCode(error.ErrorCode);
    } catch (const EDiskInUse& error) {
        Out << "Volume error: " << error.what() << "\n";
        // The code is returned as it is, since EDiskInUse is raised only for ERROR_BAD_COMMAND.
        return error.ErrorCode;
    } catch (const std::exception& error) {
        // Only bad input exits 2.
        Out << "General error: " << ConsoleLines(error.what()) << "\n";
        return 1;
    }
    return 0;
}

// Codes from 0 to 255 pass unchanged; any larger code, such as 300, becomes 255.
int ProcessExitStatus(uint32_t ExitCode) { return ExitCode <= 255 ? (int)ExitCode : 255; }
