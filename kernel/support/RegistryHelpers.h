// Registry helpers: typed value reads, string reads, subkey and value walks with callbacks, deletion.
#pragma once

#include "OwnedUnicodeString.h"

// Query buffers and value copies: paged pool, the bytes "X   ".
constexpr ULONG TAG_REGISTRY_BUFFER = 0x20202058;

// A value as the walks hand it to their callbacks (paged pool); released with FreeRegistryValueRecord.
struct RegistryValueRecord {
    ULONG Type;
    PVOID Data; // paged copy, NULL for no data
    ULONG DataLength;
    OwnedUnicodeString* Name;
};
static_assert(sizeof(RegistryValueRecord) == 32);

// What a subkey callback learns of the subkey in the slot it is called for (valid during the call only).
struct SubkeyInformation {
    ULONG SubKeys;
    ULONG Values;
    ULONGLONG LastWriteTime;
    ULONG MaxValueNameLength;
    ULONG MaxValueDataLength;
    ULONG MaxNameLength;
    OwnedUnicodeString* Name;
};

// Answers of value callbacks and subkey filters.
constexpr ULONG REGISTRY_WALK_DELETE = 1;
constexpr ULONG REGISTRY_WALK_STOP = 2;
constexpr ULONG REGISTRY_WALK_KEEP = 4;

typedef NTSTATUS (*SUBKEY_CALLBACK)(PVOID CallbackContext, HANDLE Key, PVOID CallerContext, SubkeyInformation* Subkey,
                                    PULONG Deleted);
typedef ULONG (*SUBKEY_FILTER)(PVOID FilterContext, HANDLE Key, PVOID CallerContext, SubkeyInformation* Subkey);
typedef ULONG (*VALUE_CALLBACK)(PVOID CallbackContext, HANDLE Key, PCUNICODE_STRING KeyName,
                                RegistryValueRecord* Value);

struct BinaryMatchRecord {
    const VOID* Data;
    USHORT Length;
};

struct SubkeyDeleteContext {
    SUBKEY_FILTER Filter; // NULL: delete every subkey visited
    PVOID FilterContext;
};

// STATUS_OBJECT_TYPE_MISMATCH for another type, STATUS_INVALID_BUFFER_SIZE for another length.
NTSTATUS QueryRegistryFixedValue(HANDLE Key, PCUNICODE_STRING ValueName, ULONG ExpectedType, PVOID Buffer,
                                 ULONG ExactSize);
// REG_SZ or REG_EXPAND_SZ up to the first NUL; STATUS_NAME_TOO_LONG for data that cannot become a counted
// string (more than 0xFFFC bytes).
NTSTATUS QueryRegistryStringValue(HANDLE Key, PCUNICODE_STRING ValueName, OwnedUnicodeString** String);
NTSTATUS QueryRegistryStringByPath(PCUNICODE_STRING KeyPath, PCUNICODE_STRING ValueName, OwnedUnicodeString** String);
// Copies Source (NUL-terminated, at most SourceLimit bytes, NULL for empty) into Destination's buffer;
// STATUS_BUFFER_OVERFLOW when the buffer fills first (the copy is cut).
NTSTATUS CopyWideStringToUnicodeString(PUNICODE_STRING Destination, PCWSTR Source, ULONG SourceLimit);

// Deletes Parent\Name; a subkey that is not there counts as deleted.
NTSTATUS DeleteRegistrySubkey(HANDLE Parent, PCUNICODE_STRING Name);
// The value at Index as a KEY_VALUE_FULL_INFORMATION block of its own (paged); STATUS_NO_MORE_ENTRIES at the end.
NTSTATUS EnumerateRegistryValue(HANDLE Key, PVOID Reserved, ULONG Index, PKEY_VALUE_FULL_INFORMATION* Entry);
NTSTATUS EnumerateSubkeyName(HANDLE Key, ULONG Index, OwnedUnicodeString** Name);
NTSTATUS BuildRegistryValueRecord(PKEY_VALUE_FULL_INFORMATION Entry, RegistryValueRecord** Record);
VOID FreeRegistryValueRecord(RegistryValueRecord** Record);

// Calls Callback for every subkey whose name matches Pattern (case-insensitive; NULL: all); a callback that
// deletes its subkey sets *Deleted and the walk stays at the same index.
NTSTATUS EnumerateSubkeys(HANDLE Key, PVOID CallerContext, PCUNICODE_STRING Pattern, SUBKEY_CALLBACK Callback,
                          PVOID CallbackContext);
// A subkey callback whose context is a SubkeyDeleteContext.
NTSTATUS DeleteSubkeyCallback(PVOID CallbackContext, HANDLE Key, PVOID CallerContext, SubkeyInformation* Subkey,
                              PULONG Deleted);
NTSTATUS ForEachRegistryValue(HANDLE Key, PVOID Reserved, PCUNICODE_STRING Pattern, VALUE_CALLBACK Callback,
                              PVOID CallbackContext);
// Deletes every REG_BINARY value of the key equal in length and bytes to Match.
NTSTATUS DeleteRegistryValues(PCUNICODE_STRING KeyPath, PVOID Reserved1, PVOID Reserved2, BinaryMatchRecord* Match);
// A value callback whose context is a BinaryMatchRecord.
ULONG MatchBinaryValueCallback(PVOID CallbackContext, HANDLE Key, PCUNICODE_STRING KeyName, RegistryValueRecord* Value);
