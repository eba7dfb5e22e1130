// Settings of the machine's host drives.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <string>

namespace sim {

// The file system a host drive presents from now on: u"NTFS" (the default) has sparse files; any other
// name (u"FAT32", u"exFAT") has none, as those file systems do: FSCTL_SET_SPARSE and FSCTL_SET_ZERO_DATA
// answer STATUS_INVALID_DEVICE_REQUEST. False when the machine has no such drive.
bool SetHostDriveFileSystem(char letter, const std::u16string& name);

// Makes the nth non-empty write to a host file (1-based, counted from now) fail with the status, writing
// nothing, as a full or failing disk does.
void FailHostFileWrite(uint64_t nth, NTSTATUS status = STATUS_DISK_FULL);
void ClearHostFileFaults();

// The security descriptor of a file or folder of a host drive ("C:\\ProgramData\\x.txt") in SDDL: owner,
// group and DACL; empty when there is no such file.
std::u16string HostFileSddl(const std::u16string& path);

} // namespace sim
