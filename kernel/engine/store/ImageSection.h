// The section over an image file and its view in the System process.
#pragma once

#include "VolumeStore.h"

// A section (SECTION_ALL_ACCESS, PAGE_READWRITE, SEC_COMMIT) over the whole file; record tag "Xsct".
NTSTATUS CreateImageSection(HANDLE File, ULONGLONG FileSize, ImageSection** Section);
// Maps a view of [Offset, Offset + Length) in the System process (ViewUnmap), replacing the current view;
// ViewAddress holds file offset ViewOffset, which is Offset rounded down to the system's allocation boundary.
NTSTATUS MapImageSectionView(ImageSection* Section, ULONGLONG Offset, SIZE_T Length);
// Unmaps the view in the System process, closes the section handle (when owned) and frees the record.
VOID UnmapImageSection(ImageSection** Section);
