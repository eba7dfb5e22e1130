// The lock over volume parameter blocks, and the file systems the I/O manager asks to mount volumes.
#pragma once

#include "io.h"

// Every VPB's Flags and DeviceObject are read and changed under this lock.
NTKERNELAPI VOID IoAcquireVpbSpinLock(PKIRQL Irql);
NTKERNELAPI VOID IoReleaseVpbSpinLock(KIRQL Irql);

// A file system that is asked last (RAW, which takes any volume).
#define DO_LOW_PRIORITY_FILESYSTEM 0x00010000

// A file system's control device: asked in order of registration (IRP_MN_MOUNT_VOLUME) when a disk with
// a VPB that nothing has mounted is opened.
NTKERNELAPI VOID IoRegisterFileSystem(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI VOID IoUnregisterFileSystem(PDEVICE_OBJECT DeviceObject);
