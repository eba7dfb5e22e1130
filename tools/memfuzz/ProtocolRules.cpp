/*
 * Holds the fuzzer's expectations of the engine. An access table decides which caller may act on a
 * volume, and shape rules give the status a malformed control request must get. A control-code
 * table lists the engine's codes, and a volume-control table pairs each code with a function
 * predicting its answer. MalformedStatus walks a code's rules in order and returns the first
 * failing rule's status, nothing for a well-formed request, or STATUS_INVALID_DEVICE_REQUEST for a
 * code outside the table. Predictors return an expected status and byte count, or nothing when any
 * answer is accepted.
 */
#include "ProtocolRules.h"

#include "FuzzMachine.h"

#include <mountdev.h>
#include <ntdddisk.h>
#include <ntddstor.h>
#include <ntddvol.h>

#include <cstdio>
#include <cstring>

namespace memfuzz {

namespace {

// Who may do what. Creator: the caller made the volume; AllUsers: it was made with MEMV_MOUNT_ALL_USERS.
struct AccessRow {
    // An ACTION_ constant. Allowed reads rows as kAccess[action], so each row must sit at its own
    // action's position.
    int Action;
    bool Creator;      // an ordinary user on a volume of their own
    bool OtherUser;    // an ordinary user on another user's volume
    bool OtherAllUser; // the same, when the volume was made for all users
    bool Administrator;
};

// ACTION_STORED_DISKS is for administrators only. ACTION_OPEN_DIRECT is refused even to
// administrators unless they made the volume, through the creator clause in Allowed.
const AccessRow kAccess[ACTION_COUNT] = {
    {ACTION_READ_INFORMATION, true, true, true, true},
    {ACTION_CHANGE_VOLUME, true, false, false, true},
    {ACTION_STORED_DISKS, false, false, false, true},
    {ACTION_OPEN_VOLUME, true, false, true, true},
    // A user-mode open of a volume without a global link passes the engine only from the session and logon
    // the volume was made in; each caller has a logon of its own, and no volume keeps a letter here (one
    // given is taken back at once, and an open meanwhile passes).
    {ACTION_OPEN_DIRECT, true, false, false, false},
};

// Copies width bytes at offset into a zeroed 64-bit value, or returns 0 when the field does not
// fit wholly in the input. Rules therefore see a missing length field as zero: a 10-byte input
// asked for 2 bytes at offset 14 gives 0.
uint64_t Field(const uint8_t* input, uint32_t inputLength, uint32_t offset, uint32_t width) {
    uint64_t value = 0;
    if (offset + width <= inputLength) std::memcpy(&value, input + offset, width);
    return value;
}

// One rule of a request's shape: when Fails, the request gets Status.
struct ShapeRule {
    NTSTATUS Status;
    bool (*Fails)(const uint8_t* in, uint32_t inLength, uint32_t outLength);
};

// One entry per engine code; an entry with no rules accepts any shape.
struct ShapeRules {
    uint32_t Code;
    std::vector<ShapeRule> Rules; // in the protocol's order
};

constexpr NTSTATUS IBS = STATUS_INVALID_BUFFER_SIZE;
constexpr NTSTATUS BTS = STATUS_BUFFER_TOO_SMALL;
constexpr NTSTATUS IP = STATUS_INVALID_PARAMETER;
constexpr NTSTATUS IUB = STATUS_INVALID_USER_BUFFER;
constexpr NTSTATUS PSB = STATUS_OBJECT_PATH_SYNTAX_BAD;

// Each rule becomes a capture-less lambda converted to a plain function pointer. Inside it, in, n
// and out are the input, its length and the output length, and the U16/U32/U64 macros read fields
// of in through Field.
#define RULE(status, expression)                                                                                       \
    {                                                                                                                  \
        status, [](const uint8_t* in, uint32_t n, uint32_t out) -> bool {                                              \
            (void)in;                                                                                                  \
            (void)n;                                                                                                   \
            (void)out;                                                                                                 \
            return expression;                                                                                         \
        }                                                                                                              \
    }
#define U16(offset) Field(in, n, offset, 2)
#define U32(offset) Field(in, n, offset, 4)
#define U64(offset) Field(in, n, offset, 8)

// Each record's exact input length is its fixed part plus its variable parts (and a terminator where it
// has one); path lengths count UTF-16 bytes.
const std::vector<ShapeRules>& Shapes() {
    // Rules run in order and the first to fail decides, so an input too short for the fixed part
    // is refused before a length field is trusted. Example for CREATE_IMAGE: with 6 in the field
    // at 14 and 10 in the field at 16, only n = 34 passes the exact-length rule. The field at 16
    // must also be even and at least 2, and out must be 4. ADD_AUTO_VOLUME adds a 32-bit length at
    // offset 30 to its two 16-bit lengths.
    static const std::vector<ShapeRules> shapes = {
        {IOCTL_MEMV_CREATE_IMAGE,
         {RULE(IBS, n < 18), RULE(BTS, out != 4), RULE(IBS, n != 18 + U16(14) + U16(16)), RULE(PSB, U16(16) < 2),
          RULE(PSB, U16(16) & 1)}},
        {IOCTL_MEMV_MOUNT_IMAGE,
         {RULE(IBS, out != 16 || n < 8), RULE(IP, n != 8 + U16(4)), RULE(IP, (U32(0) & MEMV_MOUNT_MEMORY) != 0)}},
        {IOCTL_MEMV_CREATE_MEMORY_VOLUME,
         {RULE(IBS, out != 16 || n < 30), RULE(IUB, n != 30 + U16(24) + U16(26)),
          RULE(IP, (U32(8) & MEMV_MOUNT_MEMORY) == 0)}},
        {IOCTL_MEMV_UNMOUNT, {RULE(IBS, n != 10)}},
        {IOCTL_MEMV_SAVE_IMAGE,
         {RULE(IBS, n < 16), RULE(IBS, n != 16 + U16(12)), RULE(PSB, U16(12) == 1), RULE(PSB, U16(12) & 1)}},
        {IOCTL_MEMV_GET_DEVICE_NAME, {RULE(IBS, n != 8)}},
        {IOCTL_MEMV_REGISTER_NOTIFY, {RULE(IBS, n != 16), RULE(IP, U64(0) == 0)}},
        {IOCTL_MEMV_QUERY_VOLUME, {RULE(IBS, n != 8), RULE(BTS, out != 88)}},
        {IOCTL_MEMV_GET_VOLUMES, {}},
        {IOCTL_MEMV_MANAGE_LETTERS, {RULE(IBS, n != 80), RULE(IP, Field(in, n, 27, 1) > MEMV_MAX_ADDITIONAL_LETTERS)}},
        {IOCTL_MEMV_GET_IMAGE_PATH, {RULE(IBS, n != 8)}},
        {IOCTL_MEMV_SET_PROPERTIES, {RULE(IBS, n != 16)}},
        {IOCTL_MEMV_ADD_AUTO_VOLUME,
         {RULE(IBS, n < 95), RULE(IBS, n != 95 + U16(26) + U16(28) + U32(30)), RULE(PSB, U16(28) & 1)}},
        {IOCTL_MEMV_GET_AUTO_VOLUMES, {}},
        {IOCTL_MEMV_DELETE_AUTO_VOLUME, {RULE(IBS, n != 2)}},
        {IOCTL_MEMV_DELETE_ALL_AUTO_VOLUMES, {}},
        {IOCTL_MEMV_FORMAT_VOLUME, {RULE(IBS, n < 22), RULE(IBS, n != 22 + U16(16))}},
        {IOCTL_MEMV_SET_FLUSH_STATE, {RULE(IBS, n != 16)}},
    };
    return shapes;
}

#undef RULE
#undef U16
#undef U32
#undef U64

// ---- Volume device controls ----

using Expected = std::optional<VolumeControlAnswer>;

Expected Expect(NTSTATUS status, uint64_t information = 0) { return VolumeControlAnswer{status, information}; }

// A fixed record: the whole record when it fits, else the status for a short buffer.
template <uint32_t Size, NTSTATUS Short = STATUS_BUFFER_TOO_SMALL>
Expected FixedRecord(const VolumeFacts&, const uint8_t*, uint32_t, uint32_t out) {
    return out >= Size ? Expect(STATUS_SUCCESS, Size) : Expect(Short);
}

Expected Success(const VolumeFacts&, const uint8_t*, uint32_t, uint32_t) { return Expect(STATUS_SUCCESS); }

Expected CheckVerify(const VolumeFacts&, const uint8_t*, uint32_t, uint32_t out) {
    // The 4-byte count comes back only when the buffer holds it; a smaller buffer still succeeds,
    // with no data.
    return Expect(STATUS_SUCCESS, out >= 4 ? 4 : 0);
}

Expected Verify(const VolumeFacts&, const uint8_t*, uint32_t in, uint32_t) {
    // The byte count of a success is left open: the request has no output record.
    if (in < 16) return Expect(STATUS_INVALID_PARAMETER);
    return std::nullopt;
}

Expected IsWritable(const VolumeFacts& volume, const uint8_t*, uint32_t, uint32_t) {
    return Expect(volume.ReadOnly ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS);
}

Expected SetPartitionInfo(const VolumeFacts&, const uint8_t*, uint32_t in, uint32_t) {
    // Any non-empty input succeeds; only a zero-length input is refused.
    return Expect(in ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
}

Expected KernelOnly(const VolumeFacts&, const uint8_t*, uint32_t, uint32_t) {
    // Whatever the buffers, the answer expected is STATUS_PRIVILEGE_NOT_HELD.
    return Expect(STATUS_PRIVILEGE_NOT_HELD);
}

Expected QueryProperty(const VolumeFacts&, const uint8_t* input, uint32_t in, uint32_t out) {
    // The first 32-bit field picks the property, and each of the three known ids has a fixed reply
    // size. Example: id 11 with a 40-byte buffer succeeds with 40 bytes, but with 39 bytes it gets
    // STATUS_BUFFER_TOO_SMALL. Any other id gets STATUS_NOT_IMPLEMENTED.
    if (in < 12) return Expect(STATUS_INVALID_PARAMETER);
    uint32_t id = (uint32_t)Field(input, in, 0, 4);
    struct Property {
        uint32_t Id;
        uint32_t Size;
    };
    static const Property kProperties[] = {{7, 12}, {11, 40}, {55, 16}};
    for (const Property& property : kProperties) {
        if (id == property.Id) {
            return out >= property.Size ? Expect(STATUS_SUCCESS, property.Size) : Expect(STATUS_BUFFER_TOO_SMALL);
        }
    }
    return Expect(STATUS_NOT_IMPLEMENTED);
}

// A header with a length, then data: all of it, or the header alone with STATUS_BUFFER_OVERFLOW.
Expected Sized(uint32_t out, uint32_t header, uint32_t full) {
    // Example for UniqueId (header 2, full 67): out 1 is too small, out 10 gives
    // STATUS_BUFFER_OVERFLOW with 2 bytes, and out 67 or more gives success with 67.
    if (out < header) return Expect(STATUS_BUFFER_TOO_SMALL);
    return out >= full ? Expect(STATUS_SUCCESS, full) : Expect(STATUS_BUFFER_OVERFLOW, header);
}

Expected UniqueId(const VolumeFacts&, const uint8_t*, uint32_t, uint32_t out) { return Sized(out, 2, 2 + 64 + 1); }

Expected DeviceName(const VolumeFacts& volume, const uint8_t*, uint32_t, uint32_t out) {
    // The full size follows the volume's device name length in bytes.
    return Sized(out, 2, 2 + volume.DeviceNameBytes);
}

// No expectation: any answer is accepted.
Expected Open(const VolumeFacts&, const uint8_t*, uint32_t, uint32_t) { return std::nullopt; }

Expected NotSupported(const VolumeFacts&, const uint8_t*, uint32_t, uint32_t) { return Expect(STATUS_NOT_SUPPORTED); }

Expected Foreign(const VolumeFacts&, const uint8_t*, uint32_t, uint32_t) {
    return Expect(STATUS_INVALID_DEVICE_REQUEST);
}

} // namespace

// Ordinary users get the Creator column on their own volumes, and otherwise OtherAllUser or
// OtherUser, depending on how the volume was made. Example: an ordinary user opening another
// user's all-users volume passes OPEN_VOLUME's row but not OPEN_DIRECT's.
bool Allowed(int action, int caller, int creator, bool allUsers) {
    const AccessRow& row = kAccess[action];
    // An administrator who made the volume has the creator's rights as well as their own.
    if (CallerIsAdmin(caller)) return row.Administrator || (caller == creator && row.Creator);
    if (caller == creator) return row.Creator;
    return allUsers ? row.OtherAllUser : row.OtherUser;
}

const std::vector<ControlCode>& ControlCodes() {
    // Entries with -1 in the action column name no row of the access table.
    static const std::vector<ControlCode> codes = {
        {IOCTL_MEMV_CREATE_IMAGE, "CREATE_IMAGE", 18, -1, -1, true, false},
        {IOCTL_MEMV_MOUNT_IMAGE, "MOUNT_IMAGE", 6, -1, -1, true, false},
        {IOCTL_MEMV_CREATE_MEMORY_VOLUME, "CREATE_MEMORY_VOLUME", 28, -1, -1, true, false},
        {IOCTL_MEMV_UNMOUNT, "UNMOUNT", 10, 0, ACTION_CHANGE_VOLUME, true, false},
        {IOCTL_MEMV_SAVE_IMAGE, "SAVE_IMAGE", 14, 0, ACTION_CHANGE_VOLUME, true, false},
        {IOCTL_MEMV_GET_DEVICE_NAME, "GET_DEVICE_NAME", 8, 0, ACTION_READ_INFORMATION, true, true},
        {IOCTL_MEMV_REGISTER_NOTIFY, "REGISTER_NOTIFY", 16, -1, -1, true, false},
        {IOCTL_MEMV_QUERY_VOLUME, "QUERY_VOLUME", 8, 0, ACTION_READ_INFORMATION, true, false},
        {IOCTL_MEMV_GET_VOLUMES, "GET_VOLUMES", 0, -1, ACTION_READ_INFORMATION, true, true},
        {IOCTL_MEMV_MANAGE_LETTERS, "MANAGE_LETTERS", 80, 15, ACTION_CHANGE_VOLUME, true, false},
        {IOCTL_MEMV_GET_IMAGE_PATH, "GET_IMAGE_PATH", 8, 0, ACTION_READ_INFORMATION, true, true},
        {IOCTL_MEMV_SET_PROPERTIES, "SET_PROPERTIES", 16, 0, ACTION_CHANGE_VOLUME, true, false},
        {IOCTL_MEMV_ADD_AUTO_VOLUME, "ADD_AUTO_VOLUME", 95, -1, ACTION_STORED_DISKS, true, false},
        {IOCTL_MEMV_GET_AUTO_VOLUMES, "GET_AUTO_VOLUMES", 0, -1, -1, true, true},
        {IOCTL_MEMV_DELETE_AUTO_VOLUME, "DELETE_AUTO_VOLUME", 2, -1, ACTION_STORED_DISKS, true, false},
        {IOCTL_MEMV_DELETE_ALL_AUTO_VOLUMES, "DELETE_ALL_AUTO_VOLUMES", 0, -1, ACTION_STORED_DISKS, true, false},
        {IOCTL_MEMV_FORMAT_VOLUME, "FORMAT_VOLUME", 22, 4, ACTION_CHANGE_VOLUME, true, false},
        {IOCTL_MEMV_SET_FLUSH_STATE, "SET_FLUSH_STATE", 16, 0, ACTION_CHANGE_VOLUME, true, false},
    };
    return codes;
}

// Linear search over the table; returns null when the code is not listed.
const ControlCode* FindControlCode(uint32_t code) {
    for (const ControlCode& entry : ControlCodes()) {
        if (entry.Code == code) return &entry;
    }
    return nullptr;
}

std::optional<NTSTATUS> MalformedStatus(uint32_t code, const uint8_t* input, uint32_t inputLength,
                                        uint32_t outputLength) {
    // A code with a shape entry yields its first failing rule's status, or nothing; a code without
    // one gets STATUS_INVALID_DEVICE_REQUEST.
    for (const ShapeRules& shape : Shapes()) {
        if (shape.Code != code) continue;
        for (const ShapeRule& rule : shape.Rules) {
            if (rule.Fails(input, inputLength, outputLength)) return rule.Status;
        }
        return std::nullopt;
    }
    return STATUS_INVALID_DEVICE_REQUEST; // not a code of the engine
}

const std::vector<VolumeControl>& VolumeControls() {
    // Each entry pairs a code with its name, a buffer length and the predictor of its answer. For
    // fixed records that length equals the record size. The last three codes, including an engine
    // code sent to a volume, must be refused with STATUS_INVALID_DEVICE_REQUEST.
    static const std::vector<VolumeControl> controls = {
        {IOCTL_DISK_GET_DRIVE_GEOMETRY, "DISK_GET_DRIVE_GEOMETRY", 24, FixedRecord<24>},
        {IOCTL_DISK_GET_MEDIA_TYPES, "DISK_GET_MEDIA_TYPES", 24, FixedRecord<24>},
        {IOCTL_STORAGE_GET_MEDIA_TYPES, "STORAGE_GET_MEDIA_TYPES", 24, FixedRecord<24>},
        {IOCTL_DISK_VERIFY, "DISK_VERIFY", 0, Verify},
        {IOCTL_DISK_IS_WRITABLE, "DISK_IS_WRITABLE", 0, IsWritable},
        {IOCTL_DISK_GET_PARTITION_INFO_EX, "DISK_GET_PARTITION_INFO_EX", 144, FixedRecord<144>},
        {IOCTL_DISK_GET_PARTITION_INFO, "DISK_GET_PARTITION_INFO", 32, FixedRecord<32>},
        {IOCTL_DISK_GET_DRIVE_LAYOUT, "DISK_GET_DRIVE_LAYOUT", 40, FixedRecord<40>},
        {IOCTL_DISK_SET_PARTITION_INFO, "DISK_SET_PARTITION_INFO", 0, SetPartitionInfo},
        {IOCTL_DISK_GET_LENGTH_INFO, "DISK_GET_LENGTH_INFO", 8, FixedRecord<8>},
        {IOCTL_DISK_CHECK_VERIFY, "DISK_CHECK_VERIFY", 4, CheckVerify},
        {IOCTL_STORAGE_CHECK_VERIFY, "STORAGE_CHECK_VERIFY", 4, CheckVerify},
        {IOCTL_STORAGE_CHECK_VERIFY2, "STORAGE_CHECK_VERIFY2", 4, CheckVerify},
        {IOCTL_DISK_MEDIA_REMOVAL, "DISK_MEDIA_REMOVAL", 0, Success},
        {IOCTL_STORAGE_MEDIA_REMOVAL, "STORAGE_MEDIA_REMOVAL", 0, Success},
        {IOCTL_DISK_EJECT_MEDIA, "DISK_EJECT_MEDIA", 0, Success},
        {IOCTL_STORAGE_EJECT_MEDIA, "STORAGE_EJECT_MEDIA", 0, Success},
        {IOCTL_DISK_INTERNAL_SET_VERIFY, "DISK_INTERNAL_SET_VERIFY", 0, KernelOnly},
        {IOCTL_DISK_INTERNAL_CLEAR_VERIFY, "DISK_INTERNAL_CLEAR_VERIFY", 0, KernelOnly},
        {IOCTL_STORAGE_QUERY_PROPERTY, "STORAGE_QUERY_PROPERTY", 40, QueryProperty},
        {IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, "MOUNTDEV_QUERY_UNIQUE_ID", 67, UniqueId},
        {IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, "MOUNTDEV_QUERY_DEVICE_NAME", 80, DeviceName},
        // Without a mount manager the volume has no suggested name yet; the answer is left open.
        {IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, "MOUNTDEV_QUERY_SUGGESTED_LINK_NAME", 80, Open},
        {IOCTL_MOUNTDEV_QUERY_STABLE_GUID, "MOUNTDEV_QUERY_STABLE_GUID", 16, NotSupported},
        {IOCTL_MOUNTDEV_LINK_CREATED, "MOUNTDEV_LINK_CREATED", 0, Success},
        {IOCTL_MOUNTDEV_LINK_DELETED, "MOUNTDEV_LINK_DELETED", 0, Success},
        {IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, "VOLUME_GET_VOLUME_DISK_EXTENTS", 32,
         FixedRecord<32, STATUS_INVALID_PARAMETER>},
        {IOCTL_VOLUME_GET_GPT_ATTRIBUTES, "VOLUME_GET_GPT_ATTRIBUTES", 8, FixedRecord<8>},
        {IOCTL_VOLUME_ONLINE, "VOLUME_ONLINE", 0, Success},
        // Codes the volume does not serve.
        {CTL_CODE(IOCTL_DISK_BASE, 0x0777, METHOD_BUFFERED, FILE_ANY_ACCESS), "foreign disk code", 16, Foreign},
        {CTL_CODE(IOCTL_VOLUME_BASE, 0x0077, METHOD_BUFFERED, FILE_ANY_ACCESS), "foreign volume code", 16, Foreign},
        {IOCTL_MEMV_QUERY_VOLUME, "engine code on a volume", 88, Foreign},
    };
    return controls;
}

ACCESS_MASK RequiredAccess(uint32_t code) {
    // Bits 14 and 15 of a control code hold its required access. FILE_READ_ACCESS maps to
    // FILE_READ_DATA and FILE_WRITE_ACCESS to FILE_WRITE_DATA, while FILE_ANY_ACCESS needs
    // neither.
    ULONG bits = (code >> 14) & 3;
    return ((bits & FILE_READ_ACCESS) ? FILE_READ_DATA : 0) | ((bits & FILE_WRITE_ACCESS) ? FILE_WRITE_DATA : 0);
}

std::string StatusText(NTSTATUS status) {
    char text[16];
    // Prints 0x and eight uppercase hex digits; the 16-byte buffer holds those ten characters and
    // the terminator.
    std::snprintf(text, sizeof(text), "0x%08X", (unsigned)status);
    return text;
}

} // namespace memfuzz
