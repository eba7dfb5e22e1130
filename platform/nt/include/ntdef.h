// Basic types of the NT kernel interface, LLP64 as on Windows x64.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define NTAPI
// C linkage keeps declared names unmangled, so they match plain exported symbols rather than
// C++-mangled ones.
#define NTKERNELAPI extern "C"
#define NTSYSAPI extern "C"
#define NTSYSCALLAPI extern "C"
#define DECLSPEC_NORETURN [[noreturn]]
#define FORCEINLINE inline
// The void cast uses the argument without effect, which silences unused-parameter warnings.
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define IN
#define OUT
#define OPTIONAL
#define _In_
#define _Out_
#define _Inout_

typedef void VOID;
typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
// Fixed-width types, not long. On an LP64 host long is 8 bytes, which would break every record
// size asserted elsewhere.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef uint64_t DWORD64;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
// Pointer-sized integers: 8 bytes, matching PVOID, so a pointer round-trips through them.
typedef int64_t LONG_PTR;
typedef uint64_t ULONG_PTR;
typedef uint64_t SIZE_T;
typedef int64_t SSIZE_T;
// One bit per processor in a 64-bit mask.
typedef ULONG_PTR KAFFINITY;
typedef KAFFINITY* PKAFFINITY;
typedef CHAR CCHAR;
// BOOLEAN is one byte, not bool. Any nonzero byte counts as true in a plain test, but only 1
// equals TRUE.
typedef UCHAR BOOLEAN;
// char16_t makes WCHAR 2 bytes, UTF-16 code units as on Windows. A host wchar_t would be 4 bytes
// on Linux, and u"" literals produce this type.
typedef char16_t WCHAR;
// Signed, so that NT_SUCCESS can test the sign bit alone.
typedef int32_t NTSTATUS;
typedef void* HANDLE;
typedef ULONG ACCESS_MASK;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef LONG KPRIORITY;
typedef CHAR KPROCESSOR_MODE;
typedef ULONG_PTR KSPIN_LOCK;

typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef ULONGLONG* PULONGLONG;
typedef LONGLONG* PLONGLONG;
typedef ULONG_PTR* PULONG_PTR;
typedef SIZE_T* PSIZE_T;
typedef BOOLEAN* PBOOLEAN;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef NTSTATUS* PNTSTATUS;
typedef HANDLE* PHANDLE;
typedef ACCESS_MASK* PACCESS_MASK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

#define TRUE 1
#define FALSE 0

// Success is any non-negative value, so informational codes pass too. A 0x80000005 read as int32
// is negative and fails.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// Severity is the top two bits. The ULONG cast makes the shift logical: 0x80000005 >> 30 = 2
// (warning) and 0xC0000001 >> 30 = 3 (error).
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

#define KernelMode ((KPROCESSOR_MODE)0)
#define UserMode ((KPROCESSOR_MODE)1)

// The anonymous struct and u name the same two halves. LowPart comes first, as on little-endian,
// so QuadPart 0x100000002 reads as LowPart 2, HighPart 1.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// Same layout as LARGE_INTEGER, but HighPart is unsigned, so values at or above 2^63 stay
// positive.
typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _LUID {
    ULONG LowPart;
    LONG HighPart;
} LUID, *PLUID;

// 4+2+2+8 bytes with no padding, the asserted 16.
typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;

// Compares field by field rather than memcmp over the whole struct. The builtin memcmp needs no
// header for the 8 Data4 bytes.
inline bool operator==(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 && __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}

// Counted string with no terminator required. A 5-character name has Length 10, and Buffer may
// hold no zero after it. Two bytes of padding before the pointer make 16.
typedef struct _UNICODE_STRING {
    USHORT Length;        // bytes, without a terminator
    USHORT MaximumLength; // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// Same shape for narrow text, where Length counts single bytes.
typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, OEM_STRING, *PSTRING, *PANSI_STRING, *POEM_STRING;
typedef const STRING* PCANSI_STRING;

#define UNICODE_NULL ((WCHAR)0)
#define ANSI_NULL ((CHAR)0)
// Largest even USHORT, since Length counts 2-byte units: 32767 characters × 2 = 65534.
#define UNICODE_STRING_MAX_BYTES ((USHORT)65534)
#define UNICODE_STRING_MAX_CHARS (32767)

// A constant UNICODE_STRING from a u"" literal.
#define RTL_CONSTANT_STRING(s)                                                                                         \
    { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (PWSTR)(s) }

// Intrusive doubly linked link embedded in the records it chains. The record is recovered from a
// link with CONTAINING_RECORD.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// Subtracts the field's offset. A link at offset 16 found at 0x1010 yields a record at 0x1000.
// Passing the wrong field name gives a wrong pointer with no check.
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address)-offsetof(type, field)))
// Narrowed to LONG for use in signed offset arithmetic.
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// sizeof does not evaluate its operand, so the null pointer is never dereferenced.
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))
// Only for true arrays. On a pointer it yields 8 divided by the element size.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define RTL_NUMBER_OF(a) ARRAYSIZE(a)

// The alignment must be a power of two for the mask to work. Aligning 13 down by 8 gives 8.
#define ALIGN_DOWN_BY(length, alignment) ((ULONG_PTR)(length) & ~((ULONG_PTR)(alignment)-1))
// Adds alignment − 1 and then aligns down: 13 becomes 20, then 16. An exact multiple such as 16
// stays 16.
#define ALIGN_UP_BY(length, alignment) (ALIGN_DOWN_BY(((ULONG_PTR)(length) + (alignment)-1), alignment))

// Object attributes.
#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
#define OBJ_KERNEL_HANDLE 0x00000200L
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L

// 48 bytes: after Length and after Attributes, 4 bytes of padding each keep the next pointer
// 8-byte aligned.
typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// The do/while(0) makes the macro one statement, safe after an unbraced if. The p argument is
// evaluated six times, so pass a plain pointer. The security quality of service is always set to
// null.
#define InitializeObjectAttributes(p, n, a, r, s)                                                                      \
    do {                                                                                                               \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);                                                                       \
        (p)->RootDirectory = (r);                                                                                      \
        (p)->Attributes = (a);                                                                                         \
        (p)->ObjectName = (n);                                                                                         \
        (p)->SecurityDescriptor = (s);                                                                                 \
        (p)->SecurityQualityOfService = nullptr;                                                                       \
    } while (0)

// Standard access rights.
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
// The four rights above together: 0x10000 + 0x20000 + 0x40000 + 0x80000 = 0xF0000.
// STANDARD_RIGHTS_ALL adds SYNCHRONIZE for 0x1F0000.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ READ_CONTROL
// Read, write and execute standard rights all equal READ_CONTROL, so they cannot be told apart by
// value.
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define SPECIFIC_RIGHTS_ALL 0x0000FFFFL
#define ACCESS_SYSTEM_SECURITY 0x01000000L
#define MAXIMUM_ALLOWED 0x02000000L
// The generic rights take the top four bits. An object type's GENERIC_MAPPING turns each into its
// own specific rights before checking.
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L

typedef struct _GENERIC_MAPPING {
    ACCESS_MASK GenericRead;
    ACCESS_MASK GenericWrite;
    ACCESS_MASK GenericExecute;
    ACCESS_MASK GenericAll;
} GENERIC_MAPPING, *PGENERIC_MAPPING;

// The LLP64 model of 64-bit Windows (x64 and ARM64 alike), whatever the host compiler's own model.
static_assert(sizeof(PVOID) == 8 && sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2);
// CHAR is signed on Windows on every architecture; GCC's char is unsigned on ARM64 Linux unless built with
// -fsigned-char (which the build sets), and code reading signed on-disk bytes through CHAR relies on it.
static_assert((CHAR)-1 < 0, "CHAR must be signed");
// These checks hold the layout to the Windows x64 sizes that callers exchange these records by.
static_assert(sizeof(UNICODE_STRING) == 16);
static_assert(sizeof(LIST_ENTRY) == 16);
static_assert(sizeof(LARGE_INTEGER) == 8);
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48);
