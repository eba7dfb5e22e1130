/*
 * Answers the add disk dialogs' questions about the running machine through Win32 and the
 * managers' utilities. System() wraps each answer in a lambda or function, so a test can replace
 * any single member with its own answer.
 */
#include "AddDiskMachine.h"

#include "core/OSUtil.h"
#include "core/UserVolumeList.h"
#include "core/Utf8Text.h"

#include <windows.h>

bool MachineImageFileExists(const std::string& path) {
    if (path.empty()) return false;
    // Without backup semantics only a file opens, and the open follows links to their target.
    HANDLE file =
        CreateFileW(lang::Utf8ToUtf16(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    // Any failure to open reads as no file. The zero access mask and the full share modes let a
    // file that another process holds open still count.
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

std::optional<uint32_t> MachineHighestNumaNode() {
    ULONG highest = 0;
    if (!GetNumaHighestNodeNumber(&highest)) return std::nullopt;
    return highest;
}

TAddDiskMachine TAddDiskMachine::System() {
    TAddDiskMachine machine;
    machine.AvailableMemory = [] { return GetAvailableMemory(); };
    machine.FreeDriveLetters = [] { return GetFreeDriveLetters(); };
    machine.FileExists = MachineImageFileExists;
    machine.FileSize = [](const std::string& path) { return GetFileSizeByName(path); };
    machine.HighestNumaNode = MachineHighestNumaNode;
    machine.Windows8OrLater = [] { return IsWindows8OrLater(); };
    machine.Administrator = [] { return OSUtilInstance().IsAdministrator(); };
    return machine;
}
