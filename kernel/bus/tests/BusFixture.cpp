// The test machine and its requests.
#include "BusFixture.h"

#include <cstring>

namespace bustest {

namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion, so the sender still owns the IRP and
// can read its status before freeing it.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

PDEVICE_OBJECT Named(const std::u16string& name) {
    // Lengths are in bytes, two per UTF-16 unit, and no terminator is counted.
    UNICODE_STRING text{(USHORT)(name.size() * 2), (USHORT)(name.size() * 2), const_cast<PWSTR>(name.data())};
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&text, FILE_READ_ATTRIBUTES, &file, &device))) return nullptr;
    ObDereferenceObject(file);
    return device;
}

Reply Control(PDEVICE_OBJECT device, ULONG code, const Bytes& input, ULONG outputLength, bool internal) {
    // One buffer serves input and output, so it is sized for the larger. With both lengths 0
    // SystemBuffer is null, which lets tests reach the control device's null-buffer checks.
    Bytes buffer(std::max<size_t>(input.size(), outputLength));
    std::copy(input.begin(), input.end(), buffer.begin());
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    irp->AssociatedIrp.SystemBuffer = buffer.empty() ? nullptr : buffer.data();
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = (ULONG)input.size();
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The event is set however the IRP completes: success, error or cancel.
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    Reply r{irp->IoStatus.Status, irp->IoStatus.Information, {}};
    IoFreeIrp(irp);
    // Resized after the call so Data holds exactly the output length whatever the status; input
    // bytes past it are cut, and output bytes the driver left untouched still hold input.
    buffer.resize(outputLength);
    r.Data = buffer;
    return r;
}

DISKBUS_CREATE_DISK_INPUT DiskInput(ULONGLONG context, ULONGLONG size, ULONG flags, USHORT sectorSize) {
    DISKBUS_CREATE_DISK_INPUT in{};
    in.DiskFlags = flags;
    in.EngineContext = context;
    in.DiskSize = size;
    in.SectorSize = sectorSize;
    // For the 16 MiB test disks the transfer limit equals the disk size; above 128 MiB it is
    // capped.
    in.MaxTransferLength = (ULONG)std::min<ULONGLONG>(size, 128u << 20);
    // Cylinders follow from the size: 16 MiB / 512 / 63 / 255 = 2 after integer division.
    in.Geometry = {(LONGLONG)(size / sectorSize / 63 / 255), 12, 255, 63, sectorSize};
    return in;
}

ScsiReply SendSrb(PDEVICE_OBJECT child, UCHAR function, const Bytes& cdb, Bytes* data, ULONG dataOffset, bool noMdl) {
    ScsiReply reply{};
    SCSI_REQUEST_BLOCK& srb = reply.Srb;
    srb.Length = sizeof(srb);
    srb.Function = function;
    srb.CdbLength = (UCHAR)cdb.size();
    std::memcpy(srb.Cdb, cdb.data(), std::min<size_t>(cdb.size(), 16));
    srb.SenseInfoBuffer = reply.Sense;
    srb.SenseInfoBufferLength = sizeof(reply.Sense);
    PMDL mdl = nullptr;
    if (data && !data->empty()) {
        // The transfer covers the bytes after dataOffset while the MDL spans the whole buffer, so
        // DataBuffer lies dataOffset bytes into the MDL's range.
        srb.DataTransferLength = (ULONG)data->size() - dataOffset;
        if (!noMdl) {
            mdl = IoAllocateMdl(data->data(), (ULONG)data->size(), FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(mdl);
        }
        srb.DataBuffer = data->data() + dataOffset;
    }
    PIRP irp = IoAllocateIrp(child->StackSize, FALSE);
    irp->MdlAddress = mdl;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = &srb;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(child, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    reply.Status = irp->IoStatus.Status;
    // The MDL is detached before IoFreeIrp and freed separately afterwards.
    irp->MdlAddress = nullptr;
    IoFreeIrp(irp);
    if (mdl) IoFreeMdl(mdl);
    return reply;
}

void BusTest::SetUp() {
    // The engine is reset before the machine is made and again after it is gone, so no disks or
    // notices carry over between tests.
    Engine().Reset();
    machine = std::make_unique<sim::Machine>();
}

void BusTest::TearDown() {
    ShutDown();
    machine.reset();
    Engine().Reset();
}

void BusTest::ShutDown() {
    // Runs only once; TearDown calls it again after tests that already shut down.
    if (down) return;
    down = true;
    if (control) ObDereferenceObject(control);
    control = nullptr;
    machine->Shutdown();
}

void BusTest::StartBus(bool rootDevice) {
    // The driver loads under the service MEMDPort, and the engine is registered before any root
    // device exists; with rootDevice false the test has only the control device.
    ASSERT_EQ(machine->LoadDriver(MEMDBUS_DRIVER, u"MEMDPort"), STATUS_SUCCESS);
    control = Named(DISKBUS_CONTROL_DEVICE_NAME);
    ASSERT_NE(control, nullptr);
    ASSERT_EQ(Internal(IOCTL_DISKBUS_REGISTER_ENGINE, BytesOf(EngineCallbacks()), 0).Status, STATUS_SUCCESS);
    if (!rootDevice) return;
    busPath = sim::CreateRootDevice(u"MEMD", {u"Root\\MEMD"}, u"MEMDPort");
    // Waits for PnP so the bus device exists before it is looked up.
    sim::WaitForPlugPlay();
    busPdo = sim::RootDevice(busPath);
    ASSERT_NE(busPdo, nullptr);
}

Reply BusTest::Internal(ULONG code, const Bytes& input, ULONG outputLength) {
    return Control(control, code, input, outputLength, true);
}

NTSTATUS BusTest::CreateDisk(const DISKBUS_CREATE_DISK_INPUT& input, PDEVICE_OBJECT* child) {
    Reply r = Internal(IOCTL_DISKBUS_CREATE_DISK, BytesOf(input), sizeof(PDEVICE_OBJECT));
    *child = nullptr;
    // Copies the pointer only when the handler reported its size; otherwise *child stays null.
    if (r.Information == sizeof(PDEVICE_OBJECT)) std::memcpy(child, r.Data.data(), sizeof(*child));
    // Lets enumeration and start of the new child finish before the test looks at it.
    sim::WaitForPlugPlay();
    return r.Status;
}

NTSTATUS BusTest::RemoveDisk(ULONGLONG context) {
    DISKBUS_REMOVE_DISK_INPUT in{0, context};
    NTSTATUS status = Internal(IOCTL_DISKBUS_REMOVE_DISK, BytesOf(in), 0).Status;
    if (NT_SUCCESS(status)) {
        // The test engine's disk is marked Gone only when the bus accepted the removal.
        if (TestDisk* disk = Engine().Disk(context)) disk->Gone = true;
    }
    return status;
}

} // namespace bustest
