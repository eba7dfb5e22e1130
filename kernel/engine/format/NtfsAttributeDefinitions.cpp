/*
 * Fills the attribute definition table from the fixed Definitions list, one 160-byte entry per
 * definition in list order. The table is zeroed first, so every name is zero-padded and the entry
 * after the last one stays all zero as the closing entry.
 */
#include "NtfsAttributeDefinitions.h"

#include "FormatBytes.h"
#include "NtfsLayout.h"

namespace {

constexpr ULONG Indexable = 0x02;
constexpr ULONG AlwaysResident = 0x40;
constexpr ULONG MayBeNonResident = 0x80;
// Maximum size meaning no limit.
constexpr ULONGLONG NoLimit = ~0ull;
// Bytes for the name at the start of each entry, that is 64 UTF-16 characters.
constexpr ULONG NameBytes = 128;

struct AttributeDefinition {
    const WCHAR* Name;
    ULONG Type;
    ULONG Flags;
    ULONGLONG Minimum;
    ULONGLONG Maximum;
};

const AttributeDefinition Definitions[] = {
    {u"$STANDARD_INFORMATION", 0x10, AlwaysResident, 48, 72},
    {u"$ATTRIBUTE_LIST", 0x20, MayBeNonResident, 0, NoLimit},
    {u"$FILE_NAME", 0x30, AlwaysResident | Indexable, 68, 578},
    {u"$OBJECT_ID", 0x40, AlwaysResident, 0, 256},
    {u"$SECURITY_DESCRIPTOR", 0x50, MayBeNonResident, 0, NoLimit},
    {u"$VOLUME_NAME", 0x60, AlwaysResident, 2, 256},
    {u"$VOLUME_INFORMATION", 0x70, AlwaysResident, 12, 12},
    {u"$DATA", 0x80, 0, 0, NoLimit},
    {u"$INDEX_ROOT", 0x90, AlwaysResident, 0, NoLimit},
    {u"$INDEX_ALLOCATION", 0xA0, MayBeNonResident, 0, NoLimit},
    {u"$BITMAP", 0xB0, MayBeNonResident, 0, NoLimit},
    {u"$REPARSE_POINT", 0xC0, MayBeNonResident, 0, 0x4000},
    {u"$EA_INFORMATION", 0xD0, AlwaysResident, 8, 8},
    {u"$EA", 0xE0, 0, 0, 0x10000},
    {u"$LOGGED_UTILITY_STREAM", 0x100, MayBeNonResident, 0, 0x10000},
};

} // namespace

VOID BuildNtfsAttributeDefinitions(PUCHAR Table) {
    RtlZeroMemory(Table, NTFS_ATTRDEF_BYTES);
    PUCHAR Entry = Table;
    for (const AttributeDefinition& Definition : Definitions) {
        // Copies UTF-16 characters until the terminator or until 128 bytes are used; any name cut
        // at that limit would carry no terminator.
        for (ULONG Index = 0; Definition.Name[Index] != 0 && 2 * Index < NameBytes; Index++) {
            StoreUshort(Entry + 2 * Index, Definition.Name[Index]);
        }
        // The fields after the name are: type at 0x80, display and collation rules at 0x84 and
        // 0x88, flags at 0x8C, and minimum and maximum sizes at 0x90 and 0x98.
        StoreUlong(Entry + 0x80, Definition.Type);
        StoreUlong(Entry + 0x84, 0); // display rule
        StoreUlong(Entry + 0x88, 0); // collation rule
        StoreUlong(Entry + 0x8C, Definition.Flags);
        StoreUlonglong(Entry + 0x90, Definition.Minimum);
        StoreUlonglong(Entry + 0x98, Definition.Maximum);
        Entry += NTFS_ATTRDEF_ENTRY_BYTES;
    }
}
