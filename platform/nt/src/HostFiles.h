// The file-system stand-in for host drives: one volume device per drive letter ("\Device\HarddiskVolumeN",
// owned by "\Driver\HostVolume") with the file system "\FileSystem\HostFs" mounted on it, serving files of a
// host folder through the ordinary IRP path.
#pragma once

#include "Io.h"

namespace ntos {

// Boot: drive folders under "<machine folder>/drives" (C: always, with Windows\System32\drivers, ProgramData
// and Users; any other letter whose folder exists), their devices, "\GLOBAL??\X:" links and "\SystemRoot".
void InitHostFiles(Kernel& k);
// Power-off: deletes the devices and driver objects (their pool goes back before the leak report).
void StopHostFiles(Kernel& k);

// The host folder of a letter's drive, empty when the machine has none.
std::string HostDriveFolder(Kernel& k, char letter);

// The check of a host file open against the caller's token. Called for user-mode creates and those with
// SL_FORCE_ACCESS_CHECK; the file's security (from the host file's owner and mode, or a stored descriptor)
// is not modelled yet, so it grants everything. The security work replaces this body.
NTSTATUS CheckHostFileAccess(const std::string& hostPath, ACCESS_MASK desired, PIRP irp);

} // namespace ntos
