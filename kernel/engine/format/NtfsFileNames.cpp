/*
 * Describes and serializes the $FILE_NAME value of each NTFS system file. SystemFileNames is
 * indexed directly by record number 0 to 11, and ExtendFileNames by record number minus 24, so
 * both tables must follow the order of the NTFS_RECORD_ numbers. DescribeNtfsSystemFileName picks
 * the entry and sets the parent reference, with $Extend as the parent for records 24 to 26 and the
 * root folder for the rest. It then has FillSizes take the sizes from the layout.
 * BuildNtfsFileNameValue lays out the resulting NtfsFileName as bytes.
 */
#include "NtfsFileNames.h"

#include "FormatBytes.h"

namespace {

constexpr ULONG Hidden = 0x02;
constexpr ULONG System = 0x04;
constexpr ULONG Archive = 0x20;
constexpr ULONG ViewIndex = 0x20000000;
constexpr ULONG FolderIndex = 0x10000000;
constexpr UCHAR Win32AndDosNamespace = 3;

// The sizes a system file's $FILE_NAME carries, as fixed numbers or taken from the layout.
enum class NameSize { Zero, Mft, Mirror, LogFile, AttrDef, Bitmap, Boot, Upcase };

struct SystemFileName {
    const WCHAR* Name;
    NameSize Size;
    ULONG Attributes;
};

// Row i is record i: $MFT is 0, "." (the root folder) is 5 and $Extend is 11.
const SystemFileName SystemFileNames[] = {
    {u"$MFT", NameSize::Mft, Hidden | System},         {u"$MFTMirr", NameSize::Mirror, Hidden | System},
    {u"$LogFile", NameSize::LogFile, Hidden | System}, {u"$Volume", NameSize::Zero, Hidden | System},
    {u"$AttrDef", NameSize::AttrDef, Hidden | System}, {u".", NameSize::Zero, FolderIndex | Archive | System | Hidden},
    {u"$Bitmap", NameSize::Bitmap, Hidden | System},   {u"$Boot", NameSize::Boot, Hidden | System},
    {u"$BadClus", NameSize::Zero, Hidden | System},    {u"$Secure", NameSize::Zero, ViewIndex | Hidden | System},
    {u"$UpCase", NameSize::Upcase, Hidden | System},   {u"$Extend", NameSize::Zero, FolderIndex | Hidden | System},
};

const SystemFileName ExtendFileNames[] = {
    {u"$Quota", NameSize::Zero, ViewIndex | Archive | System | Hidden},
    {u"$ObjId", NameSize::Zero, ViewIndex | Archive | System | Hidden},
    {u"$Reparse", NameSize::Zero, ViewIndex | Archive | System | Hidden},
};

// Returns the length in UTF-16 characters.
UCHAR NameLength(const WCHAR* Name) {
    UCHAR Length = 0;
    while (Name[Length] != 0) Length++;
    return Length;
}

// Files whose size kind is Zero keep both sizes at 0. For $AttrDef and $Bitmap the allocated size
// is fixed at 4096, while the data size comes from the table constant and from the layout.
VOID FillSizes(const NtfsLayout* Layout, NameSize Size, NtfsFileName* FileName) {
    ULONGLONG Allocated = 0;
    ULONGLONG Data = 0;
    switch (Size) {
    case NameSize::Zero: break;
    case NameSize::Mft: Allocated = Data = Layout->MftBytes; break;
    case NameSize::Mirror: Allocated = Data = 4096; break;
    case NameSize::LogFile: Allocated = Data = NtfsExtentBytes(Layout, NtfsLogFileExtent); break;
    case NameSize::AttrDef:
        Allocated = 4096;
        Data = NTFS_ATTRDEF_BYTES;
        break;
    case NameSize::Bitmap:
        Allocated = 4096;
        Data = Layout->VolumeBitmapBytes;
        break;
    case NameSize::Boot: Allocated = Data = 8192; break;
    case NameSize::Upcase: Allocated = Data = NTFS_UPCASE_BYTES; break;
    }
    FileName->Allocated = Allocated;
    FileName->DataSize = Data;
}

} // namespace

ULONGLONG NtfsSystemFileReference(ULONG Record) {
    // Example: record 5 gives sequence 5 and reference 0x0005000000000005. Records 0 and 24 take
    // sequence 1, giving 0x0001000000000000 and 0x0001000000000018.
    ULONGLONG Sequence = Record >= 1 && Record <= NTFS_RECORD_EXTEND ? Record : 1;
    return Sequence << 48 | Record;
}

BOOLEAN DescribeNtfsSystemFileName(const NtfsLayout* Layout, ULONG Record, NtfsFileName* FileName) {
    const SystemFileName* Entry = nullptr;
    ULONG Parent = NTFS_RECORD_ROOT;
    // Records 12 to 23 and above 26 return FALSE and leave FileName untouched.
    if (Record <= NTFS_RECORD_EXTEND) {
        Entry = &SystemFileNames[Record];
    } else if (Record >= NTFS_RECORD_QUOTA && Record <= NTFS_RECORD_REPARSE) {
        Entry = &ExtendFileNames[Record - NTFS_RECORD_QUOTA];
        Parent = NTFS_RECORD_EXTEND;
    } else {
        return FALSE;
    }
    FileName->Name = NtfsName{Entry->Name, NameLength(Entry->Name)};
    FileName->Parent = NtfsSystemFileReference(Parent);
    FileName->Attributes = Entry->Attributes;
    FillSizes(Layout, Entry->Size, FileName);
    return TRUE;
}

ULONG BuildNtfsFileNameValue(const NtfsFileName* FileName, ULONGLONG Timestamp, PUCHAR Value) {
    // The value is 66 fixed bytes plus the name, so "$MFT" gives 66 + 8 = 74 bytes. Layout: parent
    // at 0, four equal times from 8 to 39, allocated size at 40, data size at 48, attributes at
    // 56, name length at 64, namespace at 65, and the name from 66. Bytes 60 to 63 stay zero.
    ULONG Length = NTFS_FILE_NAME_FIXED_BYTES + 2u * FileName->Name.Length;
    RtlZeroMemory(Value, Length);
    StoreUlonglong(Value, FileName->Parent);
    for (ULONG Time = 0; Time < 4; Time++) StoreUlonglong(Value + 8 + 8 * Time, Timestamp);
    StoreUlonglong(Value + 40, FileName->Allocated);
    StoreUlonglong(Value + 48, FileName->DataSize);
    StoreUlong(Value + 56, FileName->Attributes);
    Value[64] = FileName->Name.Length;
    Value[65] = Win32AndDosNamespace;
    for (ULONG Index = 0; Index < FileName->Name.Length; Index++) {
        StoreUshort(Value + 66 + 2 * Index, FileName->Name.Characters[Index]);
    }
    return Length;
}
