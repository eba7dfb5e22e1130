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
// A host path below a folder, each component matched without regard to case as the drive's file system
// does (a component not found is taken as written).
std::string HostPathBelow(const std::string& folder, std::u16string_view relative);

// The host descriptor of an open host file (a file object of a host drive), -1 for any other file object.
// The descriptor stays the file object's; sections over the file map a duplicate of it.
int HostFileDescriptor(PFILE_OBJECT file);

} // namespace ntos
