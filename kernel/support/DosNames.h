// DOS names (drive letters) of devices, and paths turned into drive-letter form.
#pragma once

#include "OwnedUnicodeString.h"

// The first letter A-Z whose "\??\X:" link targets the device itself (its name, or the name and one
// backslash): "X:". A letter linked to a folder of the device does not name the whole device.
// STATUS_OBJECT_NAME_NOT_FOUND when none does; a link that cannot be read ends the scan with its status.
NTSTATUS FindDosLetterOfDevice(PDEVICE_OBJECT Device, OwnedUnicodeString** DosName);

// DosForm 0: the device's NT name. Otherwise its drive letter (a storage device only): from the mount
// manager's answer, or the letter scan when that fails or when all APCs are disabled.
NTSTATUS GetVolumeDosName(PDEVICE_OBJECT Device, BOOLEAN DosForm, OwnedUnicodeString** DosName);

// "\??\" or "\DosDevices\" removed; else the path with the caller's per-logon letter whose target begins it
// up to a separator.
// Per-logon letters live under session 0, whatever the caller's session.
NTSTATUS DevicePathToDosPath(PCUNICODE_STRING Path, OwnedUnicodeString** Result);

// The image-path reply form: a relative path copied, a device path through DevicePathToDosPath or the
// file it opens.
NTSTATUS PathToDosPath(PCUNICODE_STRING Path, OwnedUnicodeString** Result);

// A file on a network file system through the caller's per-logon letters.
NTSTATUS FileObjectToLogonDosPath(PFILE_OBJECT FileObject, OwnedUnicodeString** Result);

// The drive-letter path of an open file, with long names. On a volume that no letter names whole, a letter
// linked to a folder holding the file stands for that folder. The middle arguments are ignored.
NTSTATUS FileObjectToDosPath(PFILE_OBJECT FileObject, PVOID Reserved, PVOID Reserved2, OwnedUnicodeString** Result);
