// Letters of devices the engine does not own (the partition volumes of a disk-mode volume), moved with
// mount-manager requests.
#pragma once

#include <wdm.h>

// Gives the device the letter: nothing changes when it already has it; a different letter of the device
// goes first; a failed creation of the mount point strips the device once more and tries once again.
NTSTATUS AssignPartitionLetter(PDEVICE_OBJECT Device, WCHAR Letter);

// Takes away the first letter (A to Z) the mount manager gave the device, with the database values of the
// device's unique id. STATUS_SUCCESS also when the device has no letter.
NTSTATUS StripDeviceLetter(PDEVICE_OBJECT Device);
