// The volume table's key.
#include "VolumeTableKey.h"

ULONGLONG VolumeTableKey(const VolumeObject* Volume) {
    ULONGLONG address = reinterpret_cast<ULONG_PTR>(Volume);
    ULONG crc = 0xFFFFFFFF;
    for (int i = 0; i < 8; i++) {
        crc ^= static_cast<UCHAR>(address >> (8 * i));
        // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is XORed in without a branch.
        for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return crc ^ 0xFFFFFFFF;
}
