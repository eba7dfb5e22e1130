// Storage device controls.
#pragma once

#include "wdm.h"

// Storage device type. CTL_CODE packs it as (type << 16) | (access << 14) | (function << 2) |
// method, so every code in this group starts with 0x2D, as 0x2D0000, in its top half.
#define IOCTL_STORAGE_BASE 0x0000002d
// Worked example: 0x2D << 16 = 0x2D0000, function 0x420 << 2 = 0x1080, METHOD_BUFFERED and
// FILE_ANY_ACCESS add 0, giving the 0x2D1080 checked below.
#define IOCTL_STORAGE_GET_DEVICE_NUMBER CTL_CODE(IOCTL_STORAGE_BASE, 0x0420, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Output of IOCTL_STORAGE_GET_DEVICE_NUMBER. It is three 4-byte fields with no padding, which the
// size check below pins at 12 bytes.
typedef struct _STORAGE_DEVICE_NUMBER {
    DEVICE_TYPE DeviceType;
    ULONG DeviceNumber;
    ULONG PartitionNumber;
} STORAGE_DEVICE_NUMBER, *PSTORAGE_DEVICE_NUMBER;
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);
static_assert(IOCTL_STORAGE_GET_DEVICE_NUMBER == 0x2D1080);

// The required access is part of the code. FILE_READ_ACCESS adds 1 << 14 = 0x4000, so this is
// 0x2D4800.
#define IOCTL_STORAGE_CHECK_VERIFY CTL_CODE(IOCTL_STORAGE_BASE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS)
// Same function number 0x200 as CHECK_VERIFY, but with FILE_ANY_ACCESS, so the code is 0x2D0800.
// The two therefore arrive as distinct codes, and a dispatcher must test for both.
#define IOCTL_STORAGE_CHECK_VERIFY2 CTL_CODE(IOCTL_STORAGE_BASE, 0x0200, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_MEDIA_REMOVAL CTL_CODE(IOCTL_STORAGE_BASE, 0x0201, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_EJECT_MEDIA CTL_CODE(IOCTL_STORAGE_BASE, 0x0202, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_GET_MEDIA_TYPES CTL_CODE(IOCTL_STORAGE_BASE, 0x0300, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Input is a STORAGE_PROPERTY_QUERY. Output is the descriptor that matches PropertyId, each one
// opening with the Version/Size header.
#define IOCTL_STORAGE_QUERY_PROPERTY CTL_CODE(IOCTL_STORAGE_BASE, 0x0500, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_LOAD_MEDIA CTL_CODE(IOCTL_STORAGE_BASE, 0x0203, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_RESERVE CTL_CODE(IOCTL_STORAGE_BASE, 0x0204, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_RELEASE CTL_CODE(IOCTL_STORAGE_BASE, 0x0205, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_GET_HOTPLUG_INFO CTL_CODE(IOCTL_STORAGE_BASE, 0x0305, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_SET_HOTPLUG_INFO                                                                                 \
    CTL_CODE(IOCTL_STORAGE_BASE, 0x0306, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)

// Device interface classes of disks, volumes and partitions.
inline constexpr GUID GUID_DEVINTERFACE_DISK = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// Interface class of optical drives. It has no short alias below, unlike disk, partition and
// volume.
inline constexpr GUID GUID_DEVINTERFACE_CDROM = {
    0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr GUID GUID_DEVINTERFACE_PARTITION = {
    0x53F5630A, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr GUID GUID_DEVINTERFACE_VOLUME = {
    0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// Alias names for the same GUID objects. Comparing against either spelling gives the same result.
#define DiskClassGuid GUID_DEVINTERFACE_DISK
#define PartitionClassGuid GUID_DEVINTERFACE_PARTITION
#define VolumeClassGuid GUID_DEVINTERFACE_VOLUME

// IOCTL_STORAGE_MEDIA_REMOVAL and IOCTL_DISK_MEDIA_REMOVAL.
typedef struct _PREVENT_MEDIA_REMOVAL {
    // One byte: zero allows removal and any nonzero value prevents it.
    BOOLEAN PreventMediaRemoval;
} PREVENT_MEDIA_REMOVAL, *PPREVENT_MEDIA_REMOVAL;

// IOCTL_STORAGE_GET_HOTPLUG_INFO.
typedef struct _STORAGE_HOTPLUG_INFO {
    // The whole record is 8 bytes: this ULONG plus four one-byte BOOLEANs, with no padding.
    ULONG Size;
    BOOLEAN MediaRemovable;
    BOOLEAN MediaHotplug;
    BOOLEAN DeviceHotplug;
    BOOLEAN WriteCacheEnableOverride;
} STORAGE_HOTPLUG_INFO, *PSTORAGE_HOTPLUG_INFO;

// Values after BusTypeUnknown are implicit, so order fixes them: BusTypeScsi is 1, BusTypeSata 11,
// BusTypeNvme 17 and BusTypeMax 20. Inserting an entry mid-list would shift every later number
// away from what devices report.
typedef enum _STORAGE_BUS_TYPE {
    BusTypeUnknown = 0x00,
    BusTypeScsi,
    BusTypeAtapi,
    BusTypeAta,
    BusType1394,
    BusTypeSsa,
    BusTypeFibre,
    BusTypeUsb,
    BusTypeRAID,
    BusTypeiScsi,
    BusTypeSas,
    BusTypeSata,
    BusTypeSd,
    BusTypeMmc,
    BusTypeVirtual,
    BusTypeFileBackedVirtual,
    BusTypeSpaces,
    BusTypeNvme,
    BusTypeSCM,
    BusTypeUfs,
    BusTypeMax,
    BusTypeMaxReserved = 0x7F
} STORAGE_BUS_TYPE,
    *PSTORAGE_BUS_TYPE;

// Every descriptor starts with its Version and its full Size; an output of only those 8 bytes asks the size.
typedef struct _STORAGE_DESCRIPTOR_HEADER {
    ULONG Version;
    ULONG Size;
} STORAGE_DESCRIPTOR_HEADER, *PSTORAGE_DESCRIPTOR_HEADER;

// StorageDeviceProperty: the strings follow the record, at the offsets given (0: none).
typedef struct _STORAGE_DEVICE_DESCRIPTOR {
    // Version and Size overlay STORAGE_DESCRIPTOR_HEADER. Code can read the header first and then
    // reinterpret the same buffer as this record.
    ULONG Version;
    ULONG Size;
    UCHAR DeviceType;
    UCHAR DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    // Byte offsets from the start of this descriptor, not from the end of the fixed part. A value
    // must be below Size before the string it points at is read.
    ULONG VendorIdOffset;
    ULONG ProductIdOffset;
    ULONG ProductRevisionOffset;
    ULONG SerialNumberOffset;
    // Stored as the 4-byte enum here, whereas STORAGE_ADAPTER_DESCRIPTOR keeps its bus type in one
    // UCHAR. The same value is read at different widths in the two records.
    STORAGE_BUS_TYPE BusType;
    ULONG RawPropertiesLength;
    // Variable-length tail holding RawPropertiesLength bytes. The fixed part ends at offset 37 and
    // pads to the asserted 40, so buffers must be sized from Size, not sizeof.
    UCHAR RawDeviceProperties[1];
} STORAGE_DEVICE_DESCRIPTOR, *PSTORAGE_DEVICE_DESCRIPTOR;

// StorageAdapterProperty.
typedef struct _STORAGE_ADAPTER_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    ULONG MaximumTransferLength;
    ULONG MaximumPhysicalPages;
    ULONG AlignmentMask;
    BOOLEAN AdapterUsesPio;
    BOOLEAN AdapterScansDown;
    BOOLEAN CommandQueueing;
    BOOLEAN AcceleratedTransfer;
    // One byte, unlike the enum in the device descriptor. This places the two USHORT versions at
    // offsets 26 and 28, and with the last two bytes the record is the asserted 32.
    UCHAR BusType;
    USHORT BusMajorVersion;
    USHORT BusMinorVersion;
    UCHAR SrbType;
    UCHAR AddressType;
} STORAGE_ADAPTER_DESCRIPTOR, *PSTORAGE_ADAPTER_DESCRIPTOR;

// StorageDeviceIdProperty: the device identification page's identifiers, each a STORAGE_IDENTIFIER.
typedef struct _STORAGE_DEVICE_ID_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    // Count of entries packed into Identifiers. The header is 12 bytes, and the one-byte array
    // pads the record to the asserted 16.
    ULONG NumberOfIdentifiers;
    UCHAR Identifiers[1];
} STORAGE_DEVICE_ID_DESCRIPTOR, *PSTORAGE_DEVICE_ID_DESCRIPTOR;

typedef enum _STORAGE_IDENTIFIER_CODE_SET {
    StorageIdCodeSetReserved = 0,
    StorageIdCodeSetBinary = 1,
    StorageIdCodeSetAscii = 2,
    StorageIdCodeSetUtf8 = 3
} STORAGE_IDENTIFIER_CODE_SET,
    *PSTORAGE_IDENTIFIER_CODE_SET;

typedef enum _STORAGE_IDENTIFIER_TYPE {
    StorageIdTypeVendorSpecific = 0,
    StorageIdTypeVendorId = 1,
    StorageIdTypeEUI64 = 2,
    StorageIdTypeFCPHName = 3,
    StorageIdTypePortRelative = 4,
    StorageIdTypeTargetPortGroup = 5,
    StorageIdTypeLogicalUnitGroup = 6,
    StorageIdTypeMD5LogicalUnitIdentifier = 7,
    StorageIdTypeScsiNameString = 8
} STORAGE_IDENTIFIER_TYPE,
    *PSTORAGE_IDENTIFIER_TYPE;

typedef enum _STORAGE_ASSOCIATION_TYPE {
    StorageIdAssocDevice = 0,
    StorageIdAssocPort = 1,
    StorageIdAssocTarget = 2
} STORAGE_ASSOCIATION_TYPE,
    *PSTORAGE_ASSOCIATION_TYPE;

// One variable-length entry of Identifiers. Entries follow one another by NextOffset, not by
// sizeof, because each carries IdentifierSize bytes of Identifier data.
typedef struct _STORAGE_IDENTIFIER {
    STORAGE_IDENTIFIER_CODE_SET CodeSet;
    STORAGE_IDENTIFIER_TYPE Type;
    // Length of the Identifier bytes. CodeSet tells whether those bytes are binary or text.
    USHORT IdentifierSize;
    // Distance to the next STORAGE_IDENTIFIER. The walk must also stop after NumberOfIdentifiers
    // entries.
    USHORT NextOffset;
    STORAGE_ASSOCIATION_TYPE Association;
    UCHAR Identifier[1];
} STORAGE_IDENTIFIER, *PSTORAGE_IDENTIFIER;

// StorageAccessAlignmentProperty.
typedef struct _STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    ULONG BytesPerCacheLine;
    ULONG BytesOffsetForCacheAlignment;
    ULONG BytesPerLogicalSector;
    ULONG BytesPerPhysicalSector;
    ULONG BytesOffsetForSectorAlignment;
} STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR, *PSTORAGE_ACCESS_ALIGNMENT_DESCRIPTOR;

// Numbers are fixed request values, not a dense range. 9 and 10 have no name here, and
// StorageDeviceAttributesProperty jumps to 55, so a table indexed by this enum would be sparse.
typedef enum _STORAGE_PROPERTY_ID {
    StorageDeviceProperty = 0,
    StorageAdapterProperty = 1,
    StorageDeviceIdProperty = 2,
    StorageDeviceUniqueIdProperty = 3,
    StorageDeviceWriteCacheProperty = 4,
    StorageMiniportProperty = 5,
    StorageAccessAlignmentProperty = 6,
    StorageDeviceSeekPenaltyProperty = 7,
    StorageDeviceTrimProperty = 8,
    StorageDeviceLBProvisioningProperty = 11,
    StorageDeviceAttributesProperty = 55,
} STORAGE_PROPERTY_ID,
    *PSTORAGE_PROPERTY_ID;

typedef enum _STORAGE_QUERY_TYPE {
    // PropertyExistsQuery asks only whether the property is supported, without returning its
    // descriptor.
    PropertyStandardQuery = 0,
    PropertyExistsQuery = 1,
    PropertyMaskQuery = 2,
    PropertyQueryMaxDefined = 3
} STORAGE_QUERY_TYPE,
    *PSTORAGE_QUERY_TYPE;

typedef struct _STORAGE_PROPERTY_QUERY {
    STORAGE_PROPERTY_ID PropertyId;
    STORAGE_QUERY_TYPE QueryType;
    // Placeholder for extra input. With the two 4-byte enums it brings the record to 12 bytes, so
    // the 9th byte pads out.
    UCHAR AdditionalParameters[1];
} STORAGE_PROPERTY_QUERY, *PSTORAGE_PROPERTY_QUERY;

typedef struct _DEVICE_SEEK_PENALTY_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    // One byte after the 8-byte header, padded to the asserted 12.
    BOOLEAN IncursSeekPenalty;
} DEVICE_SEEK_PENALTY_DESCRIPTOR, *PDEVICE_SEEK_PENALTY_DESCRIPTOR;

typedef struct _DEVICE_LB_PROVISIONING_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    // The six bit-fields take 1+1+3+1+1+1 = 8 bits, so all of them share the single byte at offset
    // 8.
    UCHAR ThinProvisioningEnabled : 1;
    UCHAR ThinProvisioningReadZeros : 1;
    UCHAR AnchorSupported : 3;
    UCHAR UnmapGranularityAlignmentValid : 1;
    UCHAR GetFreeSpaceSupported : 1;
    UCHAR MapSupported : 1;
    // Fills offsets 9 to 15, so OptimalUnmapGranularity lands on offset 16 with natural 8-byte
    // alignment. The two ULONGLONGs and two ULONGs then end at the asserted 40.
    UCHAR Reserved1[7];
    ULONGLONG OptimalUnmapGranularity;
    ULONGLONG UnmapGranularityAlignment;
    ULONG MaxUnmapLbaCount;
    ULONG MaxUnmapBlockDescriptorCount;
} DEVICE_LB_PROVISIONING_DESCRIPTOR, *PDEVICE_LB_PROVISIONING_DESCRIPTOR;

// Bits tested in the Attributes field of STORAGE_DEVICE_ATTRIBUTES_DESCRIPTOR. A device may set
// both.
#define STORAGE_ATTRIBUTE_BYTE_ADDRESSABLE_IO 0x01
#define STORAGE_ATTRIBUTE_BLOCK_IO 0x02

typedef struct _STORAGE_DEVICE_ATTRIBUTES_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    // 64-bit field directly after the 8-byte header, giving 16 bytes with no padding.
    ULONGLONG Attributes;
} STORAGE_DEVICE_ATTRIBUTES_DESCRIPTOR, *PSTORAGE_DEVICE_ATTRIBUTES_DESCRIPTOR;

// These checks pin each record to its wire size. A field reordered or retyped so that padding
// moves fails to compile rather than misreading driver output.
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);
static_assert(sizeof(STORAGE_HOTPLUG_INFO) == 8);
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);
static_assert(sizeof(STORAGE_ADAPTER_DESCRIPTOR) == 32);
static_assert(sizeof(STORAGE_DEVICE_ID_DESCRIPTOR) == 16);
static_assert(sizeof(STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR) == 28);
static_assert(IOCTL_STORAGE_GET_HOTPLUG_INFO == 0x2D0C14);
static_assert(IOCTL_STORAGE_LOAD_MEDIA == 0x2D480C);
static_assert(sizeof(DEVICE_SEEK_PENALTY_DESCRIPTOR) == 12);
static_assert(sizeof(DEVICE_LB_PROVISIONING_DESCRIPTOR) == 40);
static_assert(sizeof(STORAGE_DEVICE_ATTRIBUTES_DESCRIPTOR) == 16);
static_assert(IOCTL_STORAGE_CHECK_VERIFY == 0x2D4800);
static_assert(IOCTL_STORAGE_CHECK_VERIFY2 == 0x2D0800);
static_assert(IOCTL_STORAGE_MEDIA_REMOVAL == 0x2D4804);
static_assert(IOCTL_STORAGE_EJECT_MEDIA == 0x2D4808);
static_assert(IOCTL_STORAGE_GET_MEDIA_TYPES == 0x2D0C00);
static_assert(IOCTL_STORAGE_QUERY_PROPERTY == 0x2D1400);
