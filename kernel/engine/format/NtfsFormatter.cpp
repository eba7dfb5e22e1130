// Write order: the boot sector and its backup (two backups when the range does not end on a cluster); the MFT (system records 0 to 26 and the empty slots);
// the data of $AttrDef, $Bitmap, $MFT's $BITMAP and $UpCase; the root folder's index allocation;
// $LogFile; $MFTMirr; the root folder's security descriptor; $SDS and its mirror. Every record and
// index block is assembled and fixed up in memory and reaches the store in one write.
#include "NtfsFormatter.h"

#include "FormatBuffer.h"
#include "FormatBytes.h"
#include "NtfsAttributeDefinitions.h"
#include "NtfsIndexes.h"
#include "NtfsLayout.h"
#include "NtfsRecords.h"
#include "NtfsSecurity.h"
#include "NtfsSystemRecords.h"
#include "NtfsUpcaseTable.h"
#include "Random.h"

namespace {

// The work buffer: large enough for the up-case table, the root index allocation (at most one
// 128 KiB cluster) and the MFT, and the piece size of the bitmap and $LogFile writes.
constexpr ULONG WorkBufferBytes = 0x40000;
constexpr ULONGLONG VolumeSerialNumber = 0x1122334455667788ull;

// Every write of the formatter goes through the cursor, which remembers where the last one ended.
struct NtfsWriteCursor {
    ULONG SectorSize;
    PSECTOR_WRITER_ROUTINE WriterRoutine;
    SectorWriterContext* Context;
    ULONGLONG Length;
    PCSTR Label;
    ULONGLONG Position;
};

NTSTATUS WriteAt(NtfsWriteCursor* Cursor, ULONGLONG Position, const VOID* Buffer, ULONG Length) {
    Cursor->Position = Position;
    NTSTATUS Status = TransferFormatRange(Cursor->WriterRoutine, Cursor->Context, (PVOID)Buffer, Length, Position,
                                          SECTOR_WRITER_WRITE);
    if (NT_SUCCESS(Status)) Cursor->Position += Length;
    return Status;
}

ULONGLONG ExtentOffset(const NtfsLayout* Layout, NTFS_EXTENT Extent) {
    return NtfsClusterOffset(Layout, Layout->Extents[Extent].FirstCluster);
}

NTSTATUS WriteNtfsBootSectors(NtfsWriteCursor* Cursor, const NtfsLayout* Layout, PUCHAR Sector) {
    ULONG P = Layout->SectorSize;
    RtlZeroMemory(Sector, P);
    Sector[0x00] = 0xEB;
    Sector[0x01] = 0x52;
    Sector[0x02] = 0x90;
    StoreText(Sector + 0x03, "NTFS    ", 8);
    StoreUshort(Sector + 0x0B, (USHORT)P);
    Sector[0x0D] = Layout->SectorsPerCluster;
    Sector[0x15] = 0xF8; // fixed disk
    StoreUlonglong(Sector + 0x28, Layout->Length / P - 1);
    StoreUlonglong(Sector + 0x30, Layout->Extents[NtfsMftExtent].FirstCluster);
    StoreUlonglong(Sector + 0x38, Layout->Extents[NtfsMirrorExtent].FirstCluster);
    Sector[0x40] = (UCHAR)Layout->ClustersPerMftRecord;
    Sector[0x44] = (UCHAR)Layout->ClustersPerIndexBlock;
    StoreUlonglong(Sector + 0x48, VolumeSerialNumber);
    Sector[0x1FE] = 0x55;
    Sector[0x1FF] = 0xAA;
    if (P != 512) {
        Sector[P - 2] = 0x55;
        Sector[P - 1] = 0xAA;
    }
    NTSTATUS Status = WriteAt(Cursor, 0, Sector, P);
    if (NT_SUCCESS(Status)) Status = WriteAt(Cursor, Layout->Length - P, Sector, P);
    // Readers look for the backup in the last sector of the whole range; when the range does not end
    // on a cluster, that sector lies after the volume and gets a copy of its own.
    if (NT_SUCCESS(Status) && Layout->RangeLength != Layout->Length) {
        Status = WriteAt(Cursor, Layout->RangeLength - P, Sector, P);
    }
    return Status;
}

// Sets the bits of clusters [First, End) that fall into a piece of the bitmap starting at bit PieceFirst.
VOID SetBitRange(PUCHAR Piece, ULONGLONG PieceFirst, ULONGLONG PieceBits, ULONGLONG First, ULONGLONG End) {
    if (End <= PieceFirst || First >= PieceFirst + PieceBits) return;
    ULONGLONG From = First > PieceFirst ? First - PieceFirst : 0;
    ULONGLONG To = End - PieceFirst < PieceBits ? End - PieceFirst : PieceBits;
    while (From < To && (From & 7) != 0) {
        Piece[From / 8] |= (UCHAR)(1u << (From & 7));
        From++;
    }
    if (To - From >= 8) {
        RtlFillMemory(Piece + From / 8, (SIZE_T)((To - From) / 8), 0xFF);
        From += (To - From) & ~7ull;
    }
    while (From < To) {
        Piece[From / 8] |= (UCHAR)(1u << (From & 7));
        From++;
    }
}

// $Bitmap data, piece by piece: every system file's clusters in use, and from the cluster of the backup
// boot sector to the end of the last 8-byte word.
NTSTATUS WriteVolumeBitmap(NtfsWriteCursor* Cursor, const NtfsLayout* Layout, PUCHAR Work) {
    ULONGLONG Start = ExtentOffset(Layout, NtfsBitmapExtent);
    ULONGLONG Bits = Layout->VolumeBitmapBytes * 8;
    for (ULONGLONG Done = 0; Done < Layout->VolumeBitmapBytes;) {
        ULONGLONG Remaining = Layout->VolumeBitmapBytes - Done;
        ULONG Piece = Remaining < WorkBufferBytes ? (ULONG)Remaining : WorkBufferBytes;
        RtlZeroMemory(Work, Piece);
        ULONGLONG PieceFirst = Done * 8;
        for (ULONG Extent = 0; Extent < NtfsExtentCount; Extent++) {
            const NtfsExtent* Place = &Layout->Extents[Extent];
            SetBitRange(Work, PieceFirst, (ULONGLONG)Piece * 8, Place->FirstCluster,
                        Place->FirstCluster + Place->ClusterCount);
        }
        SetBitRange(Work, PieceFirst, (ULONGLONG)Piece * 8, Layout->VolumeClusters, Bits);
        NTSTATUS Status = WriteAt(Cursor, Start + Done, Work, Piece);
        if (!NT_SUCCESS(Status)) return Status;
        Done += Piece;
    }
    return STATUS_SUCCESS;
}

// The root folder's index allocation: index block 0, and after it the last two bytes of every
// 512-byte stride hold the update sequence number.
NTSTATUS WriteRootIndexAllocation(NtfsWriteCursor* Cursor, const NtfsLayout* Layout, PUCHAR Work) {
    ULONG Bytes = (ULONG)NtfsExtentBytes(Layout, NtfsRootIndexExtent);
    RtlZeroMemory(Work, Bytes);
    BuildNtfsRootIndexBlock(Layout, Work);
    for (ULONG End = NTFS_INDEX_BLOCK_SIZE + NTFS_UPDATE_SEQUENCE_STRIDE; End <= Bytes;
         End += NTFS_UPDATE_SEQUENCE_STRIDE) {
        StoreUshort(Work + End - 2, NTFS_UPDATE_SEQUENCE_NUMBER);
    }
    return WriteAt(Cursor, ExtentOffset(Layout, NtfsRootIndexExtent), Work, Bytes);
}

// $LogFile: every byte 0xFF, a log that has never been used.
NTSTATUS WriteLogFile(NtfsWriteCursor* Cursor, const NtfsLayout* Layout, PUCHAR Work) {
    ULONGLONG Start = ExtentOffset(Layout, NtfsLogFileExtent);
    ULONGLONG Bytes = NtfsExtentBytes(Layout, NtfsLogFileExtent);
    RtlFillMemory(Work, WorkBufferBytes, 0xFF);
    for (ULONGLONG Done = 0; Done < Bytes;) {
        ULONG Piece = Bytes - Done < WorkBufferBytes ? (ULONG)(Bytes - Done) : WorkBufferBytes;
        NTSTATUS Status = WriteAt(Cursor, Start + Done, Work, Piece);
        if (!NT_SUCCESS(Status)) return Status;
        Done += Piece;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BuildMft(const NtfsLayout* Layout, PCUNICODE_STRING VolumeName, PUCHAR Mft) {
    for (ULONG Record = 0; Record < Layout->MftRecordCount; Record++) {
        PUCHAR Buffer = Mft + (ULONGLONG)Record * NTFS_MFT_RECORD_SIZE;
        if (Record >= NTFS_SYSTEM_RECORD_COUNT) {
            BuildNtfsEmptyRecord(Record, Buffer);
            continue;
        }
        NTSTATUS Status = BuildNtfsSystemRecord(Layout, VolumeName, Record, Buffer);
        if (!NT_SUCCESS(Status)) return Status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WriteNtfsSystemFiles(NtfsWriteCursor* Cursor, NtfsLayout* Layout, PCUNICODE_STRING VolumeName, PUCHAR Work,
                              PUCHAR Mft) {
    LARGE_INTEGER Now;
    KeQuerySystemTime(&Now);
    Layout->Timestamp = (ULONGLONG)Now.QuadPart;
    for (ULONG Word = 0; Word < 4; Word++) StoreUlong(Layout->ObjectId + 4 * Word, GenerateRandom());

    NTSTATUS Status = BuildMft(Layout, VolumeName, Mft);
    if (NT_SUCCESS(Status)) Status = WriteAt(Cursor, ExtentOffset(Layout, NtfsMftExtent), Mft, (ULONG)Layout->MftBytes);
    if (NT_SUCCESS(Status)) {
        BuildNtfsAttributeDefinitions(Work);
        Status = WriteAt(Cursor, ExtentOffset(Layout, NtfsAttrDefExtent), Work, NTFS_ATTRDEF_BYTES);
    }
    if (NT_SUCCESS(Status)) Status = WriteVolumeBitmap(Cursor, Layout, Work);
    if (NT_SUCCESS(Status)) {
        BuildNtfsMftBitmapStart(Work);
        Status = WriteAt(Cursor, ExtentOffset(Layout, NtfsMftBitmapExtent), Work, NTFS_MFT_BITMAP_IN_USE_BYTES);
    }
    if (NT_SUCCESS(Status)) {
        BuildNtfsUpcaseTable(Work);
        Status = WriteAt(Cursor, ExtentOffset(Layout, NtfsUpcaseExtent), Work, NTFS_UPCASE_BYTES);
    }
    if (NT_SUCCESS(Status)) Status = WriteRootIndexAllocation(Cursor, Layout, Work);
    if (NT_SUCCESS(Status)) Status = WriteLogFile(Cursor, Layout, Work);
    if (NT_SUCCESS(Status)) {
        Status = WriteAt(Cursor, ExtentOffset(Layout, NtfsMirrorExtent), Mft,
                         Layout->MirrorRecordCount * NTFS_MFT_RECORD_SIZE);
    }
    if (NT_SUCCESS(Status)) {
        BuildNtfsRootSecurity(Work);
        Status = WriteAt(Cursor, ExtentOffset(Layout, NtfsRootSecurityExtent), Work, NTFS_ROOT_SECURITY_BYTES);
    }
    if (NT_SUCCESS(Status)) {
        BuildNtfsSdsBlock(Work);
        ULONGLONG Sds = ExtentOffset(Layout, NtfsSdsExtent);
        Status = WriteAt(Cursor, Sds, Work, NTFS_SDS_BLOCK_BYTES);
        if (NT_SUCCESS(Status)) Status = WriteAt(Cursor, Sds + NTFS_SDS_MIRROR_OFFSET, Work, NTFS_SDS_BLOCK_BYTES);
    }
    return Status;
}

} // namespace

NTSTATUS CheckNtfsFormat(ULONG SectorSize, ULONG ClusterSize, ULONGLONG Length, PCSTR Label) {
    NtfsLayout Layout;
    return ComputeNtfsLayout(SectorSize, ClusterSize, Length, Label, &Layout);
}

NTSTATUS FormatNtfs(ULONG SectorSize, ULONG ClusterSize, SectorWriterContext* Context, ULONGLONG Length, PCSTR Label) {
    if (Context == nullptr || Context->WriterRoutine == nullptr) return STATUS_INVALID_PARAMETER;
    NtfsLayout Layout;
    NTSTATUS Status = ComputeNtfsLayout(SectorSize, ClusterSize, Length, Label, &Layout);
    if (!NT_SUCCESS(Status)) return Status;
    if (Layout.RangeLength > Context->RangeLength) return STATUS_INVALID_PARAMETER;

    UNICODE_STRING VolumeName = {0, 0, nullptr};
    if (Layout.Label[0] != ANSI_NULL) {
        ANSI_STRING Ansi;
        RtlInitAnsiString(&Ansi, Layout.Label);
        Status = RtlAnsiStringToUnicodeString(&VolumeName, &Ansi, TRUE);
        if (!NT_SUCCESS(Status)) return Status;
    }
    PVOID Work = nullptr;
    PVOID Mft = nullptr;
    Status = AllocateFormatBuffer(WorkBufferBytes, &Work);
    if (NT_SUCCESS(Status)) Status = AllocateFormatBuffer((ULONG)Layout.MftBytes, &Mft);
    if (NT_SUCCESS(Status)) {
        NtfsWriteCursor Cursor = {SectorSize, Context->WriterRoutine, Context, Layout.Length, Layout.Label, 0};
        Status = WriteNtfsBootSectors(&Cursor, &Layout, (PUCHAR)Work);
        if (NT_SUCCESS(Status)) Status = WriteNtfsSystemFiles(&Cursor, &Layout, &VolumeName, (PUCHAR)Work, (PUCHAR)Mft);
    }
    FreeFormatBuffer(&Mft);
    FreeFormatBuffer(&Work);
    if (VolumeName.Buffer != nullptr) RtlFreeUnicodeString(&VolumeName);
    return Status;
}
