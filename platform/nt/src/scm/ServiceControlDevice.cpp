// The Service Control Manager's driver "\Driver\ServiceControl" and its device "\Device\ServiceControl":
// each open of the device is one handle of the Service Control Manager's, bound by its first request to
// the manager or to one service with the rights an access check of the caller's token granted. Anyone may
// connect to the manager; creating services and starting or deleting them takes an administrator (the
// descriptors below, as a fresh system has them).
#include "ServiceControl.h"

#include "ControlTable.h"
#include "Io.h"
#include "Security.h"

#include <nt/servicecontrol.h>
#include <sim/Verifier.h>
#include <wdmsec.h>

#include <mutex>

namespace ntos {
namespace scm {
namespace {

// Everyone may open the device: the requests check the rights themselves.
const char16_t kDeviceSddl[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;WD)";
// The manager: administrators and SYSTEM everything; authenticated users connect, enumerate, query the
// lock and read the descriptor.
const char16_t kManagerSddl[] = u"D:(A;;0xF003F;;;SY)(A;;0xF003F;;;BA)(A;;0x20015;;;AU)";
// A service: administrators and SYSTEM everything; authenticated users query its configuration and
// status, its dependents, interrogate it, send it their own controls and read the descriptor.
const char16_t kServiceSddl[] = u"D:(A;;0xF01FF;;;SY)(A;;0xF01FF;;;BA)(A;;0x2018D;;;AU)";

// The generic read, write, execute and all rights of a manager handle, which the access check
// expands. kServiceMapping does the same for services and also expands a creator's request in
// CreateService.
const GENERIC_MAPPING kManagerMapping = {
    STANDARD_RIGHTS_READ | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS,
    STANDARD_RIGHTS_WRITE | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG,
    STANDARD_RIGHTS_EXECUTE | SC_MANAGER_CONNECT | SC_MANAGER_LOCK,
    SC_MANAGER_ALL_ACCESS,
};
const GENERIC_MAPPING kServiceMapping = {
    STANDARD_RIGHTS_READ | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
        SERVICE_ENUMERATE_DEPENDENTS,
    STANDARD_RIGHTS_WRITE | SERVICE_CHANGE_CONFIG,
    STANDARD_RIGHTS_EXECUTE | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL,
    SERVICE_ALL_ACCESS,
};

// The most characters allowed in a service name and in a display name.
constexpr ULONG kMostNameCharacters = 256;
// The Win32 codes the manager answers with.
enum class ScError : ULONG {
    InvalidHandle = 6,
    InvalidName = 123,
    ServiceAlreadyRunning = 1056,
    ServiceDisabled = 1058,
    ServiceDoesNotExist = 1060,
    ServiceDependencyFail = 1068,
    ServiceMarkedForDelete = 1072,
    ServiceExists = 1073,
    DuplicateServiceName = 1078,
    ServiceNeverStarted = 1077,
};

// Wraps a Win32 code, through SERVICE_STATUS_FROM_WIN32, into the NTSTATUS that the requests
// return.
NTSTATUS Fail(ScError error) { return SERVICE_STATUS_FROM_WIN32((ULONG)error); }

// Valid only once InitServiceControl has set K().ServiceControl.
ServiceControlState& State() { return *K().ServiceControl; }

std::mutex& DatabaseLock() { return State().Lock; }

// The rights the caller's token is granted on a manager or service descriptor.
NTSTATUS Check(const char16_t* sddl, ACCESS_MASK desired, const GENERIC_MAPPING& mapping, ACCESS_MASK* granted) {
    // The descriptor is rebuilt from its SDDL on every check and tested against the token that
    // CallerTokenBody returns.
    DescriptorBytes descriptor;
    NTSTATUS status = SddlToDescriptor(sddl, &descriptor);
    if (!NT_SUCCESS(status)) return status;
    return AccessCheck(descriptor, CallerTokenBody(), desired, mapping, granted);
}

// Accepts a name of 1 to 256 characters with no backslash, slash or NUL.
bool IsServiceName(const std::u16string& name) {
    if (name.empty() || name.size() > kMostNameCharacters) return false;
    for (char16_t c : name) {
        if (c == u'\\' || c == u'/' || c == u'\0') return false;
    }
    return true;
}

// An image path of a driver given as a DOS path ("C:\...") is kept as the NT path "\??\C:\...", as the
// system's loader reads it.
std::u16string DriverImagePath(const std::u16string& path) {
    bool dos = path.size() >= 3 && path[1] == u':' && path[2] == u'\\' &&
               ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
    return dos ? u"\\??\\" + path : path;
}

// One control request. Handle is the ScHandle of the file object the request came on. In and Out
// are both the IRP's buffered control buffer, so a handler must read its input before it writes
// output. Information receives the number of bytes written.
struct Request {
    PIRP Irp;
    ScHandle& Handle;
    const void* In;
    ULONG InLength;
    void* Out;
    ULONG OutLength;
    ULONG_PTR* Information;
};

// The manager handle a request names, with the right it needs.
NTSTATUS ReferenceManager(const Request& r, ULONG64 value, ACCESS_MASK needed) {
    PVOID object = nullptr;
    // The handle value travels inside the request's record, so it is resolved in the requestor's
    // mode. It must name a file object of this device whose handle is bound to the manager. Any
    // failure to resolve it answers InvalidHandle rather than the resolving status.
    NTSTATUS status = ObReferenceObjectByHandle((HANDLE)(ULONG_PTR)value, 0, *IoFileObjectType, r.Irp->RequestorMode,
                                                &object, nullptr);
    if (!NT_SUCCESS(status)) return Fail(ScError::InvalidHandle);
    auto* file = static_cast<PFILE_OBJECT>(object);
    auto* handle = file->DeviceObject == State().Device ? static_cast<ScHandle*>(file->FsContext) : nullptr;
    status = !handle || handle->Kind != HandleKind::Manager ? Fail(ScError::InvalidHandle)
             : (handle->Granted & needed) != needed         ? STATUS_ACCESS_DENIED
                                                            : STATUS_SUCCESS;
    // The reference is dropped before returning, whatever the outcome; only the verdict is kept.
    ObfDereferenceObject(object);
    return status;
}

// Binds a fresh handle to a service and counts it in OpenHandles under the upcased name. Callers
// run under the database lock taken in DispatchControl, and DispatchCleanup takes the count back.
void BindService(ScHandle& handle, const std::u16string& keyName, ACCESS_MASK granted) {
    handle.Kind = HandleKind::Service;
    handle.Service = keyName;
    handle.Granted = granted;
    State().OpenHandles[Upcase(keyName)]++;
}

NTSTATUS OpenManager(const Request& r) {
    servicecontrol::RecordReader in(r.In, r.InLength);
    SERVICE_OPEN_RECORD record{};
    if (!in.Fixed(&record) || !in.AtEnd()) return STATUS_INVALID_PARAMETER;
    ACCESS_MASK granted = 0;
    // Connect is requested along with whatever the caller asked for, and the handle keeps every
    // right the check granted.
    NTSTATUS status = Check(kManagerSddl, record.DesiredAccess | SC_MANAGER_CONNECT, kManagerMapping, &granted);
    if (!NT_SUCCESS(status)) return status;
    r.Handle.Kind = HandleKind::Manager;
    r.Handle.Granted = granted;
    return STATUS_SUCCESS;
}

NTSTATUS OpenService(const Request& r) {
    servicecontrol::RecordReader in(r.In, r.InLength);
    SERVICE_OPEN_RECORD record{};
    in.Fixed(&record);
    std::u16string name = in.String();
    if (!in.AtEnd()) return STATUS_INVALID_PARAMETER;
    // The manager handle is checked before the name, so a bad manager handle answers InvalidHandle
    // whatever the name. The service is found without regard to case, and the handle is bound to
    // the key's stored name.
    NTSTATUS status = ReferenceManager(r, record.Manager, SC_MANAGER_CONNECT);
    if (!NT_SUCCESS(status)) return status;
    if (!IsServiceName(name)) return Fail(ScError::InvalidName);
    std::u16string keyName;
    if (!FindService(name, &keyName)) return Fail(ScError::ServiceDoesNotExist);
    ACCESS_MASK granted = 0;
    // The service rights come from the service's own descriptor; the manager handle only needs
    // connect.
    status = Check(kServiceSddl, record.DesiredAccess, kServiceMapping, &granted);
    if (!NT_SUCCESS(status)) return status;
    BindService(r.Handle, keyName, granted);
    return STATUS_SUCCESS;
}

NTSTATUS CreateService(const Request& r) {
    servicecontrol::RecordReader in(r.In, r.InLength);
    SERVICE_CREATE_RECORD record{};
    in.Fixed(&record);
    std::u16string name = in.String();
    ServiceConfig config;
    config.DisplayName = in.String();
    config.ImagePath = in.String();
    config.Group = in.String();
    config.Dependencies = in.String();
    // All five strings must be present, and nothing may follow them.
    if (!in.AtEnd()) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = ReferenceManager(r, record.Manager, SC_MANAGER_CREATE_SERVICE);
    if (!NT_SUCCESS(status)) return status;
    if (!IsServiceName(name) || config.DisplayName.size() > kMostNameCharacters) return Fail(ScError::InvalidName);
    bool driver = record.ServiceType == SERVICE_KERNEL_DRIVER || record.ServiceType == SERVICE_FILE_SYSTEM_DRIVER;
    bool program = record.ServiceType == SERVICE_WIN32_OWN_PROCESS || record.ServiceType == SERVICE_WIN32_SHARE_PROCESS;
    // Boot and system start are for drivers only.
    bool validStart = record.StartType <= SERVICE_DISABLED && (driver || record.StartType >= SERVICE_AUTO_START);
    // Dependencies is a list of terminated names, so a non-empty list must end with a terminator.
    bool validDependencies = config.Dependencies.empty() || config.Dependencies.back() == u'\0';
    // With the Win32 start values, a driver may take boot, system, auto, demand or disabled start,
    // and a program only auto, demand or disabled. Any other service type is refused.
    if ((!driver && !program) || !validStart || record.ErrorControl > SERVICE_ERROR_CRITICAL ||
        config.ImagePath.empty() || !validDependencies)
        return STATUS_INVALID_PARAMETER;
    std::u16string keyName;
    // An existing name, in any case, is refused, with its own answer when the old service awaits
    // deletion.
    if (FindService(name, &keyName)) {
        ServiceConfig existing;
        ReadService(keyName, &existing);
        return Fail(existing.MarkedForDelete ? ScError::ServiceMarkedForDelete : ScError::ServiceExists);
    }
    // An empty display name is checked as the service name itself, against the other services'
    // names and display names.
    if (DisplayNameTaken(config.DisplayName.empty() ? name : config.DisplayName, name))
        return Fail(ScError::DuplicateServiceName);
    config.Type = record.ServiceType;
    config.Start = record.StartType;
    config.ErrorControl = record.ErrorControl;
    // Only driver image paths are rewritten; program services are given LocalSystem.
    if (driver) config.ImagePath = DriverImagePath(config.ImagePath);
    if (program) config.StartName = u"LocalSystem";
    status = WriteService(name, config);
    if (!NT_SUCCESS(status)) {
        // A failed write removes whatever part of the key was written, so no half-made service
        // remains.
        DeleteServiceKey(name);
        return status;
    }
    // The creator holds the rights it asked for on the service it made.
    ACCESS_MASK granted = record.DesiredAccess;
    // No access check is made here: the creator's request, with generic rights expanded and
    // MAXIMUM_ALLOWED removed, is granted whole. The handle binds to the name as given, which is
    // the case the key was just created with.
    RtlMapGenericMask(&granted, const_cast<PGENERIC_MAPPING>(&kServiceMapping));
    BindService(r.Handle, name, granted & ~MAXIMUM_ALLOWED);
    return STATUS_SUCCESS;
}

// The service handle of a request, with the right it needs.
NTSTATUS ServiceHandle(const Request& r, ACCESS_MASK needed) {
    // Requests other than the opens need a handle bound to a service that holds every bit of
    // needed.
    if (r.Handle.Kind != HandleKind::Service) return Fail(ScError::InvalidHandle);
    return (r.Handle.Granted & needed) == needed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

// Heap-allocated by StartService and freed only after the worker has signalled Done. Result is
// written before the signal, so it is read only after the wait.
struct DriverStartWork {
    WORK_QUEUE_ITEM Item;
    KEVENT Done;
    std::u16string Service;
    sim::DriverStart Result;
};

void RunDriverStart(PVOID context) {
    auto* work = static_cast<DriverStartWork*>(context);
    // Runs on a delayed worker thread; the service's dependencies start here too.
    work->Result = StartServiceDriver(work->Service);
    KeSetEvent(&work->Done, IO_NO_INCREMENT, FALSE);
}

NTSTATUS StartService(const Request& r) {
    NTSTATUS status = ServiceHandle(r, SERVICE_START);
    if (!NT_SUCCESS(status)) return status;
    // Start takes no input, and neither does delete.
    if (r.InLength) return STATUS_INVALID_PARAMETER;
    ServiceConfig config;
    if (!NT_SUCCESS(ReadService(r.Handle.Service, &config))) return Fail(ScError::ServiceDoesNotExist);
    if (config.MarkedForDelete) return Fail(ScError::ServiceMarkedForDelete);
    if (config.Start == SERVICE_DISABLED) return Fail(ScError::ServiceDisabled);
    // The machine runs drivers only: a program's service has no process to run in.
    if (config.Type != SERVICE_KERNEL_DRIVER && config.Type != SERVICE_FILE_SYSTEM_DRIVER) return STATUS_NOT_SUPPORTED;
    // Refused when the driver already runs. Otherwise the start runs on a worker while this thread
    // waits, still holding the database lock, so nothing the start calls may take that lock.
    if (DriverRunning(r.Handle.Service)) return Fail(ScError::ServiceAlreadyRunning);
    // Drivers load in the system process, on a worker thread, as the system's loader loads them.
    auto* work = new DriverStartWork;
    work->Service = r.Handle.Service;
    KeInitializeEvent(&work->Done, NotificationEvent, FALSE);
    ExInitializeWorkItem(&work->Item, RunDriverStart, work);
    ExQueueWorkItem(&work->Item, DelayedWorkQueue);
    KeWaitForSingleObject(&work->Done, Executive, KernelMode, FALSE, nullptr);
    sim::DriverStart result = work->Result;
    delete work;
    // A failed dependency answers with the dependency code, whatever the status; otherwise the
    // start's own status is returned.
    if (!result.FailedDependency.empty()) return Fail(ScError::ServiceDependencyFail);
    return result.Status;
}

NTSTATUS DeleteService(const Request& r) {
    NTSTATUS status = ServiceHandle(r, DELETE);
    if (!NT_SUCCESS(status)) return status;
    if (r.InLength) return STATUS_INVALID_PARAMETER;
    ServiceConfig config;
    if (!NT_SUCCESS(ReadService(r.Handle.Service, &config))) return Fail(ScError::ServiceDoesNotExist);
    // Deleting only marks the service, so a second delete answers ServiceMarkedForDelete.
    if (config.MarkedForDelete) return Fail(ScError::ServiceMarkedForDelete);
    // The key goes when the last handle closes and no driver runs for it, else at the next boot.
    return MarkServiceForDelete(r.Handle.Service);
}

NTSTATUS QueryConfig(const Request& r) {
    NTSTATUS status = ServiceHandle(r, SERVICE_QUERY_CONFIG);
    if (!NT_SUCCESS(status)) return status;
    ServiceConfig config;
    if (!NT_SUCCESS(ReadService(r.Handle.Service, &config))) return Fail(ScError::ServiceDoesNotExist);
    // A fixed record followed by the five strings in this order, written whole or not at all. An
    // output buffer that is too small returns STATUS_BUFFER_TOO_SMALL with nothing written.
    SERVICE_CONFIG_RECORD fixed{config.Type, config.Start, config.ErrorControl, config.Tag};
    servicecontrol::RecordWriter out(fixed);
    out.String(config.ImagePath)
        .String(config.Group)
        .String(config.Dependencies)
        .String(config.StartName)
        .String(config.DisplayName);
    if (out.Bytes().size() > r.OutLength) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(r.Out, out.Bytes().data(), out.Bytes().size());
    *r.Information = out.Bytes().size();
    return STATUS_SUCCESS;
}

NTSTATUS QueryStatus(const Request& r) {
    NTSTATUS status = ServiceHandle(r, SERVICE_QUERY_STATUS);
    if (!NT_SUCCESS(status)) return status;
    ServiceConfig config;
    if (!NT_SUCCESS(ReadService(r.Handle.Service, &config))) return Fail(ScError::ServiceDoesNotExist);
    if (r.OutLength < sizeof(SERVICE_STATUS_RECORD)) return STATUS_BUFFER_TOO_SMALL;
    // Only running or stopped is reported. A stopped service always carries ServiceNeverStarted as
    // its exit code, since no earlier run is recorded.
    bool running = DriverRunning(r.Handle.Service);
    SERVICE_STATUS_RECORD record{};
    record.ServiceType = config.Type;
    record.CurrentState = running ? SERVICE_RUNNING : SERVICE_STOPPED;
    record.Win32ExitCode = running ? 0 : (ULONG)ScError::ServiceNeverStarted;
    std::memcpy(r.Out, &record, sizeof(record));
    *r.Information = sizeof(record);
    return STATUS_SUCCESS;
}

struct RequestEntry {
    ULONG Code;
    // The opens and the create need an unbound handle and bind it; every other request needs a
    // bound one.
    bool Binds; // the handle must not be bound yet
    NTSTATUS (*Handler)(const Request&);
};
const RequestEntry kRequests[] = {
    {IOCTL_SERVICE_OPEN_MANAGER, true, OpenManager},     {IOCTL_SERVICE_OPEN_SERVICE, true, OpenService},
    {IOCTL_SERVICE_CREATE_SERVICE, true, CreateService}, {IOCTL_SERVICE_START, false, StartService},
    {IOCTL_SERVICE_DELETE, false, DeleteService},        {IOCTL_SERVICE_QUERY_CONFIG, false, QueryConfig},
    {IOCTL_SERVICE_QUERY_STATUS, false, QueryStatus},
};

NTSTATUS DispatchCreate(PDEVICE_OBJECT, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    // Only the device itself opens, so any name after it is not found. Each open gets its own
    // unbound ScHandle, freed in DispatchClose.
    if (file->FileName.Length) return CompleteIrp(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    file->FsContext = new ScHandle;
    return CompleteIrp(irp, STATUS_SUCCESS, FILE_OPENED);
}

// The handle's close: a service marked for deletion goes with its last handle unless its driver runs.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp) {
    // Runs once per handle, under the database lock, and drops the handle's count. If a marked
    // service's driver still runs at the last close, the mark stays until the next boot.
    auto* handle = static_cast<ScHandle*>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext);
    if (handle && handle->Kind == HandleKind::Service) {
        std::lock_guard<std::mutex> guard(DatabaseLock());
        auto& open = State().OpenHandles;
        auto it = open.find(Upcase(handle->Service));
        if (it != open.end() && --it->second == 0) {
            open.erase(it);
            ServiceConfig config;
            if (NT_SUCCESS(ReadService(handle->Service, &config)) && config.MarkedForDelete &&
                !DriverRunning(handle->Service))
                DeleteServiceKey(handle->Service);
        }
        // Unbinding keeps a second cleanup of the same handle from dropping the count again.
        handle->Kind = HandleKind::Unbound;
    }
    return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    // Frees the handle's state, which cleanup has already unbound.
    delete static_cast<ScHandle*>(file->FsContext);
    file->FsContext = nullptr;
    return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT, PIRP irp) {
    auto* handle = static_cast<ScHandle*>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext);
    return DispatchControlTable(
        irp, kRequests, [&](const RequestEntry& entry, const BufferedControl& control, ULONG_PTR* information) {
            // A handle with no state, or with the wrong binding for the request, answers
            // InvalidHandle before the lock is taken. Every handler then runs under the database
            // lock, so requests and cleanups never overlap.
            if (!handle || entry.Binds != (handle->Kind == HandleKind::Unbound)) return Fail(ScError::InvalidHandle);
            Request request{
                irp, *handle, control.Buffer, control.InputLength, control.Buffer, control.OutputLength, information};
            std::lock_guard<std::mutex> guard(DatabaseLock());
            return entry.Handler(request);
        });
}

} // namespace
} // namespace scm

void InitServiceControl(Kernel& k) {
    using namespace scm;
    // The state is published in the kernel before the device exists, so State() works from the
    // first request on.
    auto* s = new ServiceControlState;
    k.ServiceControl = s;
    s->Driver = CreateDriverObject(u"ServiceControl");
    s->Driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    s->Driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    s->Driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    s->Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    UNICODE_STRING name = RTL_CONSTANT_STRING(SERVICE_CONTROL_DEVICE_NAME);
    UNICODE_STRING sddl = RTL_CONSTANT_STRING(kDeviceSddl);
    // The device takes kDeviceSddl, and the machine stops if the device cannot be made.
    if (!NT_SUCCESS(
            IoCreateDeviceSecure(s->Driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &sddl, nullptr, &s->Device)))
        sim::Stop(0xDEAD, 0, "the Service Control Manager's device cannot be made");
    // Clearing the initializing flag lets the device be opened.
    s->Device->Flags &= ~DO_DEVICE_INITIALIZING;
}

void StopServiceControl(Kernel& k) {
    scm::ServiceControlState* s = k.ServiceControl;
    // A second call, or one before init, returns at once, because the pointers are cleared as each
    // part goes.
    if (!s || !s->Device) return;
    // The device goes first, then the driver's name, then its reference.
    IoDeleteDevice(s->Device);
    s->Device = nullptr;
    RemoveName(s->Driver);
    Dereference(s->Driver);
    s->Driver = nullptr;
}

} // namespace ntos
