// Opening and destroying a volume's store.
#pragma once

#include "VolumeStore.h"

// Opens a RAM store (MEMV_MOUNT_MEMORY; without a path a non-zero Length is required) or an image-backed
// store over the image at ImagePath (the image decides the length). On failure no store is handed back.
NTSTATUS OpenStore(ULONG MountFlags, ULONG Node, ULONGLONG Length, PCUNICODE_STRING ImagePath, VolumeStore** Store,
                   PULONG ImageStatus);

// Zeroes a RAM store's data first when Wipe is set, frees everything and clears the holder.
VOID DestroyStore(VolumeStore** Store, BOOLEAN Wipe);

// Dereferences ImageFileObject and closes ImageHandle.
VOID CloseStoreFile(VolumeStore* Store);

// A new, zeroed store record (tag "VVib") with its gate set up and the sector size 512.
NTSTATUS AllocateStoreRecord(VolumeStore** Store);

// Opens an NT path for the store in the System process's handle table, checking the calling thread's rights
// to it (IO_FORCE_ACCESS_CHECK). Information, when given, receives what the open did (FILE_CREATED, ...).
NTSTATUS OpenImagePath(PCUNICODE_STRING Path, ULONG Disposition, ACCESS_MASK Access, ULONG Share, ULONG Options,
                       PHANDLE Handle, PULONG_PTR Information = nullptr);

// References the file object of the store's handle and checks its device's sector size (512 when it
// reports 0) is a multiple of 512.
NTSTATUS ReferenceStoreFile(VolumeStore* Store);
