// The up-case table of a new NTFS volume ($UpCase data): 65536 little-endian 16-bit entries, entry i
// holding the upper case of character i.
#pragma once

#include <wdm.h>

#define NTFS_UPCASE_ENTRIES 65536u

// Fills Table (NTFS_UPCASE_ENTRIES x 2 bytes).
VOID BuildNtfsUpcaseTable(PUCHAR Table);
