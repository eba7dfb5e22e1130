// INQUIRY (standard data and the vital product data pages), MODE SENSE(6) and READ CAPACITY answers, as
// the SCSI primary and block command standards lay them out (big-endian numbers, lengths that count the
// bytes after themselves).
#include "ScsiAnswers.h"

#include <scsi.h>

namespace {

// Each array is one byte longer than its field to hold the terminator; only 8, 16 and 4 bytes are
// copied, so the trailing spaces pad the fields.
constexpr char kVendor[9] = "Quilbarr";
constexpr char kProduct[17] = "Virtual Volume  ";
constexpr char kRevision[5] = "1.0 ";
// The additional length byte becomes 36 - 5 = 31, which counts the bytes after byte 4.
constexpr ULONG kStandardInquiryLength = 36;

// Writes the Bytes low-order bytes of Value, most significant first, and drops any higher bytes:
// PutBig(p, 0x012345, 3) gives 01 23 45.
VOID PutBig(PUCHAR At, ULONGLONG Value, int Bytes) {
    for (int i = Bytes - 1; i >= 0; i--, Value >>= 8) At[i] = (UCHAR)Value;
}

// The unit serial number: the child's number in eight hexadecimal digits.
VOID SerialNumber(const ChildRecord* Child, char (&Serial)[8]) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Takes nibbles from bit 28 downward: ChildNumber 0x1A gives "0000001A". No terminator is
    // written.
    for (int i = 0; i < 8; i++) Serial[i] = kDigits[(Child->ChildNumber >> (28 - 4 * i)) & 0xF];
}

ScsiAnswer Done(ULONG Length) { return {SRB_STATUS_SUCCESS, STATUS_SUCCESS, Length, 0, 0}; }

// A page built in Page (its size Size) and copied as far as the buffer holds it.
ScsiAnswer CopyPage(const UCHAR* Page, ULONG Size, PUCHAR Buffer, ULONG Length) {
    // The length returned is what was copied: a 40-byte page sent into an 8-byte buffer reports 8.
    ULONG n = Size < Length ? Size : Length;
    RtlCopyMemory(Buffer, Page, n);
    return Done(n);
}

ScsiAnswer VitalProductData(const ChildRecord* Child, UCHAR PageCode, PUCHAR Buffer, ULONG Length) {
    // Sized for the largest page, the device identifiers: a 4-byte header, a 4-byte designator
    // header, then 8+16+8 bytes.
    UCHAR page[4 + 4 + 8 + 16 + 8] = {};
    char serial[8];
    SerialNumber(Child, serial);
    page[1] = PageCode;
    switch (PageCode) {
    case VPD_SUPPORTED_PAGES:
        // Page length 3 covers the three page codes that follow, so the page is 7 bytes.
        page[3] = 3;
        page[4] = VPD_SUPPORTED_PAGES;
        page[5] = VPD_SERIAL_NUMBER;
        page[6] = VPD_DEVICE_IDENTIFIERS;
        return CopyPage(page, 7, Buffer, Length);
    case VPD_SERIAL_NUMBER:
        page[3] = sizeof(serial);
        RtlCopyMemory(page + 4, serial, sizeof(serial));
        return CopyPage(page, 4 + sizeof(serial), Buffer, Length);
    case VPD_DEVICE_IDENTIFIERS: {
        // One designator: T10 vendor identification (ASCII), the logical unit's, vendor, product and serial.
        constexpr ULONG designator = 8 + 16 + 8;
        // Page length 36 counts the designator header plus its 32 bytes, so the whole page is 40.
        page[3] = 4 + designator;
        page[4] = 0x02; // code set ASCII
        page[5] = 0x01; // associated with the logical unit, T10 vendor id based
        page[7] = designator;
        RtlCopyMemory(page + 8, kVendor, 8);
        RtlCopyMemory(page + 16, kProduct, 16);
        RtlCopyMemory(page + 32, serial, 8);
        return CopyPage(page, 8 + designator, Buffer, Length);
    }
    default: return CheckCondition(SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, STATUS_INVALID_DEVICE_REQUEST);
    }
}

} // namespace

ScsiAnswer CheckCondition(UCHAR SenseKey, UCHAR AdditionalSense, NTSTATUS Status) {
    return {SRB_STATUS_ERROR, Status, 0, SenseKey, AdditionalSense};
}

ScsiAnswer AnswerInquiry(const ChildRecord* Child, const UCHAR* Cdb, PUCHAR Buffer, ULONG Length) {
    // Bit 0 of CDB byte 1 asks for a vital product data page, and byte 2 chooses which page.
    BOOLEAN vitalData = (Cdb[1] & 0x01) != 0;
    UCHAR pageCode = Cdb[2];
    if (vitalData) {
        // The whole buffer is zeroed first, so bytes past a short page read as 0.
        RtlZeroMemory(Buffer, Length);
        return VitalProductData(Child, pageCode, Buffer, Length);
    }
    if (pageCode)
        return CheckCondition(SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, STATUS_INVALID_DEVICE_REQUEST);
    // A buffer shorter than 36 bytes gets nothing written, length 0 and no sense data.
    if (Length < kStandardInquiryLength) return {SRB_STATUS_DATA_OVERRUN, STATUS_BUFFER_TOO_SMALL, 0, 0, 0};
    RtlZeroMemory(Buffer, Length);
    Buffer[0] = 0x00; // direct-access block device
    Buffer[1] = (Child->DiskFlags & DISKBUS_DISK_REMOVABLE) ? 0x80 : 0x00;
    Buffer[2] = 0x02;
    Buffer[3] = 0x02;
    Buffer[4] = kStandardInquiryLength - 5;
    Buffer[6] = 0x02;
    Buffer[7] = 0x52;
    RtlCopyMemory(Buffer + 8, kVendor, 8);
    RtlCopyMemory(Buffer + 16, kProduct, 16);
    RtlCopyMemory(Buffer + 32, kRevision, 4);
    // Reports 36 even when the buffer is larger; the remaining bytes were zeroed.
    return Done(kStandardInquiryLength);
}

ScsiAnswer AnswerModeSense(const ChildRecord* Child, const UCHAR* Cdb, PUCHAR Buffer, ULONG Length) {
    if (Length < 4) return {SRB_STATUS_DATA_OVERRUN, STATUS_BUFFER_TOO_SMALL, 0, 0, 0};
    RtlZeroMemory(Buffer, Length);
    // Example: 16 MiB in 512-byte sectors is 32768 blocks, written in the descriptor as 00 80 00;
    // counts above 0xFFFFFF are capped.
    ULONGLONG blocks = Child->DiskSize / Child->SectorSize;
    if (Child->DiskFlags & DISKBUS_DISK_READ_ONLY) Buffer[2] = MODE_DSP_WRITE_PROTECT;
    ULONG total = 4;
    // The 8-byte block descriptor follows the 4-byte header only when 12 bytes fit; otherwise byte
    // 3 stays 0 and only the header is returned.
    if (Length >= 12) {
        Buffer[3] = 8;
        PutBig(Buffer + 5, blocks > 0xFFFFFF ? 0xFFFFFF : blocks, 3);
        PutBig(Buffer + 9, Child->SectorSize, 3);
        total = 12;
    }
    // The low six bits of CDB byte 2 pick the page, and 0x3F asks for all of them. A page that
    // does not fit whole is left out rather than cut. Any other page code gets only the header and
    // descriptor.
    UCHAR page = Cdb[2] & 0x3F;
    if ((page == 0x08 || page == 0x3F) && Length - total >= 12) {
        PUCHAR caching = Buffer + total;
        caching[0] = 0x08;
        caching[1] = 12 - 2;
        caching[2] = 0x04; // write cache enabled
        total += 12;
    }
    if ((page == 0x03 || page == 0x3F) && Length - total >= 24) {
        PUCHAR format = Buffer + total;
        format[0] = 0x03;
        format[1] = 24 - 2;
        PutBig(format + 10, blocks & 0xFFFF, 2);
        PutBig(format + 12, Child->SectorSize, 2);
        format[20] = 0x80;
        total += 24;
    }
    // The mode data length leaves out its own byte: with every part present, 4+8+12+24 = 48 gives
    // 47.
    Buffer[0] = (UCHAR)(total - 1);
    return Done(total);
}

ScsiAnswer AnswerReadCapacity(const ChildRecord* Child, BOOLEAN Long, PUCHAR Buffer, ULONG Length) {
    ULONGLONG blocks = Child->DiskSize / Child->SectorSize;
    if (!Long) {
        if (Length < 8) return {SRB_STATUS_DATA_OVERRUN, STATUS_BUFFER_TOO_SMALL, 0, 0, 0};
        // Sends the last block address, not the count: 32768 blocks report 0x7FFF. Counts above 32
        // bits send 0xFFFFFFFF instead.
        PutBig(Buffer, blocks > 0xFFFFFFFFull ? 0xFFFFFFFFull : blocks - 1, 4);
        PutBig(Buffer + 4, Child->SectorSize, 4);
        return Done(8);
    }
    if (Length < 12) return {SRB_STATUS_DATA_OVERRUN, STATUS_BUFFER_TOO_SMALL, 0, 0, 0};
    // The whole 32-byte parameter data when the buffer holds it; the bytes after the block length are 0.
    ULONG returned = Length < 32 ? 12 : 32;
    RtlZeroMemory(Buffer, returned);
    PutBig(Buffer, blocks - 1, 8);
    PutBig(Buffer + 8, Child->SectorSize, 4);
    return Done(returned);
}

// SCSI status stays GOOD for everything except SRB_STATUS_ERROR, so overrun answers carry no
// sense. Error sense is 18 bytes in fixed format, with the key at byte 2, length 10 at byte 7 and
// the code at byte 12. It is cut to fit the SRB's sense buffer, whose length then becomes the
// bytes written. AUTOSENSE_VALID is set only when some bytes were written.
VOID SetScsiResult(PSCSI_REQUEST_BLOCK Srb, const ScsiAnswer& Answer) {
    Srb->ScsiStatus = SCSISTAT_GOOD;
    Srb->SrbStatus = Answer.SrbStatus;
    Srb->DataTransferLength = Answer.Length;
    if (Answer.SrbStatus != SRB_STATUS_ERROR) return;
    Srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    if (!Srb->SenseInfoBuffer || !Srb->SenseInfoBufferLength) return;
    UCHAR sense[18] = {};
    sense[0] = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
    sense[2] = Answer.SenseKey;
    sense[7] = sizeof(sense) - 8;
    sense[12] = Answer.AdditionalSense;
    ULONG n = Srb->SenseInfoBufferLength < sizeof(sense) ? Srb->SenseInfoBufferLength : sizeof(sense);
    RtlCopyMemory(Srb->SenseInfoBuffer, sense, n);
    Srb->SenseInfoBufferLength = (UCHAR)n;
    Srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
}
