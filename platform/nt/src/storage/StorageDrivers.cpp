// The storage stack's driver objects, their dispatch tables, the numbers of disks and volumes, and the
// critical device database entry through which the PnP manager finds the disk class driver.
#include "Storage.h"

#include "Io.h"
#include "Registry.h"
#include "StorageStack.h"

#include <sim/Storage.h>

namespace ntos {
namespace storage {
namespace {

// The setup class of disk drives.
const char16_t kDiskClassGuidText[] = u"{4D36E967-E325-11CE-BFC1-08002BE10318}";

// Create, cleanup and close on a disk FDO need nothing from below, so they complete at once with
// success and no information.
NTSTATUS DispatchOpenClose(PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_SUCCESS, 0); }

// Only the disk driver's table points here, so the extension is a DiskExtension. The IRP goes on
// to the device the FDO is attached to.
NTSTATUS DispatchPassDown(PDEVICE_OBJECT device, PIRP irp) {
    auto* disk = static_cast<DiskExtension*>(device->DeviceExtension);
    return PassDown(disk->Lower, irp);
}

// This key is where the PnP manager finds the service for the compatible id "GenDisk". The path is
// made under the registry lock, and each sizeof counts the terminating null that REG_SZ data
// carries.
void RecordCriticalDevice() {
    RegistryState& r = *K().Registry;
    std::lock_guard<std::mutex> guard(r.Lock);
    KeyNode* key = EnsureKeyPath(
        r, {u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Control", u"CriticalDeviceDatabase", u"GenDisk"});
    static const char16_t service[] = u"disk";
    SetValue(key, u"Service", REG_SZ, service, sizeof(service));
    SetValue(key, u"ClassGUID", REG_SZ, kDiskClassGuidText, sizeof(kDiskClassGuidText));
}

} // namespace

StorageState& Storage() { return *K().Storage; }

// Scans upward from first. For example, with {0, 1, 3} in use and first 0, it records and returns
// 2.
ULONG TakeNumber(std::set<ULONG>& numbers, ULONG first) {
    ULONG n = first;
    while (numbers.count(n)) n++;
    numbers.insert(n);
    return n;
}

// Giving back a number that is not in use changes nothing.
void GiveNumber(std::set<ULONG>& numbers, ULONG number) { numbers.erase(number); }

NTSTATUS SendControl(PDEVICE_OBJECT device, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                     ULONG outputLength, bool internal, ULONG_PTR* information) {
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp =
        IoBuildDeviceIoControlRequest(code, device, input, inputLength, output, outputLength, internal, &event, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = CallAndWait(device, irp, &event, &iosb);
    // information is written whatever the status, including after a failure.
    if (information) *information = iosb.Information;
    return status;
}

NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
    // Skipping the stack location hands the lower driver this driver's parameters unchanged. No
    // completion routine is set, so the result is the lower driver's.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

} // namespace storage

using namespace storage;

// Must run before Storage() or DiskClassDriver is called, since both dereference the kernel's
// Storage pointer.
void InitStorage(Kernel& k) {
    auto* s = new StorageState;
    k.Storage = s;
    s->DiskDriver = CreateDriverObject(u"disk");
    PDRIVER_OBJECT disk = s->DiskDriver;
    disk->DriverExtension->AddDevice = DiskAddDevice;
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) disk->MajorFunction[major] = DispatchOpenClose;
    disk->MajorFunction[IRP_MJ_READ] = DiskReadWrite;
    disk->MajorFunction[IRP_MJ_WRITE] = DiskReadWrite;
    disk->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DiskDeviceControl;
    disk->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DiskFlushOrShutdown;
    disk->MajorFunction[IRP_MJ_SHUTDOWN] = DiskFlushOrShutdown;
    disk->MajorFunction[IRP_MJ_PNP] = DiskPnp;
    for (UCHAR major : {IRP_MJ_SCSI, IRP_MJ_POWER, IRP_MJ_SYSTEM_CONTROL})
        disk->MajorFunction[major] = DispatchPassDown;

    s->VolumeDriver = CreateDriverObject(u"volmgr");
    // Every major function of a volume goes to the one routine.
    for (auto& entry : s->VolumeDriver->MajorFunction) entry = VolumeDispatch;
    RecordCriticalDevice();
}

void StopStorage(Kernel& k) {
    StorageState* s = k.Storage;
    if (!s) return;
    // Each pointer is nulled once its driver is released, so a second call skips it.
    for (PDRIVER_OBJECT* driver : {&s->DiskDriver, &s->VolumeDriver}) {
        if (!*driver || (*driver)->DeviceObject) continue; // a disk never removed keeps its driver
        RemoveName(*driver);
        Dereference(*driver);
        *driver = nullptr;
    }
}

} // namespace ntos

namespace sim {

// Null once StopStorage has released the disk driver.
PDRIVER_OBJECT DiskClassDriver() { return ntos::K().Storage->DiskDriver; }

} // namespace sim
