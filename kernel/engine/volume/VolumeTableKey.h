// The VolumeTable key of a volume: CRC-32 of its address. Keys may repeat; the value is the address.
#pragma once

#include <wdm.h>

struct VolumeObject;

// The reflected CRC-32 (initial value and final XOR 0xFFFFFFFF) of the 8 address bytes, low byte first.
ULONGLONG VolumeTableKey(const VolumeObject* Volume);
