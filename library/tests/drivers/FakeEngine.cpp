// The stand-in engine control device: "\Device\QuillbarrowVolume" with its link, answering from tables.
#include "FakeEngine.h"

#include <wdm.h>

namespace {

// A listed volume. A query for its Handle returns QueryStatus when that is a failure, and
// otherwise returns Reply.
struct FakeVolume {
    uint64_t Handle;
    VolumeInfoReply Reply;
    NTSTATUS QueryStatus;
};

// What DispatchControl kept of one control code's requests. LastInput is valid only when
// LastLength is at most FAKE_ENGINE_MAX_INPUT.
struct RecordedRequests {
    uint32_t Count;
    uint32_t LastLength;
    uint8_t LastInput[FAKE_ENGINE_MAX_INPUT];
};

PDEVICE_OBJECT g_Device;
// Guards every table below; each dispatch and each exported routine holds it while reading or
// changing them.
KSPIN_LOCK g_Lock;
FakeVolume g_Volumes[FAKE_ENGINE_MAX_VOLUMES];
uint32_t g_VolumeCount;
// A volume another program makes later: listed once this many more lists were answered.
FakeVolume g_Arriving;
// 0 means no arrival is pending.
uint32_t g_ListsBeforeArrival;
// Indexed by MEMV_CONTROL_CODE_INDEX of the control code.
RecordedRequests g_Requests[MEMV_CONTROL_CODE_COUNT];
uint8_t g_AutoReplies[FAKE_ENGINE_MAX_AUTO_BYTES];
// Reply i spans from g_AutoOffsets[i] up to g_AutoOffsets[i + 1], hence the extra entry for the
// end of the last reply.
uint32_t g_AutoOffsets[FAKE_ENGINE_MAX_AUTO_REPLIES + 1];
uint32_t g_AutoCount;
uint32_t g_AutoNext;

NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS DispatchOpenClose(PDEVICE_OBJECT, PIRP Irp) { return Complete(Irp, STATUS_SUCCESS, 0); }

FakeVolume* Find(uint64_t handle) {
    for (uint32_t i = 0; i < g_VolumeCount; i++) {
        if (g_Volumes[i].Handle == handle) return &g_Volumes[i];
    }
    return nullptr;
}

// Runs under g_Lock. It reads input from the buffer and writes output into the same buffer;
// *information gets the size of the reply.
NTSTATUS Answer(ULONG code, PUCHAR buffer, ULONG in, ULONG out, ULONG_PTR* information) {
    *information = 0;
    uint64_t handle = 0;
    if (in >= sizeof(handle)) RtlCopyMemory(&handle, buffer, sizeof(handle));
    switch (code) {
    case IOCTL_MEMV_GET_VOLUMES: {
        ULONG needed = g_VolumeCount * sizeof(uint64_t);
        *information = needed;
        // A request with no output buffer is a probe: it succeeds and reports the size needed (3
        // volumes give 24 bytes), and it does not count toward an arrival.
        if (out == 0) return STATUS_SUCCESS;
        if (out < needed) {
            *information = 0;
            return STATUS_BUFFER_TOO_SMALL;
        }
        for (uint32_t i = 0; i < g_VolumeCount; i++) RtlCopyMemory(buffer + i * 8, &g_Volumes[i].Handle, 8);
        // Only a list answered in full counts down. The list that reaches 0 still lacks the
        // arriving volume, so with Lists 2 it first shows in the third list. When the table is
        // full, the arriving volume is dropped.
        if (g_ListsBeforeArrival && --g_ListsBeforeArrival == 0 && g_VolumeCount < FAKE_ENGINE_MAX_VOLUMES)
            g_Volumes[g_VolumeCount++] = g_Arriving;
        return STATUS_SUCCESS;
    }
    case IOCTL_MEMV_GET_AUTO_VOLUMES: {
        // A count of 0 when nothing is scripted.
        uint32_t step = g_AutoNext < g_AutoCount ? g_AutoNext++ : (g_AutoCount ? g_AutoCount - 1 : 0);
        ULONG needed = g_AutoCount ? g_AutoOffsets[step + 1] - g_AutoOffsets[step] : sizeof(uint32_t);
        *information = needed;
        if (out == 0) return STATUS_SUCCESS;
        if (out < needed) {
            *information = 0;
            return STATUS_BUFFER_TOO_SMALL;
        }
        // The zeroing matters only for the unscripted reply; a scripted reply overwrites all
        // needed bytes.
        RtlZeroMemory(buffer, needed);
        if (g_AutoCount) RtlCopyMemory(buffer, g_AutoReplies + g_AutoOffsets[step], needed);
        return STATUS_SUCCESS;
    }
    case IOCTL_MEMV_QUERY_VOLUME: {
        FakeVolume* volume = Find(handle);
        if (!volume) return STATUS_INVALID_HANDLE;
        // A failure set by FakeEngineFailQuery is returned even when the buffer is too small,
        // because it is checked first.
        if (!NT_SUCCESS(volume->QueryStatus)) return volume->QueryStatus;
        if (out < sizeof(VolumeInfoReply)) return STATUS_BUFFER_TOO_SMALL;
        RtlCopyMemory(buffer, &volume->Reply, sizeof(VolumeInfoReply));
        *information = sizeof(VolumeInfoReply);
        return STATUS_SUCCESS;
    }
    case IOCTL_MEMV_MANAGE_LETTERS: {
        LinkRequest request;
        // Only LINK_KIND_REMOVE changes state, clearing the flag and letter that later queries
        // return. Other kinds and unknown handles still succeed.
        if (in != sizeof(request)) return STATUS_INVALID_PARAMETER;
        RtlCopyMemory(&request, buffer, sizeof(request));
        FakeVolume* volume = Find(request.VolumeHandle);
        if (request.LinkKind == LINK_KIND_REMOVE && volume) {
            volume->Reply.Flags &= ~VOLUME_FLAG_LINKED;
            volume->Reply.DriveLetter = 0;
        }
        return STATUS_SUCCESS;
    }
    // Other known codes are recorded but succeed with no output.
    default: return STATUS_SUCCESS;
    }
}

NTSTATUS DispatchControl(PDEVICE_OBJECT, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    uint32_t index = MEMV_CONTROL_CODE_INDEX(code);
    // A code outside the engine's set is refused and not recorded.
    if (index == MEMV_CONTROL_CODE_COUNT) return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    KIRQL irql;
    KeAcquireSpinLock(&g_Lock, &irql);
    RecordedRequests& record = g_Requests[index];
    record.Count++;
    record.LastLength = in;
    // The input is copied before Answer writes the reply over it in the same buffer. A longer
    // input keeps only its length.
    if (in && in <= FAKE_ENGINE_MAX_INPUT) RtlCopyMemory(record.LastInput, buffer, in);
    ULONG_PTR information = 0;
    NTSTATUS status = Answer(code, buffer, in, out, &information);
    // The IRP is completed only after the lock is released.
    KeReleaseSpinLock(&g_Lock, irql);
    return Complete(Irp, status, information);
}

VOID Unload(PDRIVER_OBJECT) {
    UNICODE_STRING link = RTL_CONSTANT_STRING(MEMV_CONTROL_LINK_NAME);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(g_Device);
}

} // namespace

// Updates the listed volume with this handle, or appends one while there is room; when the table
// is full, nothing happens. The volume's queries succeed again, which undoes FakeEngineFailQuery.
extern "C" __attribute__((visibility("default"))) void FakeEngineSetVolume(uint64_t Handle,
                                                                           const VolumeInfoReply* Reply) {
    KIRQL irql;
    KeAcquireSpinLock(&g_Lock, &irql);
    FakeVolume* volume = Find(Handle);
    if (!volume && g_VolumeCount < FAKE_ENGINE_MAX_VOLUMES) volume = &g_Volumes[g_VolumeCount++];
    if (volume) {
        volume->Handle = Handle;
        volume->Reply = *Reply;
        volume->QueryStatus = STATUS_SUCCESS;
    }
    KeReleaseSpinLock(&g_Lock, irql);
}

// Replaces any earlier script. Replies are copied until FAKE_ENGINE_MAX_AUTO_REPLIES or up to the
// first one that would not fit. Lengths {8, 12} give offsets 0, 8, 20 and a count of 2.
extern "C" __attribute__((visibility("default"))) void
FakeEngineScriptAutoVolumes(const uint8_t* Replies, const uint32_t* Lengths, uint32_t Count) {
    KIRQL irql;
    KeAcquireSpinLock(&g_Lock, &irql);
    g_AutoCount = 0;
    g_AutoNext = 0;
    uint32_t total = 0;
    for (uint32_t i = 0; i < Count && i < FAKE_ENGINE_MAX_AUTO_REPLIES; i++) {
        // Comparing against the room left, rather than against total plus the length, keeps the
        // sum from wrapping.
        if (Lengths[i] > FAKE_ENGINE_MAX_AUTO_BYTES - total) break;
        RtlCopyMemory(g_AutoReplies + total, Replies + total, Lengths[i]);
        g_AutoOffsets[i] = total;
        total += Lengths[i];
        g_AutoOffsets[i + 1] = total;
        g_AutoCount = i + 1;
    }
    KeReleaseSpinLock(&g_Lock, irql);
}

extern "C" __attribute__((visibility("default"))) void
FakeEngineSetVolumeAfterLists(uint64_t Handle, const VolumeInfoReply* Reply, uint32_t Lists) {
    KIRQL irql;
    KeAcquireSpinLock(&g_Lock, &irql);
    // Replaces any pending arrival; with Lists 0, none is pending.
    g_Arriving = {Handle, *Reply, STATUS_SUCCESS};
    g_ListsBeforeArrival = Lists;
    KeReleaseSpinLock(&g_Lock, irql);
}

extern "C" __attribute__((visibility("default"))) void FakeEngineFailQuery(uint64_t Handle, int32_t Status) {
    KIRQL irql;
    KeAcquireSpinLock(&g_Lock, &irql);
    // An unlisted handle is ignored. A success Status lets queries return the reply again.
    if (FakeVolume* volume = Find(Handle)) volume->QueryStatus = Status;
    KeReleaseSpinLock(&g_Lock, irql);
}

extern "C" __attribute__((visibility("default"))) uint32_t FakeEngineRequests(uint32_t Code, uint8_t* LastInput,
                                                                              uint32_t* LastLength) {
    uint32_t index = MEMV_CONTROL_CODE_INDEX(Code);
    // An unknown code returns 0 and leaves both outputs untouched.
    if (index == MEMV_CONTROL_CODE_COUNT) return 0;
    KIRQL irql;
    KeAcquireSpinLock(&g_Lock, &irql);
    const RecordedRequests& record = g_Requests[index];
    uint32_t count = record.Count;
    if (LastLength) *LastLength = record.LastLength;
    // LastLength is reported even when the bytes were too long to keep. A non-null LastInput needs
    // room for FAKE_ENGINE_MAX_INPUT bytes.
    if (LastInput && record.LastLength <= FAKE_ENGINE_MAX_INPUT)
        RtlCopyMemory(LastInput, record.LastInput, record.LastLength);
    KeReleaseSpinLock(&g_Lock, irql);
    return count;
}

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    KeInitializeSpinLock(&g_Lock);
    g_VolumeCount = 0;
    g_ListsBeforeArrival = 0;
    RtlZeroMemory(g_Requests, sizeof(g_Requests));
    UNICODE_STRING name = RTL_CONSTANT_STRING(MEMV_CONTROL_DEVICE_NAME);
    UNICODE_STRING link = RTL_CONSTANT_STRING(MEMV_CONTROL_LINK_NAME);
    NTSTATUS status = IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_Device);
    if (!NT_SUCCESS(status)) return status;
    // The link is created only after the device exists; if it fails, the device is deleted so that
    // nothing is left behind.
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(g_Device);
        return status;
    }
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    DriverObject->DriverUnload = Unload;
    // Cleared last, after the dispatch routines are set, so that opens of the device find them in
    // place.
    g_Device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
