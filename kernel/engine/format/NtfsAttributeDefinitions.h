// The attribute definition table of a new NTFS volume ($AttrDef data): fifteen 160-byte definitions
// and a closing all-zero one.
#pragma once

#include <wdm.h>

#define NTFS_ATTRDEF_ENTRY_BYTES 160u

// Fills Table (NTFS_ATTRDEF_BYTES bytes).
VOID BuildNtfsAttributeDefinitions(PUCHAR Table);
