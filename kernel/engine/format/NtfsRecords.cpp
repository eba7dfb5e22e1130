/*
 * Fills one 1024-byte MFT record in the caller's buffer through a NtfsRecordBuilder whose Offset
 * is the write cursor. WriteFileRecordHeader clears the record and sets the cursor to the first
 * attribute. Each attribute writer appends at the cursor and advances it by the attribute's
 * 8-byte-aligned length. FinishFileRecord must come last, because its update sequence fixups
 * overwrite the final two bytes of each 512-byte stride.
 */
#include "NtfsRecords.h"

#include "FormatBytes.h"
#include "NtfsLayout.h"

namespace {

constexpr ULONG ResidentHeaderBytes = 24;
constexpr ULONG NonResidentHeaderBytes = 64;
constexpr ULONG EndMarkerBytes = 4;

// The fewest bytes that hold Value as a signed little-endian number; 0 takes none.
ULONG SignedByteCount(ULONGLONG Value) {
    if (Value == 0) return 0;
    ULONG Count = 8;
    while (((Value >> ((Count - 1) * 8)) & 0xFF) == 0) Count--;
    // A byte is added when the top kept byte has bit 7 set, so the value never reads as negative:
    // 0x7F takes one byte, 0x80 takes two, and a value with bit 63 set takes nine.
    if ((Value >> ((Count - 1) * 8)) & 0x80) Count++;
    return Count;
}

VOID StoreBytes(PUCHAR Field, ULONGLONG Value, ULONG Count) {
    // Bytes past the eighth are stored as zero; this supplies the ninth byte that SignedByteCount
    // asks for when bit 63 is set.
    for (ULONG Index = 0; Index < Count; Index++) Field[Index] = Index < 8 ? (UCHAR)(Value >> (8 * Index)) : 0;
}

// Type, record length, non-resident flag, name length and offset, flags 0 and id: common to both forms.
VOID StoreAttributeHeader(PUCHAR Attribute, ULONG Type, ULONG Length, UCHAR NonResident, NtfsName Name,
                          USHORT NameOffset, USHORT AttributeId) {
    StoreUlong(Attribute, Type);
    StoreUlong(Attribute + 4, Length);
    Attribute[8] = NonResident;
    Attribute[9] = Name.Length;
    StoreUshort(Attribute + 10, NameOffset);
    StoreUshort(Attribute + 12, 0);
    StoreUshort(Attribute + 14, AttributeId);
    for (ULONG Index = 0; Index < Name.Length; Index++) {
        StoreUshort(Attribute + NameOffset + 2 * Index, Name.Characters[Index]);
    }
}

} // namespace

VOID WriteFileRecordHeader(NtfsRecordBuilder* Builder, USHORT SequenceNumber, USHORT Flags, ULONG RecordNumber,
                           USHORT LinkCount) {
    PUCHAR Record = Builder->Record;
    // The clearing also provides the zero padding after names and values and the zero byte that
    // ends a run list, since none of these is written explicitly.
    RtlZeroMemory(Record, NTFS_MFT_RECORD_SIZE);
    StoreText(Record, "FILE", 4);
    StoreUshort(Record + 4, NTFS_RECORD_USA_OFFSET);
    // The update sequence count is one slot for the number plus one per 512-byte stride: 1024 /
    // 512 + 1 = 3.
    StoreUshort(Record + 6, NTFS_MFT_RECORD_SIZE / NTFS_UPDATE_SEQUENCE_STRIDE + 1);
    StoreUshort(Record + 16, SequenceNumber);
    StoreUshort(Record + 18, LinkCount);
    StoreUshort(Record + 20, NTFS_RECORD_FIRST_ATTRIBUTE);
    StoreUshort(Record + 22, Flags);
    StoreUlong(Record + 28, NTFS_MFT_RECORD_SIZE);
    StoreUlong(Record + 44, RecordNumber);
    Builder->Offset = NTFS_RECORD_FIRST_ATTRIBUTE;
}

NTSTATUS WriteResidentAttribute(NtfsRecordBuilder* Builder, ULONG Type, NtfsName Name, USHORT AttributeId,
                                const VOID* Value, ULONG ValueLength) {
    // A four-character name such as $I30 takes 8 bytes, so the value starts at 24 + 8 = 32; a
    // 10-byte value then gives a length of 32 + 16 = 48.
    ULONG ValueOffset = ResidentHeaderBytes + RoundUp8(2u * Name.Length);
    ULONG Length = ValueOffset + RoundUp8(ValueLength);
    // Four bytes are always kept free for the end marker; on overflow nothing is written and
    // Offset is unchanged.
    if (Builder->Offset + Length + EndMarkerBytes > NTFS_MFT_RECORD_SIZE) return STATUS_BUFFER_OVERFLOW;
    PUCHAR Attribute = Builder->Record + Builder->Offset;
    StoreAttributeHeader(Attribute, Type, Length, 0, Name, ResidentHeaderBytes, AttributeId);
    StoreUlong(Attribute + 16, ValueLength);
    StoreUshort(Attribute + 20, (USHORT)ValueOffset);
    Attribute[22] = Type == NTFS_ATTRIBUTE_FILE_NAME ? 1 : 0; // indexed
    if (ValueLength != 0) RtlCopyMemory(Attribute + ValueOffset, Value, ValueLength);
    Builder->Offset += Length;
    return STATUS_SUCCESS;
}

NTSTATUS WriteNonResidentAttribute(NtfsRecordBuilder* Builder, ULONG Type, NtfsName Name, USHORT AttributeId,
                                   ULONGLONG FirstCluster, ULONGLONG ClusterCount, ULONGLONG DataSize,
                                   ULONGLONG InitializedSize) {
    UCHAR Runs[NTFS_LARGEST_RUN_LIST] = {};
    ULONG RunBytes = 0;
    WriteRunList(FirstCluster, ClusterCount, Runs, &RunBytes);
    // The slot keeps a zero byte after the run to end the list.
    ULONG Slot = RoundUp8(RunBytes + 1);
    // For a nameless attribute with RunBytes 4, the slot is RoundUp8(5) = 8, the run list starts
    // at 64 and the length is 72; with RunBytes 8 the slot grows to 16.
    ULONG RunOffset = NonResidentHeaderBytes + RoundUp8(2u * Name.Length);
    ULONG Length = RunOffset + Slot;
    if (Builder->Offset + Length + EndMarkerBytes > NTFS_MFT_RECORD_SIZE) return STATUS_BUFFER_OVERFLOW;
    PUCHAR Attribute = Builder->Record + Builder->Offset;
    StoreAttributeHeader(Attribute, Type, Length, 1, Name, NonResidentHeaderBytes, AttributeId);
    StoreUlonglong(Attribute + 16, 0);                // first VCN
    StoreUlonglong(Attribute + 24, ClusterCount - 1); // last VCN
    StoreUshort(Attribute + 32, (USHORT)RunOffset);
    StoreUshort(Attribute + 34, 0); // compression unit
    // The allocated size is taken from Builder->ClusterSize, which the caller must set before any
    // non-resident attribute is written; DataSize and InitializedSize are stored as given.
    StoreUlonglong(Attribute + 40, ClusterCount * Builder->ClusterSize);
    StoreUlonglong(Attribute + 48, DataSize);
    StoreUlonglong(Attribute + 56, InitializedSize);
    RtlCopyMemory(Attribute + RunOffset, Runs, RunBytes);
    Builder->Offset += Length;
    return STATUS_SUCCESS;
}

VOID WriteRunList(ULONGLONG FirstCluster, ULONGLONG ClusterCount, PUCHAR Runs, PULONG RunBytes) {
    ULONG LengthBytes = SignedByteCount(ClusterCount);
    // A first cluster of 0 is a sparse run (no offset bytes), except $Boot's two clusters at cluster 0.
    ULONG OffsetBytes = FirstCluster != 0 ? SignedByteCount(FirstCluster) : ClusterCount == 2 ? 1 : 0;
    // For example, 16 clusters at cluster 0x1000 take one length byte and two offset bytes, giving
    // 21 10 00 10 with RunBytes 4; $Boot's 2 clusters at 0 give 11 02 00.
    Runs[0] = (UCHAR)(OffsetBytes * 16 + LengthBytes);
    StoreBytes(Runs + 1, ClusterCount, LengthBytes);
    StoreBytes(Runs + 1 + LengthBytes, FirstCluster, OffsetBytes);
    *RunBytes = 1 + LengthBytes + OffsetBytes;
}

VOID FinishFileRecord(NtfsRecordBuilder* Builder, USHORT NextAttributeId) {
    PUCHAR Record = Builder->Record;
    StoreUlong(Record + Builder->Offset, 0xFFFFFFFF);
    StoreUshort(Record + 40, NextAttributeId);
    // The bytes in use include the marker and are rounded to 8: a cursor of 0x1A0 gives 0x1A8.
    StoreUlong(Record + 24, RoundUp8(Builder->Offset + EndMarkerBytes));
    // This runs last so that the bytes saved into the array are the record's final contents.
    ApplyNtfsUpdateSequences(Record, NTFS_MFT_RECORD_SIZE, NTFS_RECORD_USA_OFFSET);
}

VOID ApplyNtfsUpdateSequences(PUCHAR Block, ULONG Size, ULONG ArrayOffset) {
    StoreUshort(Block + ArrayOffset, NTFS_UPDATE_SEQUENCE_NUMBER);
    for (ULONG Stride = 1; Stride <= Size / NTFS_UPDATE_SEQUENCE_STRIDE; Stride++) {
        // For a 1024-byte record these are offsets 510 and 1022; their bytes move to ArrayOffset +
        // 2 and ArrayOffset + 4, after the number in slot 0.
        PUCHAR End = Block + Stride * NTFS_UPDATE_SEQUENCE_STRIDE - 2;
        PUCHAR Saved = Block + ArrayOffset + 2 * Stride;
        Saved[0] = End[0];
        Saved[1] = End[1];
        StoreUshort(End, NTFS_UPDATE_SEQUENCE_NUMBER);
    }
}
