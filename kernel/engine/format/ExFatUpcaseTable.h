// The up-case table every exFAT volume of the formatter carries.
#pragma once

#include <wdm.h>

#define EXFAT_UPCASE_TABLE_ENTRIES 2918
#define EXFAT_UPCASE_TABLE_BYTES (EXFAT_UPCASE_TABLE_ENTRIES * 2) // 5836
#define EXFAT_UPCASE_TABLE_CHECKSUM 0xE619D30Du

extern const USHORT ExFatUpcaseTable[EXFAT_UPCASE_TABLE_ENTRIES];
