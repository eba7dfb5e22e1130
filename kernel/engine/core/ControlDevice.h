// The engine's control device "\Device\QuillbarrowVolume" and its link "\??\QuillbarrowVolume".
#pragma once

#include <wdm.h>

// Draws the cookie of the volume handles, creates the control device (secure, Users included) with its extension header and
// link, and clears DO_DEVICE_INITIALIZING. A failure leaves no device behind.
NTSTATUS CreateControlDevice();
// Deletes the link and the device, each when it exists.
VOID DeleteControlDevice();
