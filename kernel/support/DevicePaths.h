// Paths in device form: drive letters resolved through their links, the storage device behind a file,
// the system volume.
#pragma once

#include "OwnedUnicodeString.h"

// "C:\dir", "\??\C:\dir" and "\DosDevices\C:\dir": the target of the letter's link joined with the rest.
// Another path: with ThroughLinkOnly a copy of it (always a copy, so the caller releases every result),
// else ResolveDevicePath. STATUS_OBJECT_NAME_INVALID for a letter outside A-Z.
NTSTATUS ResolveDosPath(PCUNICODE_STRING Path, BOOLEAN ThroughLinkOnly, OwnedUnicodeString** Result);

// Opens the path (as a directory when it is one) and returns the long-name form of its storage device's
// name followed by the file's name.
NTSTATUS ResolveDevicePath(PCUNICODE_STRING Path, OwnedUnicodeString** Result);

// The storage device (disk, CD-ROM, tape, virtual disk) behind a file object, referenced, or NULL;
// GetFileNetworkDevice the same for a network file system.
PDEVICE_OBJECT GetFileStorageDevice(PFILE_OBJECT FileObject);
PDEVICE_OBJECT GetFileNetworkDevice(PFILE_OBJECT FileObject);

// The storage device that holds "\SystemRoot" (else the "SystemPartition" device of the setup key), without
// a reference; NULL when neither can be reached.
PDEVICE_OBJECT GetSystemVolumeDevice();

// The storage device's NT name followed by the file object's name, rebuilt with long names (the related
// device as hint), in a path buffer of both lengths + ExtraBytes ("Xpa "). Shared by the DOS-path routines.
NTSTATUS BuildFileDevicePath(PFILE_OBJECT FileObject, PCUNICODE_STRING Prefix, USHORT ExtraBytes,
                             OwnedUnicodeString** Result);

BOOLEAN IsStorageDeviceType(DEVICE_TYPE Type);
