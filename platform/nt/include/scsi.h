// SCSI commands (CDBs), their operation codes and the data they return: inquiry, capacity, mode pages,
// sense data. Multi-byte numbers inside CDBs and SCSI data are big-endian.
#pragma once

#include "srb.h"

// Operation codes.
#define SCSIOP_TEST_UNIT_READY 0x00
#define SCSIOP_REZERO_UNIT 0x01
#define SCSIOP_REQUEST_SENSE 0x03
#define SCSIOP_FORMAT_UNIT 0x04
#define SCSIOP_READ_BLOCK_LIMITS 0x05
#define SCSIOP_REASSIGN_BLOCKS 0x07
// The 6-byte READ carries only a 21-bit block address. Larger disks need READ (0x28), READ12 or
// READ16.
#define SCSIOP_READ6 0x08
#define SCSIOP_WRITE6 0x0A
#define SCSIOP_SEEK6 0x0B
#define SCSIOP_INQUIRY 0x12
#define SCSIOP_VERIFY6 0x13
#define SCSIOP_MODE_SELECT 0x15
#define SCSIOP_RESERVE_UNIT 0x16
#define SCSIOP_RELEASE_UNIT 0x17
#define SCSIOP_COPY 0x18
#define SCSIOP_ERASE 0x19
#define SCSIOP_MODE_SENSE 0x1A
#define SCSIOP_START_STOP_UNIT 0x1B
#define SCSIOP_RECEIVE_DIAGNOSTIC 0x1C
#define SCSIOP_SEND_DIAGNOSTIC 0x1D
#define SCSIOP_MEDIUM_REMOVAL 0x1E
#define SCSIOP_READ_FORMATTED_CAPACITY 0x23
#define SCSIOP_READ_CAPACITY 0x25
#define SCSIOP_READ 0x28
#define SCSIOP_WRITE 0x2A
#define SCSIOP_SEEK 0x2B
#define SCSIOP_WRITE_VERIFY 0x2E
#define SCSIOP_VERIFY 0x2F
#define SCSIOP_SYNCHRONIZE_CACHE 0x35
#define SCSIOP_READ_DEFECT_DATA 0x37
#define SCSIOP_WRITE_DATA_BUFF 0x3B
#define SCSIOP_READ_DATA_BUFF 0x3C
#define SCSIOP_UNMAP 0x42
#define SCSIOP_LOG_SENSE 0x4D
#define SCSIOP_MODE_SELECT10 0x55
#define SCSIOP_MODE_SENSE10 0x5A
#define SCSIOP_READ16 0x88
#define SCSIOP_WRITE16 0x8A
#define SCSIOP_VERIFY16 0x8F
#define SCSIOP_SYNCHRONIZE_CACHE16 0x91
// Shares 0x9E with SCSIOP_READ_CAPACITY16. The two are told apart only by the service action
// field, set to SERVICE_ACTION_READ_CAPACITY16.
#define SCSIOP_SERVICE_ACTION_IN16 0x9E
#define SCSIOP_READ_CAPACITY16 0x9E
#define SCSIOP_REPORT_LUNS 0xA0
#define SCSIOP_READ12 0xA8
#define SCSIOP_WRITE12 0xAA
#define SCSIOP_VERIFY12 0xAF

// Service action of SERVICE ACTION IN(16) that reads the capacity.
#define SERVICE_ACTION_READ_CAPACITY16 0x10

// SCSI statuses (ScsiStatus).
#define SCSISTAT_GOOD 0x00
// With this status the command failed and its sense data describes why.
#define SCSISTAT_CHECK_CONDITION 0x02
#define SCSISTAT_CONDITION_MET 0x04
#define SCSISTAT_BUSY 0x08
#define SCSISTAT_INTERMEDIATE 0x10
#define SCSISTAT_INTERMEDIATE_COND_MET 0x14
#define SCSISTAT_RESERVATION_CONFLICT 0x18
#define SCSISTAT_COMMAND_TERMINATED 0x22
#define SCSISTAT_QUEUE_FULL 0x28

// All views overlay the same 16 bytes. Bit-fields fill from the low bit of each byte, as GCC lays
// them out on little-endian targets. Multi-byte numbers are byte arrays stored most significant
// byte first.
typedef union _CDB {
    struct _CDB6GENERIC {
        UCHAR OperationCode;
        UCHAR Immediate : 1;
        UCHAR CommandUniqueBits : 4;
        UCHAR LogicalUnitNumber : 3;
        UCHAR CommandUniqueBytes[3];
        UCHAR Link : 1;
        UCHAR Flag : 1;
        UCHAR Reserved : 4;
        UCHAR VendorUnique : 2;
    } CDB6GENERIC;
    struct _CDB6READWRITE {
        UCHAR OperationCode;
        // The 21-bit block address is split across fields. Block 0x012345 goes in as Msb1 = 0x01,
        // Msb0 = 0x23, Lsb = 0x45, and LogicalUnitNumber shares byte 1's top three bits.
        UCHAR LogicalBlockMsb1 : 5;
        UCHAR LogicalUnitNumber : 3;
        UCHAR LogicalBlockMsb0;
        UCHAR LogicalBlockLsb;
        // One byte, where 0 stands for 256 blocks in a 6-byte READ or WRITE.
        UCHAR TransferBlocks;
        UCHAR Control;
    } CDB6READWRITE;
    struct _CDB6INQUIRY3 {
        UCHAR OperationCode;
        UCHAR EnableVitalProductData : 1;
        UCHAR CommandSupportData : 1;
        UCHAR Reserved1 : 6;
        UCHAR PageCode;
        UCHAR Reserved2;
        // One byte, so at most 255 bytes can be asked for. The 36-byte INQUIRYDATABUFFERSIZE fits.
        UCHAR AllocationLength;
        UCHAR Control;
    } CDB6INQUIRY3;
    struct _MODE_SENSE {
        UCHAR OperationCode;
        UCHAR Reserved1 : 3;
        UCHAR Dbd : 1;
        UCHAR Reserved2 : 1;
        UCHAR LogicalUnitNumber : 3;
        UCHAR PageCode : 6;
        // Two-bit page control. The MODE_SENSE_*_VALUES constants are already shifted into byte
        // position, so CHANGEABLE 0x40 becomes Pc = 0x40 >> 6 = 1 here.
        UCHAR Pc : 2;
        UCHAR Reserved3;
        UCHAR AllocationLength;
        UCHAR Control;
    } MODE_SENSE;
    struct _MODE_SELECT {
        UCHAR OperationCode;
        UCHAR SPBit : 1;
        UCHAR Reserved1 : 3;
        UCHAR PFBit : 1;
        UCHAR LogicalUnitNumber : 3;
        UCHAR Reserved2[2];
        UCHAR ParameterListLength;
        UCHAR Control;
    } MODE_SELECT;
    struct _START_STOP {
        UCHAR OperationCode;
        UCHAR Immediate : 1;
        UCHAR Reserved1 : 4;
        UCHAR LogicalUnitNumber : 3;
        UCHAR Reserved2[2];
        // With LoadEject set, Start = 1 loads the medium and Start = 0 ejects it.
        UCHAR Start : 1;
        UCHAR LoadEject : 1;
        UCHAR Reserved3 : 6;
        UCHAR Control;
    } START_STOP;
    struct _MEDIA_REMOVAL {
        UCHAR OperationCode;
        UCHAR Reserved1 : 5;
        UCHAR LogicalUnitNumber : 3;
        UCHAR Reserved2[2];
        UCHAR Prevent : 1;
        UCHAR Persistant : 1;
        UCHAR Reserved3 : 6;
        UCHAR Control;
    } MEDIA_REMOVAL;
    struct _CDB10 {
        UCHAR OperationCode;
        UCHAR RelativeAddress : 1;
        UCHAR Reserved1 : 2;
        UCHAR ForceUnitAccess : 1;
        UCHAR DisablePageOut : 1;
        UCHAR LogicalUnitNumber : 3;
        // Big-endian 32-bit address. Block 0x00012345 fills Byte0..3 as 0x00, 0x01, 0x23, 0x45.
        UCHAR LogicalBlockByte0;
        UCHAR LogicalBlockByte1;
        UCHAR LogicalBlockByte2;
        UCHAR LogicalBlockByte3;
        UCHAR Reserved2;
        // Big-endian 16-bit count, at most 65535 blocks per command.
        UCHAR TransferBlocksMsb;
        UCHAR TransferBlocksLsb;
        UCHAR Control;
    } CDB10;
    struct _SYNCHRONIZE_CACHE10 {
        UCHAR OperationCode;
        UCHAR RelAddr : 1;
        UCHAR Immediate : 1;
        UCHAR Reserved : 3;
        UCHAR Lun : 3;
        UCHAR LogicalBlock[4];
        UCHAR Reserved2;
        UCHAR BlockCount[2];
        UCHAR Control;
    } SYNCHRONIZE_CACHE10;
    struct _MODE_SENSE10 {
        UCHAR OperationCode;
        UCHAR Reserved1 : 3;
        UCHAR Dbd : 1;
        UCHAR Reserved2 : 1;
        UCHAR LogicalUnitNumber : 3;
        UCHAR PageCode : 6;
        UCHAR Pc : 2;
        UCHAR Reserved3[4];
        // Two big-endian bytes, unlike the one-byte length of the 6-byte MODE SENSE.
        UCHAR AllocationLength[2];
        UCHAR Control;
    } MODE_SENSE10;
    struct _CDB12 {
        UCHAR OperationCode;
        UCHAR RelativeAddress : 1;
        UCHAR Reserved1 : 2;
        UCHAR ForceUnitAccess : 1;
        UCHAR DisablePageOut : 1;
        UCHAR LogicalUnitNumber : 3;
        UCHAR LogicalBlock[4];
        // Four big-endian bytes of block count.
        UCHAR TransferLength[4];
        UCHAR Reserved2;
        UCHAR Control;
    } CDB12;
    struct _REPORT_LUNS {
        UCHAR OperationCode;
        UCHAR Reserved1[5];
        UCHAR AllocationLength[4];
        UCHAR Reserved2[1];
        UCHAR Control;
    } REPORT_LUNS;
    struct _CDB16 {
        UCHAR OperationCode;
        UCHAR Reserved1 : 3;
        UCHAR ForceUnitAccess : 1;
        UCHAR DisablePageOut : 1;
        UCHAR Protection : 3;
        // Eight big-endian bytes, for disks beyond 2^32 blocks.
        UCHAR LogicalBlock[8];
        UCHAR TransferLength[4];
        UCHAR Reserved2;
        UCHAR Control;
    } CDB16;
    struct _READ_CAPACITY16 {
        UCHAR OperationCode;
        // Low five bits of byte 1, set to SERVICE_ACTION_READ_CAPACITY16 (0x10) alongside the 0x9E
        // operation code.
        UCHAR ServiceAction : 5;
        UCHAR Reserved1 : 3;
        UCHAR LogicalBlock[8];
        UCHAR AllocationLength[4];
        UCHAR PMI : 1;
        UCHAR Reserved2 : 7;
        UCHAR Control;
    } READ_CAPACITY16;
    struct _SYNCHRONIZE_CACHE16 {
        UCHAR OperationCode;
        UCHAR Reserved1 : 1;
        UCHAR Immediate : 1;
        UCHAR Reserved2 : 6;
        UCHAR LogicalBlock[8];
        UCHAR BlockCount[4];
        UCHAR Reserved3;
        UCHAR Control;
    } SYNCHRONIZE_CACHE16;
    // Whole-CDB views for zeroing or copying. AsUlong is in host byte order, so it must not be
    // used to set the big-endian fields.
    ULONG AsUlong[4];
    UCHAR AsByte[16];
} CDB, *PCDB;

// Standard inquiry data; the first INQUIRYDATABUFFERSIZE bytes are what every device returns.
typedef struct _INQUIRYDATA {
    // The first byte read whole is qualifier << 5 | DeviceType.
    UCHAR DeviceType : 5;
    UCHAR DeviceTypeQualifier : 3;
    UCHAR DeviceTypeModifier : 7;
    UCHAR RemovableMedia : 1;
    UCHAR Versions;
    UCHAR ResponseDataFormat : 4;
    UCHAR HiSupport : 1;
    UCHAR NormACA : 1;
    UCHAR TerminateTask : 1;
    UCHAR AERC : 1;
    // Count of bytes after byte 4. The valid length is AdditionalLength + 5, so 31 means 36 bytes.
    UCHAR AdditionalLength;
    UCHAR Reserved;
    UCHAR Addr16 : 1;
    UCHAR Addr32 : 1;
    UCHAR AckReqQ : 1;
    UCHAR MediumChanger : 1;
    UCHAR MultiPort : 1;
    UCHAR ReservedBit2 : 1;
    UCHAR EnclosureServices : 1;
    UCHAR ReservedBit3 : 1;
    UCHAR SoftReset : 1;
    UCHAR CommandQueue : 1;
    UCHAR TransferDisable : 1;
    UCHAR LinkedCommands : 1;
    UCHAR Synchronous : 1;
    UCHAR Wide16Bit : 1;
    UCHAR Wide32Bit : 1;
    UCHAR RelativeAddressing : 1;
    // Fixed-width text with no terminator. VendorId sits at offset 8, ProductId at 16 and
    // ProductRevisionLevel at 32, as asserted below.
    UCHAR VendorId[8];
    UCHAR ProductId[16];
    UCHAR ProductRevisionLevel[4];
    UCHAR VendorSpecific[20];
    // Brings the record to 96 bytes. Devices may fill only the first 36, so the rest is valid only
    // as far as AdditionalLength says.
    UCHAR Reserved3[40];
} INQUIRYDATA, *PINQUIRYDATA;
#define INQUIRYDATABUFFERSIZE 36

// Peripheral device types (DeviceType).
#define DIRECT_ACCESS_DEVICE 0x00
#define SEQUENTIAL_ACCESS_DEVICE 0x01
#define PRINTER_DEVICE 0x02
#define PROCESSOR_DEVICE 0x03
#define WRITE_ONCE_READ_MULTIPLE_DEVICE 0x04
#define READ_ONLY_DIRECT_ACCESS_DEVICE 0x05
#define OPTICAL_DEVICE 0x07
// Wider than the 5-bit DeviceType, so it is matched against the whole first byte: qualifier 3
// shifted to 0x60 plus type 0x1F gives 0x7F.
#define LOGICAL_UNIT_NOT_PRESENT_DEVICE 0x7F

// Vital product data pages (INQUIRY with EnableVitalProductData).
#define VPD_SUPPORTED_PAGES 0x00
// Page codes placed in CDB6INQUIRY3.PageCode with EnableVitalProductData set.
#define VPD_SERIAL_NUMBER 0x80
#define VPD_DEVICE_IDENTIFIERS 0x83
#define VPD_BLOCK_LIMITS 0xB0
#define VPD_BLOCK_DEVICE_CHARACTERISTICS 0xB1
#define VPD_LOGICAL_BLOCK_PROVISIONING 0xB2

// READ CAPACITY(10): the last block's address and the block size.
typedef struct _READ_CAPACITY_DATA {
    // Address of the last block, not a count, and big-endian on the wire. 0x000FFFFF after
    // swapping means 0x100000 blocks, which at 512 bytes each is 512 MiB.
    ULONG LogicalBlockAddress;
    ULONG BytesPerBlock;
} READ_CAPACITY_DATA, *PREAD_CAPACITY_DATA;

// READ CAPACITY(16), its first twelve bytes.
#pragma pack(push, 1)
typedef struct _READ_CAPACITY_DATA_EX {
    // The whole 8 bytes are big-endian, so QuadPart must be byte-swapped as one value; the halves
    // cannot be swapped separately. Packing keeps the record at 12 bytes instead of padding to 16.
    LARGE_INTEGER LogicalBlockAddress;
    ULONG BytesPerBlock;
} READ_CAPACITY_DATA_EX, *PREAD_CAPACITY_DATA_EX;
#pragma pack(pop)

// Fixed-format sense data.
typedef struct _SENSE_DATA {
    // Seven bits, so SCSI_SENSE_ERRORCODE_FIXED_CURRENT (0x70) and DEFERRED (0x71) compare against
    // this field, not the whole byte that includes Valid.
    UCHAR ErrorCode : 7;
    UCHAR Valid : 1;
    UCHAR SegmentNumber;
    UCHAR SenseKey : 4;
    UCHAR Reserved : 1;
    UCHAR IncorrectLength : 1;
    UCHAR EndOfMedia : 1;
    UCHAR FileMark : 1;
    UCHAR Information[4];
    // Bytes after byte 7. The record's 18 bytes are 8 + 10.
    UCHAR AdditionalSenseLength;
    UCHAR CommandSpecificInformation[4];
    UCHAR AdditionalSenseCode;
    UCHAR AdditionalSenseCodeQualifier;
    UCHAR FieldReplaceableUnitCode;
    UCHAR SenseKeySpecific[3];
} SENSE_DATA, *PSENSE_DATA;
// 18 bytes, the fixed-format size. Devices returning more are cut to this length.
#define SENSE_BUFFER_SIZE sizeof(SENSE_DATA)

#define SCSI_SENSE_ERRORCODE_FIXED_CURRENT 0x70
#define SCSI_SENSE_ERRORCODE_FIXED_DEFERRED 0x71

// Sense keys.
#define SCSI_SENSE_NO_SENSE 0x00
// Values of the 4-bit SenseKey field.
#define SCSI_SENSE_RECOVERED_ERROR 0x01
#define SCSI_SENSE_NOT_READY 0x02
#define SCSI_SENSE_MEDIUM_ERROR 0x03
#define SCSI_SENSE_HARDWARE_ERROR 0x04
#define SCSI_SENSE_ILLEGAL_REQUEST 0x05
#define SCSI_SENSE_UNIT_ATTENTION 0x06
#define SCSI_SENSE_DATA_PROTECT 0x07
#define SCSI_SENSE_BLANK_CHECK 0x08
#define SCSI_SENSE_ABORTED_COMMAND 0x0B

// Additional sense codes.
#define SCSI_ADSENSE_NO_SENSE 0x00
// Values of AdditionalSenseCode, refined by AdditionalSenseCodeQualifier.
#define SCSI_ADSENSE_LUN_NOT_READY 0x04
#define SCSI_ADSENSE_ILLEGAL_COMMAND 0x20
#define SCSI_ADSENSE_ILLEGAL_BLOCK 0x21
#define SCSI_ADSENSE_INVALID_CDB 0x24
#define SCSI_ADSENSE_INVALID_LUN 0x25
#define SCSI_ADSENSE_WRITE_PROTECT 0x27
#define SCSI_ADSENSE_MEDIUM_CHANGED 0x28
#define SCSI_ADSENSE_BUS_RESET 0x29
#define SCSI_ADSENSE_NO_MEDIA_IN_DEVICE 0x3a

// Mode parameters: the 6-byte command's header, a block descriptor and the pages used here.
typedef struct _MODE_PARAMETER_HEADER {
    // Excludes its own byte, so the data totals ModeDataLength + 1. Pages start after the 4-byte
    // header plus BlockDescriptorLength: with 8 bytes of descriptors, at offset 12.
    UCHAR ModeDataLength;
    UCHAR MediumType;
    UCHAR DeviceSpecificParameter;
    UCHAR BlockDescriptorLength;
} MODE_PARAMETER_HEADER, *PMODE_PARAMETER_HEADER;

typedef struct _MODE_PARAMETER_HEADER10 {
    // Two big-endian bytes. The data totals the length + 2, and pages start at 8 +
    // BlockDescriptorLength.
    UCHAR ModeDataLength[2];
    UCHAR MediumType;
    UCHAR DeviceSpecificParameter;
    UCHAR Reserved[2];
    UCHAR BlockDescriptorLength[2];
} MODE_PARAMETER_HEADER10, *PMODE_PARAMETER_HEADER10;

typedef struct _MODE_PARAMETER_BLOCK {
    UCHAR DensityCode;
    UCHAR NumberOfBlocks[3];
    UCHAR Reserved;
    // Three big-endian bytes: 0x00 0x02 0x00 is 512.
    UCHAR BlockLength[3];
} MODE_PARAMETER_BLOCK, *PMODE_PARAMETER_BLOCK;

// Bit 7 of DeviceSpecificParameter in either header.
#define MODE_DSP_WRITE_PROTECT 0x80

typedef struct _MODE_CACHING_PAGE {
    // Six bits, matching MODE_PAGE_CACHING (0x08). PageSavable sits in the same byte's top bit, so
    // it must be masked off before comparing the byte whole.
    UCHAR PageCode : 6;
    UCHAR Reserved : 1;
    UCHAR PageSavable : 1;
    UCHAR PageLength;
    UCHAR ReadDisableCache : 1;
    UCHAR MultiplicationFactor : 1;
    // Bit 2 of byte 2: a byte value of 0x04 means write caching is on.
    UCHAR WriteCacheEnable : 1;
    UCHAR Reserved2 : 5;
    UCHAR WriteRetensionPriority : 4;
    UCHAR ReadRetensionPriority : 4;
    UCHAR DisablePrefetchTransfer[2];
    UCHAR MinimumPrefetch[2];
    UCHAR MaximumPrefetch[2];
    UCHAR MaximumPrefetchCeiling[2];
} MODE_CACHING_PAGE, *PMODE_CACHING_PAGE;

// Page codes and page controls of MODE SENSE.
#define MODE_PAGE_ERROR_RECOVERY 0x01
#define MODE_PAGE_FORMAT_DEVICE 0x03
#define MODE_PAGE_RIGID_GEOMETRY 0x04
#define MODE_PAGE_CACHING 0x08
// All six page-code bits set, which returns every page.
#define MODE_SENSE_RETURN_ALL 0x3f
#define MODE_SENSE_CURRENT_VALUES 0x00
#define MODE_SENSE_CHANGEABLE_VALUES 0x40
#define MODE_SENSE_DEFAULT_VAULES 0x80
#define MODE_SENSE_SAVED_VALUES 0xc0

// These checks confirm that the bit-field layouts come out at SCSI's byte sizes. A compiler
// packing bit-fields differently fails to build here.
static_assert(sizeof(CDB) == 16);
static_assert(sizeof(INQUIRYDATA) == 96);
static_assert(FIELD_OFFSET(INQUIRYDATA, VendorId) == 8);
static_assert(FIELD_OFFSET(INQUIRYDATA, ProductRevisionLevel) == 32);
static_assert(sizeof(READ_CAPACITY_DATA) == 8);
static_assert(sizeof(READ_CAPACITY_DATA_EX) == 12);
static_assert(sizeof(SENSE_DATA) == 18);
static_assert(sizeof(MODE_PARAMETER_HEADER) == 4);
static_assert(sizeof(MODE_PARAMETER_HEADER10) == 8);
static_assert(sizeof(MODE_PARAMETER_BLOCK) == 8);
static_assert(sizeof(MODE_CACHING_PAGE) == 12);
