#pragma once
// What the add disk dialogs ask the machine: the available memory, the free drive letters, the image files
// and the NUMA nodes. The program answers through the managers' utilities and the Win32 calls; tests give
// their own answers.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

struct TAddDiskMachine {
    std::function<uint64_t()> AvailableMemory; // bytes, 0 when unknown
    std::function<std::set<char>()> FreeDriveLetters;
    // A file of that name exists (links followed); a folder does not count.
    std::function<bool(const std::string& path)> FileExists;
    std::function<int64_t(const std::string& path)> FileSize; // bytes, 0 when it cannot be read
    // The highest NUMA node number; none when the system cannot tell.
    std::function<std::optional<uint32_t>()> HighestNumaNode;
    std::function<bool()> Windows8OrLater;
    // The user is an administrator, whom alone the engine lets store "At Startup" disks; unset: yes.
    std::function<bool()> Administrator;

    // The machine's answers.
    static TAddDiskMachine System();
};

// A file of the machine that opens as a file (not a folder), through CreateFileW.
bool MachineImageFileExists(const std::string& path);
// GetNumaHighestNodeNumber, none when it fails.
std::optional<uint32_t> MachineHighestNumaNode();
