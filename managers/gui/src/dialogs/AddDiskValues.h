#pragma once
// The values between a configured disk and the add disk dialog: what the dialog shows for an edited or a new
// disk, and what its OK writes into the disk.
#include "AddDiskDialog.h"

#include "core/UserVolume.h"

#include <memory>

// The size the dialog counts as free besides the available memory: the disk's when it is mounted.
int64_t ExistingSizeOf(const TUserVolume* disk);
// Fills the dialog from the disk; null: a new disk, whose kind may be chosen, on the first free letter, with
// a periodic save of 60 minutes.
void FillAddDiskDialog(TfmAddDisk& dialog, const TUserVolume* disk);
// Writes the values of an accepted dialog into the disk. Compression only for NTFS.
void ApplyAddDiskDialog(TfmAddDisk& dialog, TUserVolume& disk);
// The disk an accepted dialog defines: "At Logon" or "At Startup" as chosen.
std::unique_ptr<TUserVolume> NewDiskFromAddDiskDialog(TfmAddDisk& dialog);
