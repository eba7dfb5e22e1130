// System calls: the boundary between user-mode callers and the kernel, and the Zw forms kernel code uses.
#include "FileObjectLock.h"
#include "Io.h"
#include "KernelCaller.h"

#include <sim/User.h>
#include <sim/Verifier.h>

#include <thread>

namespace ntos {
PETHREAD CreateThreadObject(PEPROCESS process, bool system);
void SetCurrentThread(PETHREAD thread);
void EndThread(PETHREAD t, NTSTATUS status);
void NotifyProcessCreation(PEPROCESS process, bool create);
void EndCreatedUserThreads(PEPROCESS process);
PIRP BuildControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID in, ULONG inLength, PVOID out, ULONG outLength,
                         BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK iosb, KPROCESSOR_MODE mode);
} // namespace ntos

using namespace ntos;

namespace {

// Shared by NtCreateFile and NtOpenFile. The thread's previous mode tells OpenFileObject and
// CreateHandle whether a user or kernel caller is asking. Opens relative to a root directory are
// refused with STATUS_NOT_IMPLEMENTED.
NTSTATUS CreateFileCommon(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                          PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG CreateDisposition,
                          ULONG CreateOptions) {
    KPROCESSOR_MODE mode = ExGetPreviousMode();
    if (!FileHandle || !ObjectAttributes || !IoStatusBlock || !ObjectAttributes->ObjectName)
        return STATUS_INVALID_PARAMETER;
    if (ObjectAttributes->RootDirectory) return STATUS_NOT_IMPLEMENTED;
    if (CreateDisposition > FILE_MAXIMUM_DISPOSITION) return STATUS_INVALID_PARAMETER;
    std::u16string path = ToU16(ObjectAttributes->ObjectName);
    PFILE_OBJECT file;
    CreateExtras extras;
    // OBJ_FORCE_ACCESS_CHECK is passed on as a flag. extras brings back what the create answered.
    NTSTATUS status = OpenFileObject(path, DesiredAccess, ShareAccess, CreateDisposition, CreateOptions, mode, &file,
                                     (ObjectAttributes->Attributes & OBJ_FORCE_ACCESS_CHECK) != 0, &extras);
    if (!NT_SUCCESS(status)) return status;
    HANDLE handle;
    status = CreateHandle(file, DesiredAccess, ObjectAttributes->Attributes, mode, &handle);
    // The reference OpenFileObject returned is dropped whether or not a handle was made.
    Dereference(file);
    if (!NT_SUCCESS(status)) return status;
    *FileHandle = handle;
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = extras.Information; // FILE_OPENED, FILE_CREATED, ... as the create answered
    return STATUS_SUCCESS;
}

// One device control to the device of a referenced file object, waited for.
NTSTATUS SendControl(PFILE_OBJECT file, PIO_STATUS_BLOCK IoStatusBlock, ULONG IoControlCode, PVOID InputBuffer,
                     ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength, KPROCESSOR_MODE mode) {
    // The request goes to the top device of the file's stack.
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = BuildControlRequest(IoControlCode, device, InputBuffer, InputBufferLength, OutputBuffer,
                                   OutputBufferLength, FALSE, &event, &iosb, mode);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    // Both the IRP and its first stack location name the file, so the driver sees which open sent
    // the control.
    irp->Tail.Overlay.OriginalFileObject = file;
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        // The wait is in the caller's mode. When IoCallDriver does not return pending, its return
        // is already the final status.
        KeWaitForSingleObject(&event, Executive, mode, FALSE, nullptr);
        status = iosb.Status;
    }
    // Success and warning statuses are copied to the caller's block, while an error leaves it
    // untouched.
    if (!NT_ERROR(status)) *IoStatusBlock = iosb;
    return status;
}

// Checks the buffers, references the handle with the access the control code asks for, and sends
// the control while holding the file object's lock.
NTSTATUS DeviceIoControlCommon(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, ULONG IoControlCode,
                               PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                               ULONG OutputBufferLength) {
    KPROCESSOR_MODE mode = ExGetPreviousMode();
    if (!IoStatusBlock) return STATUS_ACCESS_VIOLATION;
    if ((InputBufferLength && !InputBuffer) || (OutputBufferLength && !OutputBuffer)) return STATUS_INVALID_USER_BUFFER;
    ACCESS_MASK needed = 0;
    // Bits 14 and 15 of a control code give its required access. IOCTL_SCSI_PASS_THROUGH, 0x4D004,
    // gives (0x4D004 >> 14) & 3 = 3, so it needs read and write data access. 0x70000 gives 0 and
    // needs neither.
    ULONG access = (IoControlCode >> 14) & 3;
    if (access & FILE_READ_ACCESS) needed |= FILE_READ_DATA;
    if (access & FILE_WRITE_ACCESS) needed |= FILE_WRITE_DATA;
    PVOID object;
    // The handle must name a file object. The reference is held until the control has finished.
    NTSTATUS status = ReferenceByHandle(FileHandle, needed, FileType(), mode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    auto* file = static_cast<PFILE_OBJECT>(object);
    {
        // A synchronous handle's device controls run one at a time with its other calls, as on Windows.
        FileObjectLock lock(file);
        status = SendControl(file, IoStatusBlock, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                             OutputBufferLength, mode);
    }
    Dereference(file);
    return status;
}

} // namespace

extern "C" NTSTATUS NtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                 PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER, ULONG, ULONG ShareAccess,
                                 ULONG CreateDisposition, ULONG CreateOptions, PVOID, ULONG) {
    return CreateFileCommon(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, ShareAccess, CreateDisposition,
                            CreateOptions);
}

extern "C" NTSTATUS NtOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                               PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions) {
    // The disposition is fixed to FILE_OPEN, so only an existing file is opened.
    return CreateFileCommon(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, ShareAccess, FILE_OPEN,
                            OpenOptions);
}

extern "C" NTSTATUS NtDeviceIoControlFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID,
                                          PIO_STATUS_BLOCK IoStatusBlock, ULONG IoControlCode, PVOID InputBuffer,
                                          ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength) {
    return DeviceIoControlCommon(FileHandle, IoStatusBlock, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                                 OutputBufferLength);
}

// The previous mode tells CloseHandle whether a user or kernel caller closes.
extern "C" NTSTATUS NtClose(HANDLE Handle) { return CloseHandle(Handle, ExGetPreviousMode()); }

extern "C" NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                 PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                                 ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                                 ULONG EaLength) {
    // With PreviousMode set to KernelMode, the Nt routine treats its caller as kernel code.
    // AsKernelCaller restores the saved mode when the routine returns.
    return AsKernelCaller([&] {
        return NtCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, AllocationSize, FileAttributes,
                            ShareAccess, CreateDisposition, CreateOptions, EaBuffer, EaLength);
    });
}

extern "C" NTSTATUS ZwDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                          PIO_STATUS_BLOCK IoStatusBlock, ULONG IoControlCode, PVOID InputBuffer,
                                          ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength) {
    return AsKernelCaller([&] {
        return NtDeviceIoControlFile(FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, IoControlCode,
                                     InputBuffer, InputBufferLength, OutputBuffer, OutputBufferLength);
    });
}

extern "C" NTSTATUS ZwClose(HANDLE Handle) {
    return AsKernelCaller([&] { return NtClose(Handle); });
}

namespace sim {

// Delegates with the default user of the given session.
UserProcess::UserProcess(const std::string& imageName, ULONG sessionId)
    : UserProcess(imageName, DefaultUser(sessionId)) {}

// Without a current kernel, nothing is torn down. Otherwise the order is: exit callbacks,
// Terminating set, the process's threads ended, handles closed, then removal from the list and the
// signal.
UserProcess::~UserProcess() {
    Kernel* k = CurrentKernel();
    if (!k) return;
    NotifyProcessCreation(m_Process, false); // exit callbacks, on the ending thread
    m_Process->Terminating = true;
    EndCreatedUserThreads(m_Process); // the threads it started end in their waits
    // Closing the remaining handles runs on a thread of the process, as process rundown does.
    std::thread([this] {
        PETHREAD t = CreateThreadObject(m_Process, false);
        t->Tcb.PreviousMode = KernelMode;
        SetCurrentThread(t);
        // Keys are copied under the shared lock and closed after it is released, so no close runs
        // while the table lock is held.
        std::vector<uint64_t> keys;
        {
            SharedSection guard(m_Process->Handles->Lock);
            for (auto& [key, entry] : m_Process->Handles->Entries) keys.push_back(key);
        }
        for (uint64_t key : keys) CloseHandle((HANDLE)key, UserMode);
        EndThread(t, STATUS_SUCCESS);
    }).join();
    {
        std::lock_guard<std::mutex> guard(k->ProcessLock);
        auto& list = k->Processes;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == m_Process) {
                list.erase(it);
                break;
            }
        }
    }
    {
        std::lock_guard<std::mutex> guard(k->Disp.Lock);
        // Setting the signal state under the dispatcher lock, then calling SignalChanged, wakes
        // anyone waiting on the process object.
        m_Process->Pcb.Header.SignalState = 1;
        SignalChanged(k->Disp);
    }
    Dereference(m_Process); // the process list's reference
    Dereference(m_Process); // the creator's reference
}

// Runs body on a new thread of the process with a user previous mode. Run blocks until that thread
// ends.
void UserProcess::Run(const std::function<void()>& body) {
    std::thread([this, &body] {
        PETHREAD t = CreateThreadObject(m_Process, false);
        t->Tcb.PreviousMode = UserMode;
        SetCurrentThread(t);
        body();
        // A body that leaves the IRQL raised stops the machine with IRQL_NOT_LESS_OR_EQUAL.
        if (t->Tcb.Irql != PASSIVE_LEVEL)
            Stop(IRQL_NOT_LESS_OR_EQUAL, t->Tcb.Irql, "user thread returned above PASSIVE_LEVEL");
        EndThread(t, STATUS_SUCCESS);
    }).join();
}

} // namespace sim
