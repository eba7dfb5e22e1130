#pragma once
// What a file prompt shows of the machine, asked through its Win32 calls (no Qt here: the Win32 headers and
// Qt's OpenGL headers define the same names): the drives, a folder's entries, names in Explorer's order and
// file times in the machine's local time. Paths are the machine's, UTF-8.
#include <cstdint>
#include <string>
#include <vector>

struct TMachineFolderEntry {
    std::string Name;
    bool Folder = false;
    uint64_t Size = 0;     // bytes; 0 for a folder
    uint64_t Modified = 0; // last write, FILETIME ticks (UTC)
    bool operator==(const TMachineFolderEntry&) const = default;
};

// The roots of the machine's drive letters, "C:\" and on, in letter order.
std::vector<std::string> MachineDriveRoots();

// The entries of the folder ("." and ".." left out), unsorted. Fails with the Win32 error in `error`
// (ERROR_SUCCESS otherwise); an empty folder is no failure.
std::vector<TMachineFolderEntry> ListMachineFolder(const std::string& folder, uint32_t& error);

// Explorer's order of two names: below 0, 0 or above 0.
int CompareMachineNames(const std::string& a, const std::string& b);

// The user's profile folder, where a prompt without a name starts; empty when the machine cannot say.
std::string MachineProfileFolder();

struct TMachineLocalTime {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0;
};
// A file time in the machine's local time; false when it cannot be converted.
bool MachineLocalTime(uint64_t fileTime, TMachineLocalTime& local);
