// Volumes and their DOS names (drive letters).
#pragma once

#include "io.h"

// The drive letter of a volume device ("C:"), in a pool buffer the caller frees with ExFreePool.
NTKERNELAPI NTSTATUS IoVolumeDeviceToDosName(PVOID VolumeDeviceObject, PUNICODE_STRING DosName);
// "C:\dir\file" of an open file, in a pool block the caller frees with ExFreePool.
NTKERNELAPI NTSTATUS IoQueryFileDosDeviceName(PFILE_OBJECT FileObject, POBJECT_NAME_INFORMATION* ObjectNameInformation);
// The storage device below a mounted file system's volume device, referenced.
NTKERNELAPI NTSTATUS IoGetDiskDeviceObject(PDEVICE_OBJECT FileSystemDeviceObject, PDEVICE_OBJECT* DiskDeviceObject);
