/*
 * Builds the $INDEX_ROOT values of the system indexes and block 0 of the root folder's index
 * allocation. Each builder appends its entries through an EntryList straight into the caller's
 * buffer, in the collation order of that index, and ends them with a closing entry. Only then are
 * the headers in front filled: FinishIndexRoot writes them for a root value, and
 * BuildNtfsRootIndexBlock writes the INDX and index headers for the block. Timestamps and the
 * object id are read from the layout.
 */
#include "NtfsIndexes.h"

#include "FormatBytes.h"
#include "NtfsFileNames.h"
#include "NtfsSecurity.h"

namespace {

constexpr ULONG IndexRootHeaderBytes = 16;
constexpr ULONG IndexHeaderBytes = 16;
constexpr ULONG EntryHeaderBytes = 16;
constexpr USHORT EntryHasSubnode = 0x01;
constexpr USHORT EntryLast = 0x02;

constexpr ULONG CollateFileName = 0x01;
constexpr ULONG CollateUlong = 0x10;
constexpr ULONG CollateSid = 0x11;
constexpr ULONG CollateSecurityHash = 0x12;
constexpr ULONG CollateUlongs = 0x13;

constexpr ULONGLONG QuotaChangeTime = 0x01CAA1F7DC63C300ull;
constexpr ULONG QuotaDataBytes = 48;
constexpr ULONG RootEntriesOffset = 64; // in the index block, after its header and update sequence

// The entries of an index, appended one after the other.
struct EntryList {
    // Start stays fixed while Length grows with each entry. The next entry therefore goes at Start
    // + Length, and the final Length is the size of all entries.
    PUCHAR Start;
    ULONG Length;
};

// Entry layout: reference at 0, entry length at 8, key length at 10, flags at 12, and the
// $FILE_NAME value as the key from 16. Example: "$Quota" gives a 78-byte key, and 16 + 78 = 94
// rounds to a 96-byte entry.
PUCHAR AppendFileNameEntry(EntryList* List, ULONGLONG Reference, const NtfsFileName* FileName, ULONGLONG Timestamp) {
    PUCHAR Entry = List->Start + List->Length;
    ULONG Length = RoundUp8(EntryHeaderBytes + NTFS_FILE_NAME_FIXED_BYTES + 2u * FileName->Name.Length);
    RtlZeroMemory(Entry, Length);
    ULONG KeyLength = BuildNtfsFileNameValue(FileName, Timestamp, Entry + EntryHeaderBytes);
    StoreUlonglong(Entry, Reference);
    StoreUshort(Entry + 8, (USHORT)Length);
    StoreUshort(Entry + 10, (USHORT)KeyLength);
    StoreUshort(Entry + 12, 0);
    List->Length += Length;
    return Entry;
}

// A view-index entry: the data follows the key; the entry is padded to a multiple of 8.
PUCHAR AppendViewEntry(EntryList* List, const UCHAR* Key, ULONG KeyLength, const UCHAR* Data, ULONG DataLength) {
    PUCHAR Entry = List->Start + List->Length;
    ULONG DataOffset = EntryHeaderBytes + KeyLength;
    ULONG Length = RoundUp8(DataOffset + DataLength);
    RtlZeroMemory(Entry, Length);
    StoreUshort(Entry, (USHORT)DataOffset);
    StoreUshort(Entry + 2, (USHORT)DataLength);
    StoreUshort(Entry + 8, (USHORT)Length);
    StoreUshort(Entry + 10, (USHORT)KeyLength);
    RtlCopyMemory(Entry + EntryHeaderBytes, Key, KeyLength);
    RtlCopyMemory(Entry + DataOffset, Data, DataLength);
    List->Length += Length;
    return Entry;
}

// The closing entry: 16 bytes, or 24 with the number of the subnode's block (0).
VOID AppendClosingEntry(EntryList* List, BOOLEAN WithSubnode) {
    PUCHAR Entry = List->Start + List->Length;
    // The extra 8 bytes of the subnode form keep block number 0 from the zeroing.
    ULONG Length = WithSubnode ? EntryHeaderBytes + 8 : EntryHeaderBytes;
    RtlZeroMemory(Entry, Length);
    StoreUshort(Entry + 8, (USHORT)Length);
    StoreUshort(Entry + 12, WithSubnode ? EntryLast | EntryHasSubnode : EntryLast);
    List->Length += Length;
}

// The value's header; the entries start at IndexRootHeaderBytes + IndexHeaderBytes.
ULONG FinishIndexRoot(const NtfsLayout* Layout, PUCHAR Value, ULONG IndexedType, ULONG Collation, ULONG EntriesLength,
                      UCHAR Flags) {
    // Value layout: indexed type at 0, collation at 4, block size at 8 and the count at 12,
    // followed by the index header at 16. That header holds the entry offset, used and allocated
    // sizes (equal) and flags. Returns 32 plus the entries.
    ULONG C = Layout->ClusterSize;
    StoreUlong(Value, IndexedType);
    StoreUlong(Value + 4, Collation);
    StoreUlong(Value + 8, NTFS_INDEX_BLOCK_SIZE);
    // Clusters per block, or 512-byte units of the block when a cluster is larger than it.
    Value[12] = (UCHAR)(C <= NTFS_INDEX_BLOCK_SIZE ? NTFS_INDEX_BLOCK_SIZE / C : NTFS_INDEX_BLOCK_SIZE / 512);
    ULONG Total = IndexHeaderBytes + EntriesLength;
    PUCHAR Header = Value + IndexRootHeaderBytes;
    StoreUlong(Header, IndexHeaderBytes);
    StoreUlong(Header + 4, Total);
    StoreUlong(Header + 8, Total);
    Header[12] = Flags;
    return IndexRootHeaderBytes + Total;
}

// Hash at 0, security id at 4, offset at 8 and length at 16: the same data goes into the entries
// of NtfsSdhIndex and NtfsSiiIndex.
ULONG StoreSecureEntryData(PUCHAR Data, ULONG Entry) {
    NtfsSecureEntry Description;
    DescribeNtfsSecureEntry(Entry, &Description);
    StoreUlong(Data, Description.Hash);
    StoreUlong(Data + 4, Description.SecurityId);
    StoreUlonglong(Data + 8, Description.Offset);
    StoreUlong(Data + 16, Description.Length);
    return NTFS_SECURE_HEADER_BYTES;
}

VOID BuildSdhEntries(EntryList* List) {
    NtfsSecureEntry Descriptions[NTFS_SECURE_ENTRY_COUNT];
    for (ULONG Entry = 0; Entry < NTFS_SECURE_ENTRY_COUNT; Entry++)
        DescribeNtfsSecureEntry(Entry, &Descriptions[Entry]);
    // Sorted by hash, then by id.
    ULONG First = Descriptions[0].Hash <= Descriptions[1].Hash ? 0 : 1;
    for (ULONG Step = 0; Step < NTFS_SECURE_ENTRY_COUNT; Step++) {
        ULONG Entry = Step == 0 ? First : 1 - First;
        UCHAR Key[8];
        StoreUlong(Key, Descriptions[Entry].Hash);
        StoreUlong(Key + 4, Descriptions[Entry].SecurityId);
        UCHAR Data[NTFS_SECURE_HEADER_BYTES];
        StoreSecureEntryData(Data, Entry);
        PUCHAR Stored = AppendViewEntry(List, Key, sizeof(Key), Data, sizeof(Data));
        // The padding after the data holds the letters "II".
        StoreUshort(Stored + EntryHeaderBytes + sizeof(Key) + sizeof(Data), u'I');
        StoreUshort(Stored + EntryHeaderBytes + sizeof(Key) + sizeof(Data) + 2, u'I');
    }
    AppendClosingEntry(List, FALSE);
}

VOID BuildSiiEntries(EntryList* List) {
    // Keys count up from NTFS_SECURITY_ID_SYSTEM_FILES in entry order, matching the ULONG
    // collation.
    for (ULONG Entry = 0; Entry < NTFS_SECURE_ENTRY_COUNT; Entry++) {
        UCHAR Key[4];
        StoreUlong(Key, NTFS_SECURITY_ID_SYSTEM_FILES + Entry);
        UCHAR Data[NTFS_SECURE_HEADER_BYTES];
        StoreSecureEntryData(Data, Entry);
        AppendViewEntry(List, Key, sizeof(Key), Data, sizeof(Data));
    }
    AppendClosingEntry(List, FALSE);
}

VOID BuildExtendEntries(const NtfsLayout* Layout, EntryList* List) {
    // File-name order is $ObjId, $Quota, $Reparse (O, Q, R), not record order.
    const ULONG Records[] = {NTFS_RECORD_OBJECT_ID, NTFS_RECORD_QUOTA, NTFS_RECORD_REPARSE};
    for (ULONG Record : Records) {
        NtfsFileName FileName;
        DescribeNtfsSystemFileName(Layout, Record, &FileName);
        AppendFileNameEntry(List, NtfsSystemFileReference(Record), &FileName, Layout->Timestamp);
    }
    AppendClosingEntry(List, FALSE);
}

// S-1-5-32-544, the owner of quota id 0x100.
VOID StoreAdministratorsSid(PUCHAR Field) {
    const UCHAR Sid[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
    RtlCopyMemory(Field, Sid, sizeof(Sid));
}

// The key is the 16-byte SID and the data is owner id NTFS_SECURITY_ID_SYSTEM_FILES.
VOID BuildQuotaOwnerEntries(EntryList* List) {
    UCHAR Key[16];
    StoreAdministratorsSid(Key);
    UCHAR Data[4];
    StoreUlong(Data, NTFS_SECURITY_ID_SYSTEM_FILES);
    PUCHAR Entry = AppendViewEntry(List, Key, sizeof(Key), Data, sizeof(Data));
    StoreUlong(Entry + EntryHeaderBytes + sizeof(Key) + sizeof(Data), 0x20); // fills the 40-byte entry
    AppendClosingEntry(List, FALSE);
}

VOID BuildQuotaEntries(EntryList* List) {
    const ULONG Owners[] = {1, NTFS_SECURITY_ID_SYSTEM_FILES};
    for (ULONG Owner : Owners) {
        UCHAR Key[4];
        StoreUlong(Key, Owner);
        UCHAR Data[QuotaDataBytes + 16] = {};
        StoreUlong(Data, 2);     // version
        StoreUlong(Data + 4, 1); // flags: default limits
        StoreUlonglong(Data + 8, 0);
        StoreUlonglong(Data + 16, QuotaChangeTime);
        StoreUlonglong(Data + 24, ~0ull); // warning limit
        StoreUlonglong(Data + 32, ~0ull); // hard limit
        StoreUlonglong(Data + 40, 0);     // exceeded time
        // The first entry is 16 + 4 + 48 = 68, rounded to 72 bytes. The second adds the 16-byte
        // SID: 84, rounded to 88.
        ULONG DataLength = QuotaDataBytes;
        if (Owner == NTFS_SECURITY_ID_SYSTEM_FILES) {
            StoreAdministratorsSid(Data + QuotaDataBytes);
            DataLength += 16;
        }
        AppendViewEntry(List, Key, sizeof(Key), Data, DataLength);
    }
    AppendClosingEntry(List, FALSE);
}

VOID BuildObjectIdEntries(const NtfsLayout* Layout, EntryList* List) {
    UCHAR Data[56] = {}; // $Volume's reference, then birth volume, birth object and domain ids: 0
    StoreUlonglong(Data, NtfsSystemFileReference(NTFS_RECORD_VOLUME));
    // The key is Layout->ObjectId, so the caller must fill it before building this index.
    AppendViewEntry(List, Layout->ObjectId, sizeof(Layout->ObjectId), Data, sizeof(Data));
    AppendClosingEntry(List, FALSE);
}

} // namespace

ULONG BuildNtfsIndexRoot(const NtfsLayout* Layout, NTFS_INDEX_ROOT Index, PUCHAR Value) {
    // Entries go to offset 32, after the 16-byte value header and the 16-byte index header, which
    // are filled last.
    EntryList List = {Value + IndexRootHeaderBytes + IndexHeaderBytes, 0};
    ULONG Type = 0;
    ULONG Collation = 0;
    UCHAR Flags = 0;
    switch (Index) {
    case NtfsRootFolderIndex:
        AppendClosingEntry(&List, TRUE);
        Type = NTFS_ATTRIBUTE_FILE_NAME;
        Collation = CollateFileName;
        Flags = 1; // the entries continue in the index allocation
        break;
    case NtfsSdhIndex:
        BuildSdhEntries(&List);
        Collation = CollateSecurityHash;
        break;
    case NtfsSiiIndex:
        BuildSiiEntries(&List);
        Collation = CollateUlong;
        break;
    case NtfsExtendIndex:
        BuildExtendEntries(Layout, &List);
        Type = NTFS_ATTRIBUTE_FILE_NAME;
        Collation = CollateFileName;
        break;
    case NtfsQuotaOwnerIndex:
        BuildQuotaOwnerEntries(&List);
        Collation = CollateSid;
        break;
    case NtfsQuotaIndex:
        BuildQuotaEntries(&List);
        Collation = CollateUlong;
        break;
    case NtfsObjectIdIndex:
        BuildObjectIdEntries(Layout, &List);
        Collation = CollateUlongs;
        break;
    case NtfsReparseIndex:
        AppendClosingEntry(&List, FALSE);
        Collation = CollateUlongs;
        break;
    }
    // Only the two headers are cleared here; the entries lie past them. Fields FinishIndexRoot
    // leaves unset therefore read as zero.
    RtlZeroMemory(Value, IndexRootHeaderBytes + IndexHeaderBytes);
    return FinishIndexRoot(Layout, Value, Type, Collation, List.Length, Flags);
}

VOID BuildNtfsRootIndexBlock(const NtfsLayout* Layout, PUCHAR Block) {
    // Name order of the index: '$' sorts before '.', and the names after it as the up-case table does.
    const ULONG Records[] = {
        NTFS_RECORD_ATTRDEF, NTFS_RECORD_BAD_CLUSTERS, NTFS_RECORD_BITMAP, NTFS_RECORD_BOOT,
        NTFS_RECORD_EXTEND,  NTFS_RECORD_LOG_FILE,     NTFS_RECORD_MFT,    NTFS_RECORD_MFT_MIRROR,
        NTFS_RECORD_SECURE,  NTFS_RECORD_UPCASE,       NTFS_RECORD_VOLUME, NTFS_RECORD_ROOT,
    };
    // The entry offset is counted from the header at 24, so entries at 64 are recorded as 40.
    constexpr ULONG IndexHeaderOffset = 24;
    RtlZeroMemory(Block, NTFS_INDEX_BLOCK_SIZE);
    StoreText(Block, "INDX", 4);
    // The update sequence array lies between this header and the entries at 64.
    StoreUshort(Block + 4, NTFS_INDEX_BLOCK_USA_OFFSET);
    StoreUshort(Block + 6, NTFS_INDEX_BLOCK_USA_COUNT);
    StoreUlonglong(Block + 8, 0);  // log sequence number
    StoreUlonglong(Block + 16, 0); // block number

    EntryList List = {Block + RootEntriesOffset, 0};
    for (ULONG Record : Records) {
        NtfsFileName FileName;
        DescribeNtfsSystemFileName(Layout, Record, &FileName);
        // The index entry of "." also carries the not-content-indexed attribute of its record.
        if (Record == NTFS_RECORD_ROOT) FileName.Attributes |= 0x2000;
        AppendFileNameEntry(&List, NtfsSystemFileReference(Record), &FileName, Layout->Timestamp);
    }
    // No subnode: this block is a leaf, and its header flags byte stays 0.
    AppendClosingEntry(&List, FALSE);

    PUCHAR Header = Block + IndexHeaderOffset;
    StoreUlong(Header, RootEntriesOffset - IndexHeaderOffset);
    // Both sizes are counted from the index header: the used size is 40 plus the entries, and the
    // allocated size is the block minus the 24 leading bytes.
    StoreUlong(Header + 4, RootEntriesOffset - IndexHeaderOffset + List.Length);
    StoreUlong(Header + 8, NTFS_INDEX_BLOCK_SIZE - IndexHeaderOffset);
    Header[12] = 0;
    // Applied last, once every byte of the block is in place.
    ApplyNtfsUpdateSequences(Block, NTFS_INDEX_BLOCK_SIZE, NTFS_INDEX_BLOCK_USA_OFFSET);
}
