// The system calls served over the socket and the kinds of argument a call is marshalled as. Both sides
// read a call's arguments in the order of its entry in the machine's table.
#pragma once

#include <cstdint>

namespace hostwire {

enum class Syscall : uint32_t {
    Close = 1,
    CreateFile,
    OpenFile,
    DeviceIoControlFile,
    FsControlFile,
    ReadFile,
    WriteFile,
    QueryInformationFile,
    SetInformationFile,
    QueryVolumeInformationFile,
    QueryDirectoryFile,
    FlushBuffersFile,
    OpenProcessTokenEx,
    OpenThreadTokenEx,
    QueryInformationToken,
    WaitForSingleObject,
    DelayExecution,
    TestAlert,
    QuerySystemInformation,
    CreateKey,
    OpenKey,
    DeleteKey,
    SetValueKey,
    QueryValueKey,
    DeleteValueKey,
    EnumerateKey,
    EnumerateValueKey,
    QueryKey,
    FlushKey,
    QueueApcThread,
    QueryInformationProcess,
    OpenSymbolicLinkObject,
    QuerySymbolicLinkObject,
    AdjustPrivilegesToken,
    ShutdownSystem,
    UserCreateWindowEx,
    UserDestroyWindow,
    UserPostMessage,
    UserPostQuitMessage,
    UserGetMessage,
    UserPeekMessage,
    UserReplyMessage,
    UserShutdownBlockReasonCreate,
    UserShutdownBlockReasonDestroy,
    CreateUserProcess,
};

// How an argument travels. Request first, then (for those with results) what the reply carries back.
enum class Arg : uint8_t {
    Ulong,      // u32
    Boolean,    // u8
    Handle,     // u64
    In,         // u8 present, u32 length (at most kMostTransfer), then the bytes when present: a buffer the
                // call reads
    Out,        // u8 present, u64 caller's address, u32 length (at most kMostTransfer): a buffer the call
                // writes -> the bytes written: its IO_STATUS_BLOCK's Information, else its returned length,
                // at most the length, none after an error
    Quad,       // u8 present, u64: an optional LARGE_INTEGER the call reads
    OutUlong,   // u8 present, u32 -> u32: an optional ULONG the call writes
    OutHandle,  // u8 present, u64 -> u64: an optional HANDLE the call writes
    Iosb,       // u8 present, u64 status, u64 information -> the same
    Attributes, // u8 present, u32 attributes, u64 root directory, u8 name present, byte run of the name
                // (even, at most 0xFFFE bytes): OBJECT_ATTRIBUTES
    String,     // u8 present, byte run (even, at most 0xFFFE bytes): an optional UNICODE_STRING
    Address,    // u64: an address in the caller's process that the machine passes on and never reads
                // (a routine or argument of a user APC, a message's parameters)
    OutString,  // u8 present, u32 maximum length (even, at most 0xFFFE bytes): a UNICODE_STRING the call
                // fills -> after success, byte run of its Length bytes
};

// A reply is the call's status, a byte saying whether the call ran (then the results of its arguments
// follow, in order, for those the caller gave), and ends with the user APCs delivered to the thread in the call (u32 count, then routine, context
// and two arguments, u64 each), which the program runs in order before the call returns.
constexpr uint32_t kMostApcs = 4096;

} // namespace hostwire
