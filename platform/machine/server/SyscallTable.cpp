/*
 * Maps each call number the wire carries to a table entry. The entry holds the call's name, the
 * kinds of its arguments in order, whether it may wait long, and a function that pulls those
 * arguments out of CallArguments by index and passes them to the kernel's Nt call. Before calling,
 * handlers check what the kernel would otherwise take as an enumeration or a sized structure:
 * information classes outside their range, message records of the wrong size, and privilege arrays
 * longer than their buffer. After a successful query, pointers inside the returned buffer are
 * handed to RebasePointer by their offset. FindSyscall looks an entry up by number.
 */
#include "SyscallTable.h"

#include "ProgramStart.h"

#include <nt/apc.h>
#include <nt/cm.h>
#include <nt/psinfo.h>
#include <nt/shutdown.h>
#include <nt/syscall.h>
#include <nt/sysinfo.h>
#include <nt/token.h>
#include <nt/user.h>

namespace hostserver {
namespace {

using enum hostwire::Arg;
using hostwire::Syscall;

// Token records hold pointers to the SIDs placed after them in the same buffer.
void RebaseTokenPointers(CallArguments& a, size_t out, ULONG informationClass) {
    // Without a buffer nothing is rebased; other accepted classes, such as TokenElevation, carry
    // no pointers and pass through unchanged.
    PVOID buffer = a.Buffer(out);
    if (!buffer) return;
    // TOKEN_USER holds a single SID pointer.
    if (informationClass == TokenUser) a.RebasePointer(out, FIELD_OFFSET(TOKEN_USER, User.Sid));
    // GroupCount is read only when the buffer reaches the Groups array, so a short buffer never
    // yields a count read from beyond it.
    if (informationClass == TokenGroups && a.Length(out) >= FIELD_OFFSET(TOKEN_GROUPS, Groups)) {
        ULONG count = static_cast<PTOKEN_GROUPS>(buffer)->GroupCount;
        // Each group's SID pointer is at Groups plus i entries; on 64-bit an entry is 16 bytes, so
        // group 2's pointer sits 32 bytes into the array.
        for (ULONG i = 0; i < count; i++)
            a.RebasePointer(out, FIELD_OFFSET(TOKEN_GROUPS, Groups) + i * sizeof(SID_AND_ATTRIBUTES));
    }
}

// A class or action a program names is a ULONG until it is checked: one beyond the values its enumeration
// declares never becomes the enumeration's type (that conversion is undefined), and the call answers it
// before anything else, as Windows answers a class it does not know.
bool Known(ULONG value, ULONG first, ULONG end) { return value >= first && value < end; }
// The end is exclusive, so FileMaximumInformation itself is refused.
bool KnownFileClass(ULONG value) { return Known(value, FileDirectoryInformation, FileMaximumInformation); }
bool KnownKeyClass(ULONG value) { return Known(value, KeyBasicInformation, MaxKeyInfoClass); }
bool KnownKeyValueClass(ULONG value) { return Known(value, KeyValueBasicInformation, MaxKeyValueInfoClass); }

// A message record the queue fills: the caller's buffer must hold one.
PUSER_MESSAGE MessageRecord(CallArguments& a, size_t i) {
    // Exact size, not at least: a larger or smaller buffer gives nullptr, which the message
    // handlers answer with STATUS_ACCESS_VIOLATION.
    return a.Buffer(i) && a.Length(i) == sizeof(USER_MESSAGE) ? static_cast<PUSER_MESSAGE>(a.Buffer(i)) : nullptr;
}

// FindSyscall searches this array in order; each Args list gives, by index, the kinds its handler
// reads, and Waits is true only for NtWaitForSingleObject, NtDelayExecution and NtUserGetMessage.
const SyscallEntry kSyscalls[] = {
    {Syscall::Close, "NtClose", {Handle}, false, [](CallArguments& a) { return NtClose(a.Handle(0)); }},
    {Syscall::CreateFile,
     "NtCreateFile",
     {OutHandle, Ulong, Attributes, Iosb, Ulong, Ulong, Ulong},
     false,
     [](CallArguments& a) {
         // AllocationSize and the extended-attribute buffer are always null and zero, so a client
         // cannot set them.
         return NtCreateFile(a.OutHandle(0), a.Ulong(1), a.Attributes(2), a.Iosb(3), nullptr, 0, a.Ulong(4), a.Ulong(5),
                             a.Ulong(6), nullptr, 0);
     }},
    {Syscall::OpenFile,
     "NtOpenFile",
     {OutHandle, Ulong, Attributes, Iosb, Ulong, Ulong},
     false,
     [](CallArguments& a) {
         // Arguments 4 and 5 are ShareAccess and OpenOptions.
         return NtOpenFile(a.OutHandle(0), a.Ulong(1), a.Attributes(2), a.Iosb(3), a.Ulong(4), a.Ulong(5));
     }},
    {Syscall::DeviceIoControlFile,
     "NtDeviceIoControlFile",
     {Handle, Iosb, Ulong, In, Out},
     false,
     [](CallArguments& a) {
         // No event, APC routine or APC context is passed in any file call here, so a client
         // cannot ask to be notified through them.
         return NtDeviceIoControlFile(a.Handle(0), nullptr, nullptr, nullptr, a.Iosb(1), a.Ulong(2), a.Buffer(3),
                                      a.Length(3), a.Buffer(4), a.Length(4));
     }},
    {Syscall::FsControlFile,
     "NtFsControlFile",
     {Handle, Iosb, Ulong, In, Out},
     false,
     [](CallArguments& a) {
         return NtFsControlFile(a.Handle(0), nullptr, nullptr, nullptr, a.Iosb(1), a.Ulong(2), a.Buffer(3), a.Length(3),
                                a.Buffer(4), a.Length(4));
     }},
    {Syscall::ReadFile,
     "NtReadFile",
     {Handle, Iosb, Out, Quad},
     false,
     [](CallArguments& a) {
         // Argument 3 is the byte offset; the key is null.
         return NtReadFile(a.Handle(0), nullptr, nullptr, nullptr, a.Iosb(1), a.Buffer(2), a.Length(2), a.Quad(3),
                           nullptr);
     }},
    {Syscall::WriteFile,
     "NtWriteFile",
     {Handle, Iosb, In, Quad},
     false,
     [](CallArguments& a) {
         // As with reads, argument 3 is the byte offset and the key is null.
         return NtWriteFile(a.Handle(0), nullptr, nullptr, nullptr, a.Iosb(1), a.Buffer(2), a.Length(2), a.Quad(3),
                            nullptr);
     }},
    {Syscall::QueryInformationFile,
     "NtQueryInformationFile",
     {Handle, Iosb, Out, Ulong},
     false,
     [](CallArguments& a) {
         // Checked before the cast, so an out-of-range class never becomes a
         // FILE_INFORMATION_CLASS.
         if (!KnownFileClass(a.Ulong(3))) return STATUS_INVALID_INFO_CLASS;
         return NtQueryInformationFile(a.Handle(0), a.Iosb(1), a.Buffer(2), a.Length(2),
                                       (FILE_INFORMATION_CLASS)a.Ulong(3));
     }},
    {Syscall::SetInformationFile,
     "NtSetInformationFile",
     {Handle, Iosb, In, Ulong},
     false,
     [](CallArguments& a) {
         if (!KnownFileClass(a.Ulong(3))) return STATUS_INVALID_INFO_CLASS;
         return NtSetInformationFile(a.Handle(0), a.Iosb(1), a.Buffer(2), a.Length(2),
                                     (FILE_INFORMATION_CLASS)a.Ulong(3));
     }},
    {Syscall::QueryVolumeInformationFile,
     "NtQueryVolumeInformationFile",
     {Handle, Iosb, Out, Ulong},
     false,
     [](CallArguments& a) {
         // Volume classes have their own range, FileFsVolumeInformation up to, not including,
         // FileFsMaximumInformation.
         if (!Known(a.Ulong(3), FileFsVolumeInformation, FileFsMaximumInformation)) return STATUS_INVALID_INFO_CLASS;
         return NtQueryVolumeInformationFile(a.Handle(0), a.Iosb(1), a.Buffer(2), a.Length(2),
                                             (FS_INFORMATION_CLASS)a.Ulong(3));
     }},
    {Syscall::QueryDirectoryFile,
     "NtQueryDirectoryFile",
     {Handle, Iosb, Out, Ulong, Boolean, String, Boolean},
     false,
     [](CallArguments& a) {
         if (!KnownFileClass(a.Ulong(3))) return STATUS_INVALID_INFO_CLASS;
         // Arguments 4 to 6 fill ReturnSingleEntry, FileName and RestartScan in that order.
         return NtQueryDirectoryFile(a.Handle(0), nullptr, nullptr, nullptr, a.Iosb(1), a.Buffer(2), a.Length(2),
                                     (FILE_INFORMATION_CLASS)a.Ulong(3), a.Boolean(4), a.String(5), a.Boolean(6));
     }},
    {Syscall::FlushBuffersFile,
     "NtFlushBuffersFile",
     {Handle, Iosb},
     false,
     [](CallArguments& a) { return NtFlushBuffersFile(a.Handle(0), a.Iosb(1)); }},
    {Syscall::OpenProcessTokenEx,
     "NtOpenProcessTokenEx",
     {Handle, Ulong, Ulong, OutHandle},
     false,
     [](CallArguments& a) { return NtOpenProcessTokenEx(a.Handle(0), a.Ulong(1), a.Ulong(2), a.OutHandle(3)); }},
    {Syscall::OpenThreadTokenEx,
     "NtOpenThreadTokenEx",
     {Handle, Ulong, Boolean, Ulong, OutHandle},
     false,
     [](CallArguments& a) {
         // Argument 2 is OpenAsSelf.
         return NtOpenThreadTokenEx(a.Handle(0), a.Ulong(1), a.Boolean(2), a.Ulong(3), a.OutHandle(4));
     }},
    {Syscall::QueryInformationToken,
     "NtQueryInformationToken",
     {Handle, Ulong, Out, OutUlong},
     false,
     [](CallArguments& a) {
         // TokenUser through TokenElevation inclusive, hence the + 1 on the exclusive end.
         if (!Known(a.Ulong(1), TokenUser, TokenElevation + 1)) return STATUS_INVALID_INFO_CLASS;
         NTSTATUS status = NtQueryInformationToken(a.Handle(0), (TOKEN_INFORMATION_CLASS)a.Ulong(1), a.Buffer(2),
                                                   a.Length(2), a.OutUlong(3));
         // Rebased only on success, when the buffer holds the record the class names.
         if (NT_SUCCESS(status)) RebaseTokenPointers(a, 2, a.Ulong(1));
         return status;
     }},
    {Syscall::WaitForSingleObject,
     "NtWaitForSingleObject",
     {Handle, Boolean, Quad},
     true,
     [](CallArguments& a) { return NtWaitForSingleObject(a.Handle(0), a.Boolean(1), a.Quad(2)); }},
    {Syscall::DelayExecution,
     "NtDelayExecution",
     {Boolean, Quad},
     true,
     [](CallArguments& a) { return NtDelayExecution(a.Boolean(0), a.Quad(1)); }},
    {Syscall::TestAlert, "NtTestAlert", {}, false, [](CallArguments&) { return NtTestAlert(); }},
    {Syscall::QuerySystemInformation,
     "NtQuerySystemInformation",
     {Ulong, Out, OutUlong},
     false,
     [](CallArguments& a) {
         // SystemBasicInformation through SystemNumaProcessorMap inclusive; any other number is
         // refused before the cast.
         if (!Known(a.Ulong(0), SystemBasicInformation, SystemNumaProcessorMap + 1)) return STATUS_INVALID_INFO_CLASS;
         return NtQuerySystemInformation((SYSTEM_INFORMATION_CLASS)a.Ulong(0), a.Buffer(1), a.Length(1), a.OutUlong(2));
     }},
    {Syscall::CreateKey,
     "NtCreateKey",
     {OutHandle, Ulong, Attributes, Ulong, String, Ulong, OutUlong},
     false,
     [](CallArguments& a) {
         // Argument 3 is TitleIndex, 4 the class string, 5 CreateOptions and 6 receives the
         // disposition.
         return NtCreateKey(a.OutHandle(0), a.Ulong(1), a.Attributes(2), a.Ulong(3), a.String(4), a.Ulong(5),
                            a.OutUlong(6));
     }},
    {Syscall::OpenKey,
     "NtOpenKey",
     {OutHandle, Ulong, Attributes},
     false,
     [](CallArguments& a) { return NtOpenKey(a.OutHandle(0), a.Ulong(1), a.Attributes(2)); }},
    {Syscall::DeleteKey, "NtDeleteKey", {Handle}, false, [](CallArguments& a) { return NtDeleteKey(a.Handle(0)); }},
    {Syscall::SetValueKey,
     "NtSetValueKey",
     {Handle, String, Ulong, Ulong, In},
     false,
     [](CallArguments& a) {
         // Arguments 2 and 3 are TitleIndex and the value type; the data's length is the In
         // buffer's length.
         return NtSetValueKey(a.Handle(0), a.String(1), a.Ulong(2), a.Ulong(3), a.Buffer(4), a.Length(4));
     }},
    {Syscall::QueryValueKey,
     "NtQueryValueKey",
     {Handle, String, Ulong, Out, OutUlong},
     false,
     [](CallArguments& a) {
         // Checked before the cast to KEY_VALUE_INFORMATION_CLASS.
         if (!KnownKeyValueClass(a.Ulong(2))) return STATUS_INVALID_INFO_CLASS;
         return NtQueryValueKey(a.Handle(0), a.String(1), (KEY_VALUE_INFORMATION_CLASS)a.Ulong(2), a.Buffer(3),
                                a.Length(3), a.OutUlong(4));
     }},
    {Syscall::DeleteValueKey,
     "NtDeleteValueKey",
     {Handle, String},
     false,
     [](CallArguments& a) { return NtDeleteValueKey(a.Handle(0), a.String(1)); }},
    {Syscall::EnumerateKey,
     "NtEnumerateKey",
     {Handle, Ulong, Ulong, Out, OutUlong},
     false,
     [](CallArguments& a) {
         // Argument 1 is the subkey index; the class is checked first.
         if (!KnownKeyClass(a.Ulong(2))) return STATUS_INVALID_INFO_CLASS;
         return NtEnumerateKey(a.Handle(0), a.Ulong(1), (KEY_INFORMATION_CLASS)a.Ulong(2), a.Buffer(3), a.Length(3),
                               a.OutUlong(4));
     }},
    {Syscall::EnumerateValueKey,
     "NtEnumerateValueKey",
     {Handle, Ulong, Ulong, Out, OutUlong},
     false,
     [](CallArguments& a) {
         if (!KnownKeyValueClass(a.Ulong(2))) return STATUS_INVALID_INFO_CLASS;
         return NtEnumerateValueKey(a.Handle(0), a.Ulong(1), (KEY_VALUE_INFORMATION_CLASS)a.Ulong(2), a.Buffer(3),
                                    a.Length(3), a.OutUlong(4));
     }},
    {Syscall::QueryKey,
     "NtQueryKey",
     {Handle, Ulong, Out, OutUlong},
     false,
     [](CallArguments& a) {
         // Key classes, like value classes, are refused before the cast when out of range.
         if (!KnownKeyClass(a.Ulong(1))) return STATUS_INVALID_INFO_CLASS;
         return NtQueryKey(a.Handle(0), (KEY_INFORMATION_CLASS)a.Ulong(1), a.Buffer(2), a.Length(2), a.OutUlong(3));
     }},
    {Syscall::FlushKey, "NtFlushKey", {Handle}, false, [](CallArguments& a) { return NtFlushKey(a.Handle(0)); }},
    {Syscall::QueueApcThread,
     "NtQueueApcThread",
     {Handle, Address, Address, Address, Address},
     false,
     [](CallArguments& a) {
         // The routine and its three arguments pass through as raw addresses in the target's
         // space; nothing here reads them.
         return NtQueueApcThread(a.Handle(0), (PPS_APC_ROUTINE)a.Address(1), a.Address(2), a.Address(3), a.Address(4));
     }},
    {Syscall::QueryInformationProcess,
     "NtQueryInformationProcess",
     {Handle, Ulong, Out, OutUlong},
     false,
     [](CallArguments& a) {
         // The classes are sparse; each answer holds one pointer into the caller's buffer or address space.
         const ULONG informationClass = a.Ulong(1);
         // The offset, within the output buffer, of the one field to rebase: PebBaseAddress for
         // basic information, the UNICODE_STRING's Buffer for the Win32 image name; every other
         // class is refused.
         size_t pointer;
         if (informationClass == ProcessBasicInformation)
             pointer = FIELD_OFFSET(PROCESS_BASIC_INFORMATION, PebBaseAddress);
         else if (informationClass == ProcessImageFileNameWin32)
             pointer = FIELD_OFFSET(UNICODE_STRING, Buffer);
         else
             return STATUS_INVALID_INFO_CLASS;
         NTSTATUS status = NtQueryInformationProcess(a.Handle(0), (PROCESSINFOCLASS)informationClass, a.Buffer(2),
                                                     a.Length(2), a.OutUlong(3));
         // Rebased only on success, when the field holds a pointer the kernel wrote.
         if (NT_SUCCESS(status)) a.RebasePointer(2, pointer);
         return status;
     }},
    {Syscall::CreateUserProcess,
     "NtCreateUserProcess",
     {OutHandle, Ulong, String, String, String},
     false,
     [](CallArguments& a) {
         // Argument 1 is the access asked for; the three strings are the image path, command line
         // and current folder, checked in ProgramStart.
         return CreateUserProcess(a.OutHandle(0), a.Ulong(1), a.String(2), a.String(3), a.String(4));
     }},
    {Syscall::OpenSymbolicLinkObject,
     "NtOpenSymbolicLinkObject",
     {OutHandle, Ulong, Attributes},
     false,
     [](CallArguments& a) { return NtOpenSymbolicLinkObject(a.OutHandle(0), a.Ulong(1), a.Attributes(2)); }},
    {Syscall::QuerySymbolicLinkObject,
     "NtQuerySymbolicLinkObject",
     {Handle, OutString, OutUlong},
     false,
     [](CallArguments& a) { return NtQuerySymbolicLinkObject(a.Handle(0), a.OutString(1), a.OutUlong(2)); }},
    {Syscall::AdjustPrivilegesToken,
     "NtAdjustPrivilegesToken",
     {Handle, Boolean, In, Out, OutUlong},
     false,
     [](CallArguments& a) {
         // The new state must hold the privileges its count says.
         auto* state = static_cast<PTOKEN_PRIVILEGES>(a.Buffer(2));
         // Dividing avoids multiplying the count: with a 4-byte header and 12-byte entries, a
         // 28-byte buffer holds (28 - 4) / 12 = 2 privileges, so a count of 3 is refused; a null
         // state skips the check.
         if (state && (a.Length(2) < FIELD_OFFSET(TOKEN_PRIVILEGES, Privileges) ||
                       (a.Length(2) - FIELD_OFFSET(TOKEN_PRIVILEGES, Privileges)) / sizeof(LUID_AND_ATTRIBUTES) <
                           state->PrivilegeCount))
             return STATUS_INVALID_PARAMETER;
         // Argument 3 is the PreviousState buffer with its length as BufferLength, and argument 4
         // receives ReturnLength.
         return NtAdjustPrivilegesToken(a.Handle(0), a.Boolean(1), state, a.Length(3),
                                        static_cast<PTOKEN_PRIVILEGES>(a.Buffer(3)), a.OutUlong(4));
     }},
    {Syscall::ShutdownSystem,
     "NtShutdownSystem",
     {Ulong},
     false,
     [](CallArguments& a) {
         // ShutdownNoReboot through ShutdownPowerOff; an action outside them gives
         // STATUS_INVALID_PARAMETER, not an information-class status.
         if (!Known(a.Ulong(0), ShutdownNoReboot, ShutdownPowerOff + 1)) return STATUS_INVALID_PARAMETER;
         return NtShutdownSystem((SHUTDOWN_ACTION)a.Ulong(0));
     }},
    {Syscall::UserCreateWindowEx,
     "NtUserCreateWindowEx",
     {Handle, OutHandle},
     false,
     [](CallArguments& a) { return NtUserCreateWindowEx(a.Handle(0), a.OutHandle(1)); }},
    {Syscall::UserDestroyWindow,
     "NtUserDestroyWindow",
     {Handle},
     false,
     [](CallArguments& a) { return NtUserDestroyWindow(a.Handle(0)); }},
    {Syscall::UserPostMessage,
     "NtUserPostMessage",
     {Handle, Ulong, Address, Address},
     false,
     [](CallArguments& a) {
         // The two Address arguments become the ULONG_PTR and LONG_PTR message parameters.
         return NtUserPostMessage(a.Handle(0), a.Ulong(1), (ULONG_PTR)a.Address(2), (LONG_PTR)a.Address(3));
     }},
    {Syscall::UserPostQuitMessage,
     "NtUserPostQuitMessage",
     {Ulong},
     false,
     [](CallArguments& a) { return NtUserPostQuitMessage(a.Ulong(0)); }},
    {Syscall::UserGetMessage,
     "NtUserGetMessage",
     {Out, Handle, Ulong, Ulong},
     true,
     [](CallArguments& a) {
         PUSER_MESSAGE record = MessageRecord(a, 0);
         // Answered before the queue call runs.
         if (!record) return STATUS_ACCESS_VIOLATION;
         return NtUserGetMessage(record, a.Handle(1), a.Ulong(2), a.Ulong(3));
     }},
    {Syscall::UserPeekMessage,
     "NtUserPeekMessage",
     {Out, Handle, Ulong, Ulong, Boolean},
     false,
     [](CallArguments& a) {
         // Same record rule as GetMessage, but this entry is not marked as waiting.
         PUSER_MESSAGE record = MessageRecord(a, 0);
         if (!record) return STATUS_ACCESS_VIOLATION;
         return NtUserPeekMessage(record, a.Handle(1), a.Ulong(2), a.Ulong(3), a.Boolean(4));
     }},
    {Syscall::UserReplyMessage,
     "NtUserReplyMessage",
     {Address},
     false,
     [](CallArguments& a) { return NtUserReplyMessage((LONG_PTR)a.Address(0)); }},
    {Syscall::UserShutdownBlockReasonCreate,
     "NtUserShutdownBlockReasonCreate",
     {Handle, String},
     false,
     [](CallArguments& a) { return NtUserShutdownBlockReasonCreate(a.Handle(0), a.String(1)); }},
    {Syscall::UserShutdownBlockReasonDestroy,
     "NtUserShutdownBlockReasonDestroy",
     {Handle},
     false,
     [](CallArguments& a) { return NtUserShutdownBlockReasonDestroy(a.Handle(0)); }},
};

} // namespace

// Linear search in table order; the first entry with the number wins, and the pointer refers to
// the static table, so it stays valid for the program's life.
const SyscallEntry* FindSyscall(uint32_t number) {
    for (const SyscallEntry& entry : kSyscalls) {
        if ((uint32_t)entry.Number == number) return &entry;
    }
    return nullptr;
}

} // namespace hostserver
