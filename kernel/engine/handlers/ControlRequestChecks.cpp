// The per-code check table. Each code has its checks in the protocol's order; the first that fails gives
// the request's status.
#include "ControlRequestChecks.h"

#include "CallerCheck.h"

namespace {

enum CheckKind : UCHAR {
    CHECK_END = 0,
    CHECK_INPUT_EXACT,     // InputLength != Length
    CHECK_INPUT_AT_LEAST,  // InputLength < Length
    CHECK_OUTPUT_EXACT,    // OutputLength != Length
    CHECK_OUTPUT_OR_INPUT, // OutputLength != Length, or InputLength < Bound
    CHECK_SYSTEM_BUFFER,   // no system buffer
    CHECK_VARIABLE_LENGTH, // InputLength != Length + the length fields named in Fields
    CHECK_FIELD_EQUALS,    // the field equals Bound
    CHECK_FIELD_ABOVE,     // the field exceeds Bound
    CHECK_FIELD_BELOW,     // the field is below Bound
    CHECK_FIELD_ODD,       // the field is odd (a UTF-16 byte count)
    CHECK_FLAG_SET,        // the field has bit Bound
    CHECK_FLAG_CLEAR,      // the field lacks bit Bound
};

// A field of the request's fixed part.
struct FieldRef {
    USHORT Offset;
    UCHAR Width; // 1, 2, 4 or 8 bytes; 0: none
};

struct ControlCheck {
    CheckKind Kind;
    NTSTATUS Status;
    ULONG Length;
    ULONG Bound;
    FieldRef Field;
    FieldRef Fields[3]; // CHECK_VARIABLE_LENGTH: the length fields added to Length
};

constexpr ULONG kMaxChecks = 7;

struct ControlRule {
    ControlCheck Checks[kMaxChecks];
    BOOLEAN AdministratorOnly;
};

constexpr FieldRef U8(USHORT offset) { return {offset, 1}; }
constexpr FieldRef U16(USHORT offset) { return {offset, 2}; }
constexpr FieldRef U32(USHORT offset) { return {offset, 4}; }
constexpr FieldRef U64(USHORT offset) { return {offset, 8}; }

constexpr ControlCheck InputExact(ULONG length, NTSTATUS status) {
    return {CHECK_INPUT_EXACT, status, length, 0, {}, {}};
}
constexpr ControlCheck InputAtLeast(ULONG length, NTSTATUS status) {
    return {CHECK_INPUT_AT_LEAST, status, length, 0, {}, {}};
}
constexpr ControlCheck OutputExact(ULONG length, NTSTATUS status) {
    return {CHECK_OUTPUT_EXACT, status, length, 0, {}, {}};
}
constexpr ControlCheck OutputOrInput(ULONG output, ULONG input, NTSTATUS status) {
    return {CHECK_OUTPUT_OR_INPUT, status, output, input, {}, {}};
}
constexpr ControlCheck SystemBuffer(NTSTATUS status) { return {CHECK_SYSTEM_BUFFER, status, 0, 0, {}, {}}; }
constexpr ControlCheck VariableLength(ULONG fixed, FieldRef a, FieldRef b, FieldRef c, NTSTATUS status) {
    return {CHECK_VARIABLE_LENGTH, status, fixed, 0, {}, {a, b, c}};
}
constexpr ControlCheck Field(CheckKind kind, FieldRef field, ULONG bound, NTSTATUS status) {
    return {kind, status, 0, bound, field, {}};
}

constexpr FieldRef kNone{};
constexpr NTSTATUS IBS = STATUS_INVALID_BUFFER_SIZE;
constexpr NTSTATUS BTS = STATUS_BUFFER_TOO_SMALL;
constexpr NTSTATUS IP = STATUS_INVALID_PARAMETER;
constexpr NTSTATUS IUB = STATUS_INVALID_USER_BUFFER;
constexpr NTSTATUS PSB = STATUS_OBJECT_PATH_SYNTAX_BAD;

// Path lengths are UTF-16 byte counts: besides the protocol's own checks an odd one is refused as a bad
// path wherever the request itself reports path errors. (MOUNT_IMAGE and CREATE_MEMORY_VOLUME report theirs
// in the MountResult, so their handlers check them.)
const ControlRule kControlRules[MEMV_CONTROL_CODE_COUNT] = {
    // IOCTL_MEMV_CREATE_IMAGE
    {{InputAtLeast(18, IBS), OutputExact(4, BTS), SystemBuffer(IP), VariableLength(18, U16(14), U16(16), kNone, IBS),
      Field(CHECK_FIELD_BELOW, U16(16), 2, PSB), Field(CHECK_FIELD_ODD, U16(16), 0, PSB)},
     FALSE},
    // IOCTL_MEMV_MOUNT_IMAGE
    {{OutputOrInput(16, 8, IBS), SystemBuffer(IP), VariableLength(8, U16(4), kNone, kNone, IP),
      Field(CHECK_FLAG_SET, U32(0), MEMV_MOUNT_MEMORY, IP)},
     FALSE},
    // IOCTL_MEMV_CREATE_MEMORY_VOLUME: a length mismatch is STATUS_INVALID_USER_BUFFER here.
    {{OutputOrInput(16, 30, IBS), SystemBuffer(IP), VariableLength(30, U16(24), U16(26), kNone, IUB),
      Field(CHECK_FLAG_CLEAR, U32(8), MEMV_MOUNT_MEMORY, IP)},
     FALSE},
    // IOCTL_MEMV_UNMOUNT
    {{InputExact(10, IBS), SystemBuffer(IUB)}, FALSE},
    // IOCTL_MEMV_SAVE_IMAGE: PathLength 1 is refused before the handle is looked at.
    {{InputAtLeast(16, IBS), SystemBuffer(IUB), VariableLength(16, U16(12), kNone, kNone, IBS),
      Field(CHECK_FIELD_EQUALS, U16(12), 1, PSB), Field(CHECK_FIELD_ODD, U16(12), 0, PSB)},
     FALSE},
    // IOCTL_MEMV_GET_DEVICE_NAME
    {{InputExact(8, IBS), SystemBuffer(IUB)}, FALSE},
    // IOCTL_MEMV_REGISTER_NOTIFY
    {{InputExact(16, IBS), SystemBuffer(IUB), Field(CHECK_FIELD_EQUALS, U64(0), 0, IP)}, FALSE},
    // IOCTL_MEMV_QUERY_VOLUME
    {{InputExact(8, IBS), OutputExact(88, BTS), SystemBuffer(IUB)}, FALSE},
    // IOCTL_MEMV_GET_VOLUMES: the size-probe rule is the handler's.
    {{}, FALSE},
    // IOCTL_MEMV_MANAGE_LETTERS
    {{InputExact(80, IBS), SystemBuffer(IUB), Field(CHECK_FIELD_ABOVE, U8(27), MEMV_MAX_ADDITIONAL_LETTERS, IP)},
     FALSE},
    // IOCTL_MEMV_GET_IMAGE_PATH
    {{InputExact(8, IBS), SystemBuffer(IUB)}, FALSE},
    // IOCTL_MEMV_SET_PROPERTIES
    {{InputExact(16, IBS), SystemBuffer(IUB)}, FALSE},
    // IOCTL_MEMV_ADD_AUTO_VOLUME: stored disks are created as SYSTEM at boot.
    {{InputAtLeast(95, IBS), SystemBuffer(IUB), VariableLength(95, U16(26), U16(28), U32(30), IBS),
      Field(CHECK_FIELD_ODD, U16(28), 0, PSB)},
     TRUE},
    // IOCTL_MEMV_GET_AUTO_VOLUMES: the size-probe rule is the handler's.
    {{}, FALSE},
    // IOCTL_MEMV_DELETE_AUTO_VOLUME
    {{InputExact(2, IBS), SystemBuffer(IUB)}, TRUE},
    // IOCTL_MEMV_DELETE_ALL_AUTO_VOLUMES
    {{}, TRUE},
    // IOCTL_MEMV_FORMAT_VOLUME
    {{InputAtLeast(22, IBS), SystemBuffer(IUB), VariableLength(22, U16(16), kNone, kNone, IBS)}, FALSE},
    // IOCTL_MEMV_SET_FLUSH_STATE
    {{InputExact(16, IBS), SystemBuffer(IUB)}, FALSE},
};

// Fields are read only after the length checks of their row have passed, so they lie inside the input.
ULONGLONG ReadField(const ControlRequest* Request, FieldRef Field) {
    if (!Field.Width || !Request->SystemBuffer || Field.Offset + Field.Width > Request->InputLength) return 0;
    ULONGLONG value = 0;
    RtlCopyMemory(&value, static_cast<const UCHAR*>(Request->SystemBuffer) + Field.Offset, Field.Width);
    return value;
}

BOOLEAN CheckFails(const ControlCheck& Check, const ControlRequest* Request) {
    switch (Check.Kind) {
    case CHECK_INPUT_EXACT: return Request->InputLength != Check.Length;
    case CHECK_INPUT_AT_LEAST: return Request->InputLength < Check.Length;
    case CHECK_OUTPUT_EXACT: return Request->OutputLength != Check.Length;
    case CHECK_OUTPUT_OR_INPUT: return Request->OutputLength != Check.Length || Request->InputLength < Check.Bound;
    case CHECK_SYSTEM_BUFFER: return Request->SystemBuffer == nullptr;
    case CHECK_VARIABLE_LENGTH: {
        ULONGLONG expected = Check.Length;
        for (const FieldRef& field : Check.Fields) expected += ReadField(Request, field);
        return Request->InputLength != expected;
    }
    case CHECK_FIELD_EQUALS: return ReadField(Request, Check.Field) == Check.Bound;
    case CHECK_FIELD_ABOVE: return ReadField(Request, Check.Field) > Check.Bound;
    case CHECK_FIELD_BELOW: return ReadField(Request, Check.Field) < Check.Bound;
    case CHECK_FIELD_ODD: return (ReadField(Request, Check.Field) & 1) != 0;
    case CHECK_FLAG_SET: return (ReadField(Request, Check.Field) & Check.Bound) != 0;
    case CHECK_FLAG_CLEAR: return (ReadField(Request, Check.Field) & Check.Bound) == 0;
    case CHECK_END: break;
    }
    return FALSE;
}

} // namespace

NTSTATUS CheckControlRequest(ULONG CodeIndex, const ControlRequest* Request) {
    if (CodeIndex >= MEMV_CONTROL_CODE_COUNT) return STATUS_INVALID_DEVICE_REQUEST;
    const ControlRule& rule = kControlRules[CodeIndex];
    for (const ControlCheck& check : rule.Checks) {
        if (check.Kind == CHECK_END) break;
        if (CheckFails(check, Request)) return check.Status;
    }
    if (rule.AdministratorOnly && !CallerIsAdministrator(Request->RequestorMode)) return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}

NTSTATUS CheckPathLength(ULONG PathLength, BOOLEAN Optional) {
    if (PathLength == 0) return Optional ? STATUS_SUCCESS : STATUS_OBJECT_PATH_SYNTAX_BAD;
    return (PathLength < 2 || (PathLength & 1)) ? STATUS_OBJECT_PATH_SYNTAX_BAD : STATUS_SUCCESS;
}
