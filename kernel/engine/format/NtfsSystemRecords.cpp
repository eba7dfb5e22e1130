/*
 * Builds each MFT record of a new NTFS volume into a caller's buffer, chosen by record number.
 * BuildNtfsSystemRecord checks its pointers and dispatches to one builder per record. Each builder
 * opens a RecordWriter with Begin or BeginSystemFile, adds attributes in the order they sit in the
 * record, and closes it with Finish. The writer keeps the status of the first attribute write that
 * failed: later writes are skipped and Finish returns that status without finishing the record, so
 * the buffer may hold a partial record. BuildNtfsEmptyRecord and BuildNtfsMftBitmapStart fill the
 * unused slots and the start of $MFT's bitmap so they agree with the records written here.
 */
#include "NtfsSystemRecords.h"

#include "FormatBytes.h"
#include "NtfsFileNames.h"
#include "NtfsIndexes.h"
#include "NtfsRecords.h"
#include "NtfsSecurity.h"

namespace {

constexpr ULONG HiddenSystem = 0x06;
constexpr ULONG RootAttributes = 0x2026; // not content indexed, archive, system, hidden
constexpr ULONG ViewIndexAttributes = 0x20000006;
constexpr ULONG ExtendChildAttributes = 0x20000026;
constexpr ULONG ShortStandardInformation = 48;
constexpr ULONG LongStandardInformation = 72;
constexpr ULONG NoSecurityId = 0; // the short form, without owner, security id and quota fields
// Records from FirstPlaceholder up to, but not including, NTFS_RECORD_QUOTA go to
// BuildPlaceholder. Those below FirstUnusedPlaceholder are written in use, and those from it on
// without the in-use flag, matching BuildNtfsMftBitmapStart, which sets bits only up to record 15
// in that range.
constexpr ULONG FirstPlaceholder = 12;
constexpr ULONG FirstUnusedPlaceholder = 16;

const NtfsName NoName = {nullptr, 0};
const NtfsName I30 = {u"$I30", 4};
const NtfsName Sds = {u"$SDS", 4};
const NtfsName Sdh = {u"$SDH", 4};
const NtfsName Sii = {u"$SII", 4};
const NtfsName Bad = {u"$Bad", 4};
const NtfsName O = {u"$O", 2};
const NtfsName Q = {u"$Q", 2};
const NtfsName R = {u"$R", 2};

// One record being filled; the first failure sticks and later steps do nothing.
struct RecordWriter {
    NtfsRecordBuilder Builder;
    const NtfsLayout* Layout;
    // Holds STATUS_SUCCESS until a write fails; Resident and NonResident test it before doing
    // anything.
    NTSTATUS Status;
};

// Every builder calls this first. It resets Status, so a failure from an earlier record cannot
// carry over, and it writes the header before any attribute. A placeholder passes 0 links, and an
// unused one passes 0 as its record number.
VOID Begin(RecordWriter* Writer, const NtfsLayout* Layout, PUCHAR Buffer, USHORT Sequence, USHORT Flags,
           ULONG RecordNumber, USHORT Links) {
    Writer->Builder = NtfsRecordBuilder{Buffer, 0, Layout->ClusterSize};
    Writer->Layout = Layout;
    Writer->Status = STATUS_SUCCESS;
    WriteFileRecordHeader(&Writer->Builder, Sequence, Flags, RecordNumber, Links);
}

// Skipped once Status holds a failure, so the first failing write's status is the one Finish
// reports.
VOID Resident(RecordWriter* Writer, ULONG Type, NtfsName Name, USHORT Id, const VOID* Value, ULONG Length) {
    if (NT_SUCCESS(Writer->Status)) {
        Writer->Status = WriteResidentAttribute(&Writer->Builder, Type, Name, Id, Value, Length);
    }
}

// DataSize fills both size arguments of WriteNonResidentAttribute, so callers of this helper
// cannot give them different values.
VOID NonResident(RecordWriter* Writer, ULONG Type, NtfsName Name, USHORT Id, ULONGLONG FirstCluster,
                 ULONGLONG ClusterCount, ULONGLONG DataSize) {
    if (NT_SUCCESS(Writer->Status)) {
        Writer->Status =
            WriteNonResidentAttribute(&Writer->Builder, Type, Name, Id, FirstCluster, ClusterCount, DataSize, DataSize);
    }
}

// A non-resident attribute over a system file's clusters with the given data size (0: all of them).
VOID Extent(RecordWriter* Writer, ULONG Type, NtfsName Name, USHORT Id, NTFS_EXTENT Which, ULONGLONG DataSize) {
    const NtfsExtent* Place = &Writer->Layout->Extents[Which];
    // Zero means the whole extent, so most callers pass 0. $MFT passes Layout->MftBytes and
    // $AttrDef passes NTFS_ATTRDEF_BYTES instead. A caller that needs a real size of 0 must call
    // NonResident, as BuildBadClusters does.
    if (DataSize == 0) DataSize = NtfsExtentBytes(Writer->Layout, Which);
    NonResident(Writer, Type, Name, Id, Place->FirstCluster, Place->ClusterCount, DataSize);
}

// $STANDARD_INFORMATION (id 0): the short form for NoSecurityId, else the long one.
VOID StandardInformation(RecordWriter* Writer, ULONG Attributes, ULONG SecurityId) {
    // One zeroed 72-byte buffer serves both forms. The four 8-byte times at offsets 0 to 24 all
    // get the layout's timestamp, the attributes go at 32 and the security id at 52. The short
    // form ends at 48 and so drops the id. With SecurityId 0x100 the length is 72 and bytes 52 to
    // 55 hold 00 01 00 00.
    UCHAR Value[LongStandardInformation] = {};
    for (ULONG Time = 0; Time < 4; Time++) StoreUlonglong(Value + 8 * Time, Writer->Layout->Timestamp);
    StoreUlong(Value + 32, Attributes);
    StoreUlong(Value + 52, SecurityId);
    ULONG Length = SecurityId == NoSecurityId ? ShortStandardInformation : LongStandardInformation;
    Resident(Writer, NTFS_ATTRIBUTE_STANDARD_INFORMATION, NoName, 0, Value, Length);
}

VOID FileName(RecordWriter* Writer, ULONG Record, USHORT Id) {
    NtfsFileName Name;
    DescribeNtfsSystemFileName(Writer->Layout, Record, &Name);
    // Room for the fixed part plus a name of up to 255 UTF-16 characters (510 bytes);
    // BuildNtfsFileNameValue returns how much of it was used.
    UCHAR Value[NTFS_FILE_NAME_FIXED_BYTES + 2 * 255];
    ULONG Length = BuildNtfsFileNameValue(&Name, Writer->Layout->Timestamp, Value);
    Resident(Writer, NTFS_ATTRIBUTE_FILE_NAME, NoName, Id, Value, Length);
}

VOID IndexRoot(RecordWriter* Writer, NtfsName Name, USHORT Id, NTFS_INDEX_ROOT Index) {
    // Sized for the largest index root, so any NTFS_INDEX_ROOT fits; the builder returns the
    // length actually used.
    UCHAR Value[NTFS_LARGEST_INDEX_ROOT] = {};
    ULONG Length = BuildNtfsIndexRoot(Writer->Layout, Index, Value);
    Resident(Writer, NTFS_ATTRIBUTE_INDEX_ROOT, Name, Id, Value, Length);
}

// The record is finished only when every step succeeded; on failure the buffer is left as far as
// it got. NextId is chosen by each builder, not derived from the ids written: $MFT writes ids 0 to
// 3 and passes 4, while $Secure writes up to 5 and passes 7.
NTSTATUS Finish(RecordWriter* Writer, USHORT NextId) {
    if (NT_SUCCESS(Writer->Status)) FinishFileRecord(&Writer->Builder, NextId);
    return Writer->Status;
}

// A system file of the root folder whose record holds the usual long header and its $FILE_NAME (id 2).
VOID BeginSystemFile(RecordWriter* Writer, const NtfsLayout* Layout, PUCHAR Buffer, ULONG Record, ULONG SecurityId) {
    // The sequence number is the record number, except for $MFT (record 0), which gets 1.
    // $FILE_NAME takes id 2, which leaves id 1 for the caller's $DATA.
    Begin(Writer, Layout, Buffer, (USHORT)(Record == NTFS_RECORD_MFT ? 1 : Record), NTFS_RECORD_IN_USE, Record, 1);
    StandardInformation(Writer, HiddenSystem, SecurityId);
    FileName(Writer, Record, 2);
}

NTSTATUS BuildMft(const NtfsLayout* Layout, PUCHAR Buffer) {
    RecordWriter Writer;
    BeginSystemFile(&Writer, Layout, Buffer, NTFS_RECORD_MFT, NTFS_SECURITY_ID_SYSTEM_FILES);
    Extent(&Writer, NTFS_ATTRIBUTE_DATA, NoName, 1, NtfsMftExtent, Layout->MftBytes);
    Extent(&Writer, NTFS_ATTRIBUTE_BITMAP, NoName, 3, NtfsMftBitmapExtent, 0);
    return Finish(&Writer, 4);
}

NTSTATUS BuildMftMirror(const NtfsLayout* Layout, PUCHAR Buffer) {
    RecordWriter Writer;
    BeginSystemFile(&Writer, Layout, Buffer, NTFS_RECORD_MFT_MIRROR, NTFS_SECURITY_ID_SYSTEM_FILES);
    Extent(&Writer, NTFS_ATTRIBUTE_DATA, NoName, 1, NtfsMirrorExtent, 0);
    return Finish(&Writer, 3);
}

NTSTATUS BuildLogFile(const NtfsLayout* Layout, PUCHAR Buffer) {
    RecordWriter Writer;
    BeginSystemFile(&Writer, Layout, Buffer, NTFS_RECORD_LOG_FILE, NTFS_SECURITY_ID_SYSTEM_FILES);
    Extent(&Writer, NTFS_ATTRIBUTE_DATA, NoName, 1, NtfsLogFileExtent, 0);
    return Finish(&Writer, 3);
}

NTSTATUS BuildVolume(const NtfsLayout* Layout, PCUNICODE_STRING VolumeName, PUCHAR Buffer) {
    RecordWriter Writer;
    Begin(&Writer, Layout, Buffer, NTFS_RECORD_VOLUME, NTFS_RECORD_IN_USE, NTFS_RECORD_VOLUME, 1);
    StandardInformation(&Writer, HiddenSystem, NoSecurityId);
    FileName(&Writer, NTFS_RECORD_VOLUME, 1);
    Resident(&Writer, NTFS_ATTRIBUTE_OBJECT_ID, NoName, 6, Layout->ObjectId, sizeof(Layout->ObjectId));
    UCHAR Security[NTFS_VOLUME_SECURITY_BYTES] = {};
    BuildNtfsVolumeSecurity(Security);
    Resident(&Writer, NTFS_ATTRIBUTE_SECURITY_DESCRIPTOR, NoName, 2, Security, sizeof(Security));
    // The name in little-endian UTF-16.
    UCHAR Name[2 * NTFS_LARGEST_LABEL_CHARACTERS] = {};
    // Length counts bytes, so this is the label's character count, clipped to
    // NTFS_LARGEST_LABEL_CHARACTERS, with an odd trailing byte dropped. A label "Data" (Length 8)
    // gives 4 characters and an 8-byte value; an empty label gives a $VOLUME_NAME of length 0.
    ULONG NameLength = VolumeName->Length / sizeof(WCHAR);
    if (NameLength > NTFS_LARGEST_LABEL_CHARACTERS) NameLength = NTFS_LARGEST_LABEL_CHARACTERS;
    for (ULONG Index = 0; Index < NameLength; Index++) StoreUshort(Name + 2 * Index, VolumeName->Buffer[Index]);
    Resident(&Writer, NTFS_ATTRIBUTE_VOLUME_NAME, NoName, 4, Name, 2 * NameLength);
    UCHAR Information[12] = {};
    Information[8] = 3; // major version
    Information[9] = 1; // minor version
    Resident(&Writer, NTFS_ATTRIBUTE_VOLUME_INFORMATION, NoName, 5, Information, sizeof(Information));
    Resident(&Writer, NTFS_ATTRIBUTE_DATA, NoName, 3, nullptr, 0);
    return Finish(&Writer, 7);
}

NTSTATUS BuildAttrDef(const NtfsLayout* Layout, PUCHAR Buffer) {
    RecordWriter Writer;
    Begin(&Writer, Layout, Buffer, NTFS_RECORD_ATTRDEF, NTFS_RECORD_IN_USE, NTFS_RECORD_ATTRDEF, 1);
    StandardInformation(&Writer, HiddenSystem, NoSecurityId);
    FileName(&Writer, NTFS_RECORD_ATTRDEF, 2);
    Extent(&Writer, NTFS_ATTRIBUTE_DATA, NoName, 1, NtfsAttrDefExtent, NTFS_ATTRDEF_BYTES);
    return Finish(&Writer, 4);
}

NTSTATUS BuildRoot(const NtfsLayout* Layout, PUCHAR Buffer) {
    RecordWriter Writer;
    Begin(&Writer, Layout, Buffer, NTFS_RECORD_ROOT, NTFS_RECORD_IN_USE | NTFS_RECORD_FOLDER, NTFS_RECORD_ROOT, 1);
    StandardInformation(&Writer, RootAttributes, NoSecurityId);
    FileName(&Writer, NTFS_RECORD_ROOT, 1);
    Extent(&Writer, NTFS_ATTRIBUTE_SECURITY_DESCRIPTOR, NoName, 2, NtfsRootSecurityExtent, NTFS_ROOT_SECURITY_BYTES);
    IndexRoot(&Writer, I30, 3, NtfsRootFolderIndex);
    Extent(&Writer, NTFS_ATTRIBUTE_INDEX_ALLOCATION, I30, 5, NtfsRootIndexExtent, 0);
    // An 8-byte $I30 bitmap with only bit 0 set: the first block of the root's index allocation is
    // marked in use and every other block free.
    const UCHAR BlocksInUse[8] = {0x01};
    Resident(&Writer, NTFS_ATTRIBUTE_BITMAP, I30, 4, BlocksInUse, sizeof(BlocksInUse));
    return Finish(&Writer, 6);
}

NTSTATUS BuildBitmap(const NtfsLayout* Layout, PUCHAR Buffer) {
    RecordWriter Writer;
    BeginSystemFile(&Writer, Layout, Buffer, NTFS_RECORD_BITMAP, NTFS_SECURITY_ID_SYSTEM_FILES);
    Extent(&Writer, NTFS_ATTRIBUTE_DATA, NoName, 1, NtfsBitmapExtent, Layout->VolumeBitmapBytes);
    return Finish(&Writer, 3);
}

NTSTATUS BuildBoot(const NtfsLayout* Layout, PUCHAR Buffer) {
    RecordWriter Writer;
    BeginSystemFile(&Writer, Layout, Buffer, NTFS_RECORD_BOOT, NoSecurityId);
    Extent(&Writer, NTFS_ATTRIBUTE_DATA, NoName, 1, NtfsBootExtent, 0);
    return Finish(&Writer, 4);
}

NTSTATUS BuildBadClusters(const NtfsLayout* Layout, PUCHAR Buffer) {
    RecordWriter Writer;
    Begin(&Writer, Layout, Buffer, NTFS_RECORD_BAD_CLUSTERS, NTFS_RECORD_IN_USE, NTFS_RECORD_BAD_CLUSTERS, 1);
    StandardInformation(&Writer, HiddenSystem, NTFS_SECURITY_ID_SYSTEM_FILES);
    FileName(&Writer, NTFS_RECORD_BAD_CLUSTERS, 3);
    Resident(&Writer, NTFS_ATTRIBUTE_DATA, NoName, 2, nullptr, 0);
    // One sparse run over exactly the volume's clusters: no cluster is bad.
    NonResident(&Writer, NTFS_ATTRIBUTE_DATA, Bad, 1, 0, Layout->VolumeClusters, 0);
    return Finish(&Writer, 4);
}

NTSTATUS BuildSecure(const NtfsLayout* Layout, PUCHAR Buffer) {
    RecordWriter Writer;
    Begin(&Writer, Layout, Buffer, NTFS_RECORD_SECURE, NTFS_RECORD_IN_USE | NTFS_RECORD_VIEW_INDEX, NTFS_RECORD_SECURE,
          1);
    StandardInformation(&Writer, ViewIndexAttributes, NTFS_SECURITY_ID_FOLDERS);
    FileName(&Writer, NTFS_RECORD_SECURE, 1);
    // $SDS spans NtfsSdsExtent with NTFS_SDS_DATA_BYTES as its size. Its two indexes, $SDH and
    // $SII, are resident roots only, with no allocation.
    Extent(&Writer, NTFS_ATTRIBUTE_DATA, Sds, 2, NtfsSdsExtent, NTFS_SDS_DATA_BYTES);
    IndexRoot(&Writer, Sdh, 4, NtfsSdhIndex);
    IndexRoot(&Writer, Sii, 5, NtfsSiiIndex);
    return Finish(&Writer, 7);
}

NTSTATUS BuildUpcase(const NtfsLayout* Layout, PUCHAR Buffer) {
    RecordWriter Writer;
    Begin(&Writer, Layout, Buffer, NTFS_RECORD_UPCASE, NTFS_RECORD_IN_USE, NTFS_RECORD_UPCASE, 1);
    StandardInformation(&Writer, HiddenSystem, NTFS_SECURITY_ID_SYSTEM_FILES);
    FileName(&Writer, NTFS_RECORD_UPCASE, 1);
    Extent(&Writer, NTFS_ATTRIBUTE_DATA, NoName, 3, NtfsUpcaseExtent, 0);
    return Finish(&Writer, 4);
}

NTSTATUS BuildExtend(const NtfsLayout* Layout, PUCHAR Buffer) {
    RecordWriter Writer;
    Begin(&Writer, Layout, Buffer, NTFS_RECORD_EXTEND, NTFS_RECORD_IN_USE | NTFS_RECORD_FOLDER, NTFS_RECORD_EXTEND, 1);
    StandardInformation(&Writer, HiddenSystem, NTFS_SECURITY_ID_FOLDERS);
    FileName(&Writer, NTFS_RECORD_EXTEND, 1);
    IndexRoot(&Writer, I30, 2, NtfsExtendIndex);
    return Finish(&Writer, 3);
}

NTSTATUS BuildPlaceholder(const NtfsLayout* Layout, ULONG Record, PUCHAR Buffer) {
    RecordWriter Writer;
    // Records 12 to 15 are in use, with 0 links, no $FILE_NAME and an empty $DATA with id 1.
    // Records from 16 get no flags, 0 in the header's record number field, 1 link and only the
    // standard information. Both forms use the record number as the sequence number.
    if (Record < FirstUnusedPlaceholder) {
        Begin(&Writer, Layout, Buffer, (USHORT)Record, NTFS_RECORD_IN_USE, Record, 0);
        StandardInformation(&Writer, HiddenSystem, NoSecurityId);
        Resident(&Writer, NTFS_ATTRIBUTE_DATA, NoName, 1, nullptr, 0);
    } else {
        Begin(&Writer, Layout, Buffer, (USHORT)Record, 0, 0, 1);
        StandardInformation(&Writer, HiddenSystem, NoSecurityId);
    }
    return Finish(&Writer, 2);
}

// $Quota, $ObjId and $Reparse: view indexes in $Extend.
NTSTATUS BuildExtendChild(const NtfsLayout* Layout, ULONG Record, PUCHAR Buffer) {
    RecordWriter Writer;
    Begin(&Writer, Layout, Buffer, 1, NTFS_RECORD_IN_USE | NTFS_RECORD_EXTENSION | NTFS_RECORD_VIEW_INDEX, Record, 1);
    StandardInformation(&Writer, ExtendChildAttributes, NTFS_SECURITY_ID_FOLDERS);
    FileName(&Writer, Record, 1);
    // $Quota has two roots, $O with id 3 written before $Q with id 2; the other records have one
    // root with id 2. Any record that is neither $Quota nor $ObjId takes the $R branch, and only
    // the dispatch keeps that to $Reparse.
    if (Record == NTFS_RECORD_QUOTA) {
        IndexRoot(&Writer, O, 3, NtfsQuotaOwnerIndex);
        IndexRoot(&Writer, Q, 2, NtfsQuotaIndex);
        return Finish(&Writer, 4);
    }
    if (Record == NTFS_RECORD_OBJECT_ID) {
        IndexRoot(&Writer, O, 2, NtfsObjectIdIndex);
    } else {
        IndexRoot(&Writer, R, 2, NtfsReparseIndex);
    }
    return Finish(&Writer, 3);
}

} // namespace

NTSTATUS BuildNtfsSystemRecord(const NtfsLayout* Layout, PCUNICODE_STRING VolumeName, ULONG Record, PUCHAR Buffer) {
    // VolumeName must be non-null for every record, even though only $Volume reads it.
    if (Layout == nullptr || VolumeName == nullptr || Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    switch (Record) {
    case NTFS_RECORD_MFT: return BuildMft(Layout, Buffer);
    case NTFS_RECORD_MFT_MIRROR: return BuildMftMirror(Layout, Buffer);
    case NTFS_RECORD_LOG_FILE: return BuildLogFile(Layout, Buffer);
    case NTFS_RECORD_VOLUME: return BuildVolume(Layout, VolumeName, Buffer);
    case NTFS_RECORD_ATTRDEF: return BuildAttrDef(Layout, Buffer);
    case NTFS_RECORD_ROOT: return BuildRoot(Layout, Buffer);
    case NTFS_RECORD_BITMAP: return BuildBitmap(Layout, Buffer);
    case NTFS_RECORD_BOOT: return BuildBoot(Layout, Buffer);
    case NTFS_RECORD_BAD_CLUSTERS: return BuildBadClusters(Layout, Buffer);
    case NTFS_RECORD_SECURE: return BuildSecure(Layout, Buffer);
    case NTFS_RECORD_UPCASE: return BuildUpcase(Layout, Buffer);
    case NTFS_RECORD_EXTEND: return BuildExtend(Layout, Buffer);
    case NTFS_RECORD_QUOTA:
    case NTFS_RECORD_OBJECT_ID:
    case NTFS_RECORD_REPARSE: return BuildExtendChild(Layout, Record, Buffer);
    default:
        // Numbers not named above become placeholders when they lie from 12 up to
        // NTFS_RECORD_QUOTA; for example, 20 takes the not-in-use form. Every other number is
        // refused.
        if (Record >= FirstPlaceholder && Record < NTFS_RECORD_QUOTA) return BuildPlaceholder(Layout, Record, Buffer);
        return STATUS_INVALID_PARAMETER;
    }
}

VOID BuildNtfsEmptyRecord(ULONG Record, PUCHAR Buffer) {
    // Built without a layout: the builder's third field is 0 rather than a cluster size. The
    // record gets sequence 1, no flags, no links and next attribute id 0.
    NtfsRecordBuilder Builder = {Buffer, 0, 0};
    WriteFileRecordHeader(&Builder, 1, 0, Record, 0);
    FinishFileRecord(&Builder, 0);
}

VOID BuildNtfsMftBitmapStart(PUCHAR Bytes) {
    // Bit n of byte k stands for record 8k + n. Byte 2 stays zero, so records 16 to 23 are free,
    // as BuildPlaceholder writes them without the in-use flag.
    RtlZeroMemory(Bytes, NTFS_MFT_BITMAP_IN_USE_BYTES);
    Bytes[0] = 0xFF; // records 0 to 7
    Bytes[1] = 0xFF; // records 8 to 15
    Bytes[3] = 0x07; // records 24 to 26
}
