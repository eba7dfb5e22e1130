// FAT32: 32 reserved sectors (boot sector, FSInfo and their backups at 6 and 7), two FATs, and the root
// directory in cluster 2.
#include "FatFormatter.h"

#include "FatRecords.h"
#include "FormatBuffer.h"
#include "FormatBytes.h"

namespace {

constexpr ULONG FsInfoSector = 1;
constexpr ULONG BackupBootSector = 6;
constexpr ULONG RootCluster = 2;
constexpr ULONG FsInfoSize = 512;
// The longest zero run written at once: the system area of a large volume is tens of MiB.
constexpr ULONG ZeroRunBytes = 0x40000;

// The reserved area, both FATs and the root directory's cluster 2: the sectors the format zeroes.
ULONGLONG SystemAreaSectors(const FatLayout* Layout) {
    return Layout->ReservedSectors + (ULONGLONG)Layout->FatCount * Layout->FatSectors + Layout->SectorsPerCluster;
}

// The serial number mixes the local date and time, as FAT formatters have always done.
ULONG QueryFat32VolumeSerial() {
    LARGE_INTEGER SystemTime;
    LARGE_INTEGER LocalTime;
    TIME_FIELDS Time;
    KeQuerySystemTime(&SystemTime);
    ExSystemTimeToLocalTime(&SystemTime, &LocalTime);
    RtlTimeToTimeFields(&LocalTime, &Time);
    USHORT Low = (USHORT)((Time.Month + Time.Second) * 256 + Time.Milliseconds / 10 + Time.Day);
    USHORT High = (USHORT)(Time.Hour * 256 + Time.Minute + Time.Year);
    return ((ULONG)High << 16) | Low;
}

VOID FillFat32BootSector(PUCHAR Sector, const FatLayout* Layout, const UCHAR* VolumeLabel) {
    FillFatBootSectorCommon(Sector, Layout, 0x58);
    StoreUlong(Sector + 0x20, Layout->TotalSectors);
    StoreUlong(Sector + 0x24, Layout->FatSectors);
    StoreUshort(Sector + 0x28, 0); // mirrored FATs
    StoreUshort(Sector + 0x2A, 0); // version 0.0
    StoreUlong(Sector + 0x2C, RootCluster);
    StoreUshort(Sector + 0x30, FsInfoSector);
    StoreUshort(Sector + 0x32, BackupBootSector);
    Sector[0x40] = 0x80; // drive number
    Sector[0x42] = 0x29; // extended boot signature
    StoreUlong(Sector + 0x43, QueryFat32VolumeSerial());
    RtlCopyMemory(Sector + 0x47, VolumeLabel, FORMAT_LABEL_MAX_CHARACTERS);
    StoreText(Sector + 0x52, "FAT32   ", 8);
    if (Layout->SectorSize != 512) {
        Sector[Layout->SectorSize - 2] = 0x55;
        Sector[Layout->SectorSize - 1] = 0xAA;
    }
}

// Every cluster but the root directory's is free; the next free one follows it.
VOID FillFsInfoSector(PUCHAR Sector, const FatLayout* Layout) {
    StoreUlong(Sector + 0x000, 0x41615252);
    StoreUlong(Sector + 0x1E4, 0x61417272);
    StoreUlong(Sector + 0x1E8, Layout->ClusterCount - 1);
    StoreUlong(Sector + 0x1EC, RootCluster + 1);
    StoreUlong(Sector + 0x1FC, 0xAA550000);
}

// Entries 0 and 1 (media byte, end-of-chain mark) and entry 2, which ends the root directory's chain.
VOID FillFat32FirstFatSector(PUCHAR Sector) {
    StoreUlong(Sector + 0, 0x0FFFFFF8);
    StoreUlong(Sector + 4, 0x0FFFFFFF);
    StoreUlong(Sector + 8, 0x0FFFFFFF);
}

NTSTATUS WriteSector(SectorWriterContext* Context, const FatLayout* Layout, PUCHAR Buffer, ULONG Length,
                     ULONGLONG Sector) {
    return WriteFormatRange(Context, Buffer, Length, Sector * Layout->SectorSize);
}

NTSTATUS WriteFat32Volume(SectorWriterContext* Context, const FatLayout* Layout, PUCHAR Zeros, ULONG ZerosLength,
                          PUCHAR Boot, PUCHAR Scratch, const UCHAR* LabelName, BOOLEAN HasLabel) {
    ULONG SectorSize = Layout->SectorSize;
    ULONGLONG FirstFat = Layout->ReservedSectors;
    ULONGLONG RootDirectory = FirstFat + (ULONGLONG)Layout->FatCount * Layout->FatSectors;

    // The system area, zeroed in runs of the zero buffer's length.
    NTSTATUS Status = STATUS_SUCCESS;
    ULONGLONG ZeroEnd = SystemAreaSectors(Layout) * SectorSize;
    for (ULONGLONG Offset = 0; Offset < ZeroEnd && NT_SUCCESS(Status); Offset += ZerosLength) {
        ULONG Piece = ZeroEnd - Offset < ZerosLength ? (ULONG)(ZeroEnd - Offset) : ZerosLength;
        Status = WriteFormatRange(Context, Zeros, Piece, Offset);
    }
    if (NT_SUCCESS(Status)) Status = WriteSector(Context, Layout, Boot, SectorSize, 0);
    if (NT_SUCCESS(Status)) Status = WriteSector(Context, Layout, Boot, SectorSize, BackupBootSector);

    FillFsInfoSector(Scratch, Layout);
    if (NT_SUCCESS(Status)) Status = WriteSector(Context, Layout, Scratch, FsInfoSize, FsInfoSector);
    if (NT_SUCCESS(Status)) Status = WriteSector(Context, Layout, Scratch, FsInfoSize, BackupBootSector + 1);

    RtlZeroMemory(Scratch, SectorSize);
    FillFat32FirstFatSector(Scratch);
    for (ULONG Fat = 0; Fat < Layout->FatCount && NT_SUCCESS(Status); Fat++) {
        Status = WriteSector(Context, Layout, Scratch, SectorSize, FirstFat + (ULONGLONG)Fat * Layout->FatSectors);
    }
    if (NT_SUCCESS(Status) && HasLabel) {
        RtlZeroMemory(Scratch, SectorSize);
        FillFatLabelEntry(Scratch, LabelName);
        Status = WriteSector(Context, Layout, Scratch, FAT_LABEL_ENTRY_SIZE, RootDirectory);
    }
    return Status;
}

} // namespace

NTSTATUS CheckFat32Format(ULONG SectorSize, ULONG ClusterSize, ULONGLONG Length, PCSTR Label) {
    FatFormatPlan Plan;
    return PlanFatFormat(ComputeFat32Layout, SectorSize, ClusterSize, Length, Label, &Plan);
}

NTSTATUS FormatFat32(ULONG SectorSize, ULONG ClusterSize, SectorWriterContext* Context, ULONGLONG Length, PCSTR Label) {
    if (Context == nullptr) return STATUS_INVALID_PARAMETER;
    FatFormatPlan Plan;
    NTSTATUS Status = PlanFatFormat(ComputeFat32Layout, SectorSize, ClusterSize, Length, Label, &Plan);
    if (!NT_SUCCESS(Status)) return Status;
    const FatLayout& Layout = Plan.Layout;

    PVOID Zeros = nullptr;
    PVOID Boot = nullptr;
    PVOID Scratch = nullptr;
    // The zero buffer: the whole system area, or a whole number of sectors up to ZeroRunBytes.
    ULONGLONG SystemBytes = SystemAreaSectors(&Layout) * SectorSize;
    ULONG ZerosLength = SystemBytes < ZeroRunBytes ? (ULONG)SystemBytes : ZeroRunBytes / SectorSize * SectorSize;
    Status = AllocateFormatBuffer(ZerosLength, &Zeros);
    if (NT_SUCCESS(Status)) Status = AllocateFormatBuffer(SectorSize, &Boot);
    if (NT_SUCCESS(Status)) Status = AllocateFormatBuffer(SectorSize, &Scratch);
    if (NT_SUCCESS(Status)) {
        FillFat32BootSector((PUCHAR)Boot, &Layout, Plan.HasLabel ? Plan.LabelName : (const UCHAR*)"NO NAME    ");
        Status = WriteFat32Volume(Context, &Layout, (PUCHAR)Zeros, ZerosLength, (PUCHAR)Boot, (PUCHAR)Scratch,
                                  Plan.LabelName, Plan.HasLabel);
    }
    FreeFormatBuffer(&Scratch);
    FreeFormatBuffer(&Boot);
    FreeFormatBuffer(&Zeros);
    return Status;
}
