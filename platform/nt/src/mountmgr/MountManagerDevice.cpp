// The mount manager's driver object "\Driver\MountMgr", its device "\Device\MountPointManager" (also
// "\\.\MountPointManager" to programs) and the dispatch of its requests.
#include "MountManager.h"

#include "ControlTable.h"
#include "Io.h"
#include "MountManagerRequests.h"
#include "MountPointTable.h"
#include "MountedDevicesDatabase.h"

#include <sim/Verifier.h>
#include <wdmsec.h>

namespace ntos {
namespace mountmgr {
namespace {

// Everyone of Users may open it for reading (QUERY_POINTS; a volume's arrival), only SYSTEM and
// administrators for writing, which the requests that change points need.
const char16_t kDeviceSddl[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;BU)";
// MountManagerDevice.cpp makes the user-visible link from this one constant in InitMountManager
// and deletes it from the same constant in StopMountManager, so the two always name the same link.
const char16_t kUserLinkName[] = u"\\DosDevices\\MountPointManager";

// Each row pairs a device control code with the handler that serves it. The lambda in
// DispatchControl is how a row's handler gets the request and the pointer to its reply byte count.
struct RequestEntry {
    ULONG Code;
    NTSTATUS (*Handler)(const ControlRequest&, ULONG_PTR*);
};

// This table lists five codes. To add a request, add a row here and declare its handler in
// MountManagerRequests.h beside the others.
const RequestEntry kRequests[] = {
    {IOCTL_MOUNTMGR_QUERY_POINTS, QueryPoints},
    {IOCTL_MOUNTMGR_DELETE_POINTS, DeletePoints},
    {IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY, DeletePointsDatabaseOnly},
    {IOCTL_MOUNTMGR_CREATE_POINT, CreatePoint},
    {IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, VolumeArrival},
};

// Create, cleanup and close keep no per-open state and always succeed. Who may open the device for
// reading or writing is decided by the device's security descriptor, not here.
NTSTATUS DispatchOpenClose(PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_SUCCESS); }

NTSTATUS DispatchControl(PDEVICE_OBJECT, PIRP irp) {
    return DispatchControlTable(irp, kRequests,
                                [](const RequestEntry& entry, const ControlRequest& request, ULONG_PTR* information) {
                                    return entry.Handler(request, information);
                                });
}

// A volume interface arrived: the volume is served as when its arrival is reported.
NTSTATUS VolumeInterfaceChange(PVOID notification, PVOID) {
    // The callback is registered for MOUNTDEV_MOUNTED_DEVICE_GUID. It acts only on arrivals; other
    // events are ignored. SymbolicLinkName's Length counts bytes, so halving it gives the number
    // of UTF-16 characters. ArriveVolume's status is dropped, and the callback always reports
    // success.
    auto* change = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(notification);
    if (change->Event == GUID_DEVICE_INTERFACE_ARRIVAL)
        ArriveVolume(std::u16string_view(change->SymbolicLinkName->Buffer, change->SymbolicLinkName->Length / 2));
    return STATUS_SUCCESS;
}

} // namespace

// State dereferences K().MountManager without a check, so it may be called only after
// InitMountManager has set it. StopMountManager leaves the pointer in place.
MountManagerState& State() { return *K().MountManager; }

} // namespace mountmgr

using namespace mountmgr;

// The state is published on the kernel before anything else, so State() works for the rest of the
// setup. The dispatch routines are set before the device exists, so no request can reach an empty
// slot. A device that cannot be made stops the run.
void InitMountManager(Kernel& k) {
    auto* s = new MountManagerState;
    k.MountManager = s;
    s->Driver = CreateDriverObject(u"MountMgr");
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE})
        s->Driver->MajorFunction[major] = DispatchOpenClose;
    s->Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    UNICODE_STRING name = RTL_CONSTANT_STRING(MOUNTMGR_DEVICE_NAME);
    UNICODE_STRING sddl = RTL_CONSTANT_STRING(kDeviceSddl);
    UNICODE_STRING link = RTL_CONSTANT_STRING(kUserLinkName);
    if (!NT_SUCCESS(
            IoCreateDeviceSecure(s->Driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &sddl, nullptr, &s->Device)))
        sim::Stop(0xDEAD, 0, "the mount manager's device cannot be made");
    // While DO_DEVICE_INITIALIZING is set the device cannot be opened. Clearing it here is what
    // makes the device reachable through its names.
    s->Device->Flags &= ~DO_DEVICE_INITIALIZING;
    IoCreateSymbolicLink(&link, &name);
    // The database is ensured before the arrival callback is registered, so any arrival handled by
    // the callback finds it in place.
    EnsureDatabase();
    // The flags are 0, so only volume interfaces that arrive after this registration are reported;
    // volumes already present get no callback from it.
    IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0,
                                   const_cast<GUID*>(&MOUNTDEV_MOUNTED_DEVICE_GUID), s->Driver, VolumeInterfaceChange,
                                   nullptr, &s->VolumeNotification);
}

// The function returns early when the manager was never set up or has already been stopped (Device
// is null), so a second call does nothing. The notification is unregistered first, so no arrival
// runs while the device and links are torn down.
void StopMountManager(Kernel& k) {
    MountManagerState* s = k.MountManager;
    if (!s || !s->Device) return;
    if (s->VolumeNotification) IoUnregisterPlugPlayNotificationEx(s->VolumeNotification);
    s->VolumeNotification = nullptr;
    UNICODE_STRING link = RTL_CONSTANT_STRING(kUserLinkName);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(s->Device);
    s->Device = nullptr;
    RemoveName(s->Driver);
    Dereference(s->Driver);
    s->Driver = nullptr;
    // The state object stays attached to the kernel; only its volume list is emptied.
    s->Volumes.clear();
}

} // namespace ntos
