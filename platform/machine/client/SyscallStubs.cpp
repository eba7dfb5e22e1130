// The NT system calls of a program of the machine, each marshalled as its entry in the machine's table
// reads it. Arguments the in-process calls ignore (events, completion routines, keys, EA buffers) are not
// sent.
#include "SyscallRequest.h"

#include <nt/apc.h>
#include <nt/cm.h>
#include <nt/processcreate.h>
#include <nt/shutdown.h>
#include <nt/syscall.h>
#include <nt/sysinfo.h>
#include <nt/token.h>
#include <nt/user.h>

using hostclient::SyscallRequest;
using hostwire::Syscall;

// Only the handle goes out; the status returned is whatever Send gets back, including
// STATUS_PORT_DISCONNECTED when the machine cannot be reached.
extern "C" NTSTATUS NtClose(HANDLE Handle) { return SyscallRequest(Syscall::Close).Handle(Handle).Send(); }

// The allocation size and file attributes are unnamed here and never sent, so the machine always
// creates the file without them, along with the EA buffer and its length.
extern "C" NTSTATUS NtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                 PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER, ULONG, ULONG ShareAccess,
                                 ULONG CreateDisposition, ULONG CreateOptions, PVOID, ULONG) {
    // The chain's order is the wire order the machine's table expects. Several arguments are plain
    // ULONGs, so swapping two Ulong calls would still compile but send each value in the other's
    // slot. The output handle comes first because the table lists it first.
    return SyscallRequest(Syscall::CreateFile)
        .OutHandle(FileHandle)
        .Ulong(DesiredAccess)
        .Attributes(ObjectAttributes)
        .Iosb(IoStatusBlock)
        .Ulong(ShareAccess)
        .Ulong(CreateDisposition)
        .Ulong(CreateOptions)
        .Send();
}

// This has the same layout as CreateFile, less the disposition. OpenOptions takes the slot where
// CreateFile sends CreateOptions.
extern "C" NTSTATUS NtOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                               PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions) {
    return SyscallRequest(Syscall::OpenFile)
        .OutHandle(FileHandle)
        .Ulong(DesiredAccess)
        .Attributes(ObjectAttributes)
        .Iosb(IoStatusBlock)
        .Ulong(ShareAccess)
        .Ulong(OpenOptions)
        .Send();
}

// The event, APC routine and APC context are dropped. In copies InputBufferLength bytes of the
// caller's input into the request. Out only records the output buffer and its length, so Send can
// write the reply's data back there.
extern "C" NTSTATUS NtDeviceIoControlFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID,
                                          PIO_STATUS_BLOCK IoStatusBlock, ULONG IoControlCode, PVOID InputBuffer,
                                          ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength) {
    return SyscallRequest(Syscall::DeviceIoControlFile)
        .Handle(FileHandle)
        .Iosb(IoStatusBlock)
        .Ulong(IoControlCode)
        .In(InputBuffer, InputBufferLength)
        .Out(OutputBuffer, OutputBufferLength)
        .Send();
}

// This has the same argument layout as DeviceIoControlFile; only the table entry differs.
extern "C" NTSTATUS NtFsControlFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock,
                                    ULONG FsControlCode, PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                    ULONG OutputBufferLength) {
    return SyscallRequest(Syscall::FsControlFile)
        .Handle(FileHandle)
        .Iosb(IoStatusBlock)
        .Ulong(FsControlCode)
        .In(InputBuffer, InputBufferLength)
        .Out(OutputBuffer, OutputBufferLength)
        .Send();
}

// The trailing key is dropped. The byte offset goes by pointer through Quad, and the buffer is
// registered as a result so the bytes read are written back into it.
extern "C" NTSTATUS NtReadFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock,
                               PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG) {
    return SyscallRequest(Syscall::ReadFile)
        .Handle(FileHandle)
        .Iosb(IoStatusBlock)
        .Out(Buffer, Length)
        .Quad(ByteOffset)
        .Send();
}

// Unlike ReadFile, the buffer goes as In: its Length bytes are copied into the request, and only
// the I/O status block comes back.
extern "C" NTSTATUS NtWriteFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock,
                                PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG) {
    return SyscallRequest(Syscall::WriteFile)
        .Handle(FileHandle)
        .Iosb(IoStatusBlock)
        .In(Buffer, Length)
        .Quad(ByteOffset)
        .Send();
}

// The information class follows the buffer, as in the NT parameter order.
extern "C" NTSTATUS NtQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                           ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
    return SyscallRequest(Syscall::QueryInformationFile)
        .Handle(FileHandle)
        .Iosb(IoStatusBlock)
        .Out(FileInformation, Length)
        .Ulong(FileInformationClass)
        .Send();
}

// The information is sent, not returned; the I/O status block is the only result.
extern "C" NTSTATUS NtSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                         ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
    return SyscallRequest(Syscall::SetInformationFile)
        .Handle(FileHandle)
        .Iosb(IoStatusBlock)
        .In(FileInformation, Length)
        .Ulong(FileInformationClass)
        .Send();
}

// This mirrors QueryInformationFile, with the volume information class in the class slot.
extern "C" NTSTATUS NtQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FsInformation,
                                                 ULONG Length, FS_INFORMATION_CLASS FsInformationClass) {
    return SyscallRequest(Syscall::QueryVolumeInformationFile)
        .Handle(FileHandle)
        .Iosb(IoStatusBlock)
        .Out(FsInformation, Length)
        .Ulong(FsInformationClass)
        .Send();
}

// FileName is sent as a string, and the two BOOLEANs keep their separate places around it. The
// event and APC arguments are dropped.
extern "C" NTSTATUS NtQueryDirectoryFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID,
                                         PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                                         FILE_INFORMATION_CLASS FileInformationClass, BOOLEAN ReturnSingleEntry,
                                         PUNICODE_STRING FileName, BOOLEAN RestartScan) {
    return SyscallRequest(Syscall::QueryDirectoryFile)
        .Handle(FileHandle)
        .Iosb(IoStatusBlock)
        .Out(FileInformation, Length)
        .Ulong(FileInformationClass)
        .Boolean(ReturnSingleEntry)
        .String(FileName)
        .Boolean(RestartScan)
        .Send();
}

// The I/O status block is this call's only result.
extern "C" NTSTATUS NtFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock) {
    return SyscallRequest(Syscall::FlushBuffersFile).Handle(FileHandle).Iosb(IoStatusBlock).Send();
}

// Only the output handle comes back; the attributes carry the link's name.
extern "C" NTSTATUS NtOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                             POBJECT_ATTRIBUTES ObjectAttributes) {
    return SyscallRequest(Syscall::OpenSymbolicLinkObject)
        .OutHandle(LinkHandle)
        .Ulong(DesiredAccess)
        .Attributes(ObjectAttributes)
        .Send();
}

// The link target is written back into the caller's UNICODE_STRING. The returned length is a
// separate ULONG result.
extern "C" NTSTATUS NtQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget, PULONG ReturnedLength) {
    return SyscallRequest(Syscall::QuerySymbolicLinkObject)
        .Handle(LinkHandle)
        .OutString(LinkTarget)
        .OutUlong(ReturnedLength)
        .Send();
}

// Here the output handle is sent last, matching the table rather than a fixed outputs-first rule.
extern "C" NTSTATUS NtOpenProcessTokenEx(HANDLE ProcessHandle, ACCESS_MASK DesiredAccess, ULONG HandleAttributes,
                                         PHANDLE TokenHandle) {
    return SyscallRequest(Syscall::OpenProcessTokenEx)
        .Handle(ProcessHandle)
        .Ulong(DesiredAccess)
        .Ulong(HandleAttributes)
        .OutHandle(TokenHandle)
        .Send();
}

// OpenAsSelf sits between the access and the handle attributes. Moving it would shift every later
// slot.
extern "C" NTSTATUS NtOpenThreadTokenEx(HANDLE ThreadHandle, ACCESS_MASK DesiredAccess, BOOLEAN OpenAsSelf,
                                        ULONG HandleAttributes, PHANDLE TokenHandle) {
    return SyscallRequest(Syscall::OpenThreadTokenEx)
        .Handle(ThreadHandle)
        .Ulong(DesiredAccess)
        .Boolean(OpenAsSelf)
        .Ulong(HandleAttributes)
        .OutHandle(TokenHandle)
        .Send();
}

// The class precedes the buffer here, unlike the file queries.
extern "C" NTSTATUS NtQueryInformationToken(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                            PVOID TokenInformation, ULONG TokenInformationLength, PULONG ReturnLength) {
    return SyscallRequest(Syscall::QueryInformationToken)
        .Handle(TokenHandle)
        .Ulong(TokenInformationClass)
        .Out(TokenInformation, TokenInformationLength)
        .OutUlong(ReturnLength)
        .Send();
}

// The new state has no length parameter of its own, so its size is worked out from the structure
// before anything is sent.
extern "C" NTSTATUS NtAdjustPrivilegesToken(HANDLE TokenHandle, BOOLEAN DisableAllPrivileges,
                                            PTOKEN_PRIVILEGES NewState, ULONG BufferLength,
                                            PTOKEN_PRIVILEGES PreviousState, PULONG ReturnLength) {
    // The new state goes as far as its count of privileges reaches.
    uint64_t stateLength = 0;
    // The size is computed in 64 bits from the caller's count. Two privileges give 4 + 2 * 12 = 28
    // bytes. A null NewState leaves the length at 0, so In gets a null buffer and a zero length.
    if (NewState)
        stateLength = FIELD_OFFSET(TOKEN_PRIVILEGES, Privileges) +
                      (uint64_t)NewState->PrivilegeCount * sizeof(LUID_AND_ATTRIBUTES);
    // A huge count overflows 32 bits. A count of 0x20000000 gives 4 + 12 * 536870912 = 6442450948,
    // so it is refused here rather than truncated by the ULONG cast below.
    if (stateLength > 0xFFFFFFFFu) return STATUS_INVALID_PARAMETER;
    // The previous state is an output sized by the caller's BufferLength, independent of the new
    // state's size.
    return SyscallRequest(Syscall::AdjustPrivilegesToken)
        .Handle(TokenHandle)
        .Boolean(DisableAllPrivileges)
        .In(NewState, (ULONG)stateLength)
        .Out(PreviousState, BufferLength)
        .OutUlong(ReturnLength)
        .Send();
}

// The action enum travels as a plain ULONG.
extern "C" NTSTATUS NtShutdownSystem(SHUTDOWN_ACTION Action) {
    return SyscallRequest(Syscall::ShutdownSystem).Ulong((ULONG)Action).Send();
}

// The timeout goes by pointer through Quad. SyscallRequest runs on this thread any user APCs the
// machine delivers with the answer.
extern "C" NTSTATUS NtWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    return SyscallRequest(Syscall::WaitForSingleObject).Handle(Handle).Boolean(Alertable).Quad(Timeout).Send();
}

// The interval travels the same way as a wait's timeout.
extern "C" NTSTATUS NtDelayExecution(BOOLEAN Alertable, PLARGE_INTEGER DelayInterval) {
    return SyscallRequest(Syscall::DelayExecution).Boolean(Alertable).Quad(DelayInterval).Send();
}

// No arguments are sent. Any APCs delivered with the answer are run on this thread by the request.
extern "C" NTSTATUS NtTestAlert() { return SyscallRequest(Syscall::TestAlert).Send(); }

// The class leads, then the caller's buffer as an output and the returned length as a second
// output.
extern "C" NTSTATUS NtQuerySystemInformation(SYSTEM_INFORMATION_CLASS SystemInformationClass, PVOID SystemInformation,
                                             ULONG SystemInformationLength, PULONG ReturnLength) {
    return SyscallRequest(Syscall::QuerySystemInformation)
        .Ulong(SystemInformationClass)
        .Out(SystemInformation, SystemInformationLength)
        .OutUlong(ReturnLength)
        .Send();
}

// The title index and class string are sent. The disposition comes back as a ULONG result next to
// the output key handle.
extern "C" NTSTATUS NtCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    return SyscallRequest(Syscall::CreateKey)
        .OutHandle(KeyHandle)
        .Ulong(DesiredAccess)
        .Attributes(ObjectAttributes)
        .Ulong(TitleIndex)
        .String(Class)
        .Ulong(CreateOptions)
        .OutUlong(Disposition)
        .Send();
}

// Only the key handle comes back.
extern "C" NTSTATUS NtOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    return SyscallRequest(Syscall::OpenKey)
        .OutHandle(KeyHandle)
        .Ulong(DesiredAccess)
        .Attributes(ObjectAttributes)
        .Send();
}

extern "C" NTSTATUS NtDeleteKey(HANDLE KeyHandle) {
    return SyscallRequest(Syscall::DeleteKey).Handle(KeyHandle).Send();
}

// The value's data is copied into the request for DataSize bytes. Its type and title index go as
// ULONGs ahead of it.
extern "C" NTSTATUS NtSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                                  ULONG DataSize) {
    return SyscallRequest(Syscall::SetValueKey)
        .Handle(KeyHandle)
        .String(ValueName)
        .Ulong(TitleIndex)
        .Ulong(Type)
        .In(Data, DataSize)
        .Send();
}

// The value name is sent as a string, and the information is written back into the caller's buffer
// up to Length.
extern "C" NTSTATUS NtQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                    KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                    ULONG Length, PULONG ResultLength) {
    return SyscallRequest(Syscall::QueryValueKey)
        .Handle(KeyHandle)
        .String(ValueName)
        .Ulong(KeyValueInformationClass)
        .Out(KeyValueInformation, Length)
        .OutUlong(ResultLength)
        .Send();
}

extern "C" NTSTATUS NtDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    return SyscallRequest(Syscall::DeleteValueKey).Handle(KeyHandle).String(ValueName).Send();
}

// The index picks the subkey. The class, buffer and result length follow in the same order as
// QueryValueKey's tail.
extern "C" NTSTATUS NtEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                   PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    return SyscallRequest(Syscall::EnumerateKey)
        .Handle(KeyHandle)
        .Ulong(Index)
        .Ulong(KeyInformationClass)
        .Out(KeyInformation, Length)
        .OutUlong(ResultLength)
        .Send();
}

// This has the same shape as EnumerateKey, with a key value information class instead.
extern "C" NTSTATUS NtEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                        ULONG Length, PULONG ResultLength) {
    return SyscallRequest(Syscall::EnumerateValueKey)
        .Handle(KeyHandle)
        .Ulong(Index)
        .Ulong(KeyValueInformationClass)
        .Out(KeyValueInformation, Length)
        .OutUlong(ResultLength)
        .Send();
}

// This is EnumerateKey without the index.
extern "C" NTSTATUS NtQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                               ULONG Length, PULONG ResultLength) {
    return SyscallRequest(Syscall::QueryKey)
        .Handle(KeyHandle)
        .Ulong(KeyInformationClass)
        .Out(KeyInformation, Length)
        .OutUlong(ResultLength)
        .Send();
}

extern "C" NTSTATUS NtFlushKey(HANDLE KeyHandle) { return SyscallRequest(Syscall::FlushKey).Handle(KeyHandle).Send(); }

// Only a parent handle goes out, and only the new window's handle comes back.
extern "C" NTSTATUS NtUserCreateWindowEx(HANDLE Parent, PHANDLE Window) {
    return SyscallRequest(Syscall::UserCreateWindowEx).Handle(Parent).OutHandle(Window).Send();
}

extern "C" NTSTATUS NtUserDestroyWindow(HANDLE Window) {
    return SyscallRequest(Syscall::UserDestroyWindow).Handle(Window).Send();
}

// WParam and LParam go as Address so each keeps its full pointer width. The signed LParam keeps
// its bits through the cast.
extern "C" NTSTATUS NtUserPostMessage(HANDLE Window, ULONG Message, ULONG_PTR WParam, LONG_PTR LParam) {
    return SyscallRequest(Syscall::UserPostMessage)
        .Handle(Window)
        .Ulong(Message)
        .Address((const void*)WParam)
        .Address((const void*)LParam)
        .Send();
}

extern "C" NTSTATUS NtUserPostQuitMessage(ULONG ExitCode) {
    return SyscallRequest(Syscall::UserPostQuitMessage).Ulong(ExitCode).Send();
}

// A null Message registers a zero-length result, so nothing is written back for it. Otherwise
// exactly one USER_MESSAGE is copied into the caller's structure.
extern "C" NTSTATUS NtUserGetMessage(PUSER_MESSAGE Message, HANDLE Window, ULONG FilterMin, ULONG FilterMax) {
    return SyscallRequest(Syscall::UserGetMessage)
        .Out(Message, Message ? sizeof(USER_MESSAGE) : 0)
        .Handle(Window)
        .Ulong(FilterMin)
        .Ulong(FilterMax)
        .Send();
}

// This is GetMessage's layout with Remove added last.
extern "C" NTSTATUS NtUserPeekMessage(PUSER_MESSAGE Message, HANDLE Window, ULONG FilterMin, ULONG FilterMax,
                                      BOOLEAN Remove) {
    return SyscallRequest(Syscall::UserPeekMessage)
        .Out(Message, Message ? sizeof(USER_MESSAGE) : 0)
        .Handle(Window)
        .Ulong(FilterMin)
        .Ulong(FilterMax)
        .Boolean(Remove)
        .Send();
}

// The pointer-sized result goes as Address, the same way as a posted message's parameters.
extern "C" NTSTATUS NtUserReplyMessage(LONG_PTR Result) {
    return SyscallRequest(Syscall::UserReplyMessage).Address((const void*)Result).Send();
}

extern "C" NTSTATUS NtUserShutdownBlockReasonCreate(HANDLE Window, PUNICODE_STRING Reason) {
    return SyscallRequest(Syscall::UserShutdownBlockReasonCreate).Handle(Window).String(Reason).Send();
}

extern "C" NTSTATUS NtUserShutdownBlockReasonDestroy(HANDLE Window) {
    return SyscallRequest(Syscall::UserShutdownBlockReasonDestroy).Handle(Window).Send();
}

// Three strings and the access are sent. The process handle is the only result returned.
extern "C" NTSTATUS NtCreateUserProcess(PHANDLE ProcessHandle, ACCESS_MASK ProcessDesiredAccess,
                                        PUNICODE_STRING ImagePath, PUNICODE_STRING CommandLine,
                                        PUNICODE_STRING CurrentDirectory) {
    return SyscallRequest(Syscall::CreateUserProcess)
        .OutHandle(ProcessHandle)
        .Ulong(ProcessDesiredAccess)
        .String(ImagePath)
        .String(CommandLine)
        .String(CurrentDirectory)
        .Send();
}
