// I/O manager core: driver and device objects, IRPs, completion, cancel, stacks, file objects.
#include "Io.h"
#include "Security.h"
#include "VolumeMount.h"

#include <sim/Verifier.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

namespace ntos {
namespace {

constexpr ULONG kIrpMagic = 0x49525021;
constexpr ULONG kBufferTag = 0x20206F49; // "Io  "
// The size of IrpPrivate rounded up to a multiple of 16. Each IRP block starts with this header,
// and the IRP follows it, so PrivateOf steps back exactly this far: a 40-byte header gives (40 +
// 15) & ~15 = 48.
constexpr size_t kPrivateSpace = (sizeof(IrpPrivate) + 15) & ~(size_t)15;

POBJECT_TYPE g_FileType, g_DeviceType, g_DriverType;

// Runs when the last reference to a driver object goes. It frees every block that
// IoAllocateDriverObjectExtension handed out, then calls the destructor by hand, because
// CreateDriverObject built the body with placement new.
void DeleteDriver(PVOID body) {
    auto* d = static_cast<DriverBody*>(body);
    for (auto& [id, block] : d->ObjectExtensions) ExFreePoolWithTag(block, 0);
    d->~DriverBody();
}

// Frees the VPB that IoCreateDevice allocates for disk-like devices and any security descriptor.
// It then drops the driver reference IoCreateDevice took, so a driver object outlives each of its
// devices.
void DeleteDevice(PVOID body) {
    auto* device = static_cast<PDEVICE_OBJECT>(body);
    if (device->Vpb) ExFreePoolWithTag(device->Vpb, 0);
    if (device->DeviceObjectExtension->SecurityDescriptor)
        ExFreePoolWithTag(device->DeviceObjectExtension->SecurityDescriptor, 0);
    Dereference(device->DriverObject);
}

NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR major);

// The file type's handle-close callback. It acts only when handlesLeft reaches zero: it sends
// IRP_MJ_CLEANUP and marks the file cleaned up. The object can still live on through other
// references until DeleteFile sends the close.
void CloseFile(PVOID body, PEPROCESS, uint64_t handlesLeft) {
    if (handlesLeft != 0) return;
    auto* file = static_cast<PFILE_OBJECT>(body);
    SendFileRequest(file, IRP_MJ_CLEANUP);
    file->Flags |= FO_CLEANUP_COMPLETE;
}

// Runs on the last reference. IRP_MJ_CLOSE goes only to files whose create succeeded
// (FO_FILE_OPEN). It then undoes both counts OpenFileObject took on the device: the open count in
// ReferenceCount and the object reference from the lookup.
void DeleteFile(PVOID body) {
    auto* file = static_cast<PFILE_OBJECT>(body);
    if (file->Flags & FO_FILE_OPEN) SendFileRequest(file, IRP_MJ_CLOSE);
    if (file->FileName.Buffer) ExFreePoolWithTag(file->FileName.Buffer, 0);
    if (file->DeviceObject) {
        InterlockedDecrement(&file->DeviceObject->ReferenceCount);
        Dereference(file->DeviceObject);
    }
}

// The dispatch every MajorFunction slot starts with. It completes the IRP itself with zero
// Information, so the caller sees the same failure from the return value and from the IRP's
// status.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

} // namespace

PDRIVER_DISPATCH DefaultDispatchRoutine() { return InvalidDeviceRequest; }

// Valid only for IRPs from IoAllocateIrp, whose IrpPrivate header sits kPrivateSpace bytes before
// the IRP in the same block.
IrpPrivate* PrivateOf(PIRP irp) { return reinterpret_cast<IrpPrivate*>((char*)irp - kPrivateSpace); }
POBJECT_TYPE FileType() { return g_FileType; }
POBJECT_TYPE DeviceType() { return g_DeviceType; }
POBJECT_TYPE DriverType() { return g_DriverType; }

// The three types are created only on the first call, while g_FileType is null. Later calls just
// point the exported slots at the same type objects again. File objects get CloseFile as their
// handle-close callback.
void InitIoManager(Kernel&) {
    if (!g_FileType) {
        g_FileType = CreateType(u"File", {0x120089, 0x120116, 0x1200A0, 0x1F01FF}, DeleteFile);
        g_FileType->Close = CloseFile;
        g_DeviceType = CreateType(u"Device", {0x120089, 0x120116, 0x1200A0, 0x1F01FF}, DeleteDevice);
        g_DriverType = CreateType(u"Driver", {0x20000, 0x20000, 0x20000, 0x1F01FF}, DeleteDriver);
    }
    *IoFileObjectType = g_FileType;
    *IoDeviceObjectType = g_DeviceType;
    *IoDriverObjectType = g_DriverType;
}

PDRIVER_OBJECT CreateDriverObject(const std::u16string& serviceName) {
    auto* body = static_cast<DriverBody*>(CreateObject(g_DriverType, sizeof(DriverBody)));
    new (body) DriverBody;
    body->ServiceName = serviceName;
    body->RegistryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + serviceName;
    PDRIVER_OBJECT d = &body->Object;
    d->Type = 4;
    d->Size = sizeof(DRIVER_OBJECT);
    d->DriverExtension = &body->Extension;
    body->Extension.DriverObject = d;
    // ServiceKeyName borrows ServiceName's storage. Length counts bytes (characters times
    // sizeof(WCHAR)) and MaximumLength equals it, so nothing can be appended through it, and
    // ServiceName must not be reassigned while the driver object lives.
    body->Extension.ServiceKeyName.Buffer = body->ServiceName.data();
    body->Extension.ServiceKeyName.Length = (USHORT)(body->ServiceName.size() * sizeof(WCHAR));
    body->Extension.ServiceKeyName.MaximumLength = body->Extension.ServiceKeyName.Length;
    for (auto& f : d->MajorFunction) f = InvalidDeviceRequest;
    std::u16string name = u"\\Driver\\" + serviceName;
    InsertNamedObject(name, body, true);
    return d;
}

} // namespace ntos

using namespace ntos;

namespace {
// The exported IoXxxObjectType pointers point at these slots, so their addresses stay fixed while
// InitIoManager fills in the types.
POBJECT_TYPE g_FileSlot, g_DeviceSlot, g_DriverSlot;
}
extern "C" {
POBJECT_TYPE* IoFileObjectType = &g_FileSlot;
POBJECT_TYPE* IoDeviceObjectType = &g_DeviceSlot;
POBJECT_TYPE* IoDriverObjectType = &g_DriverSlot;
}

// Devices.
extern "C" NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                                   DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                   PDEVICE_OBJECT* DeviceObject) {
    // One allocation holds three parts: the DEVICE_OBJECT, the driver's extension at the next
    // 16-byte boundary, and the DEVOBJ_EXTENSION at the boundary after that. If the object rounds
    // to 352 bytes and the extension is 20 bytes, the extension sits at 352 and the
    // DEVOBJ_EXTENSION at (352 + 20 + 15) & ~15 = 384.
    size_t extensionOffset = (sizeof(DEVICE_OBJECT) + 15) & ~(size_t)15;
    size_t devobjOffset = (extensionOffset + DeviceExtensionSize + 15) & ~(size_t)15;
    auto* device = static_cast<PDEVICE_OBJECT>(CreateObject(g_DeviceType, devobjOffset + sizeof(DEVOBJ_EXTENSION)));
    device->Type = 3;
    device->Size = (USHORT)(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    // The device holds a reference on its driver; DeleteDevice drops it.
    Reference(DriverObject);
    // With a zero-size extension, DeviceExtension is null rather than a pointer to the
    // DEVOBJ_EXTENSION that would sit at that offset.
    device->DeviceExtension = DeviceExtensionSize ? (char*)device + extensionOffset : nullptr;
    device->DeviceObjectExtension = reinterpret_cast<PDEVOBJ_EXTENSION>((char*)device + devobjOffset);
    device->DeviceObjectExtension->DeviceObject = device;
    device->DeviceType = DeviceType;
    device->Characteristics = DeviceCharacteristics;
    // A new device has a one-location stack. IoAttachDeviceToDeviceStack raises it to one more
    // than the device it is attached on.
    device->StackSize = 1;
    // DO_DEVICE_INITIALIZING stays set until the driver clears it. Until then OpenFileObject
    // refuses opens with STATUS_NO_SUCH_DEVICE.
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    device->SectorSize = (DeviceType == FILE_DEVICE_DISK || DeviceType == FILE_DEVICE_CD_ROM) ? 512 : 0;
    // The lock starts signaled, and as a synchronization event it lets one waiter through at a
    // time.
    KeInitializeEvent(&device->DeviceLock, SynchronizationEvent, TRUE);
    // Only disk, CD-ROM and virtual-disk devices get a VPB, which is what makes them candidates
    // for mounting in OpenFileObject. RealDevice points back at the device itself.
    if (DeviceType == FILE_DEVICE_DISK || DeviceType == FILE_DEVICE_CD_ROM || DeviceType == FILE_DEVICE_VIRTUAL_DISK) {
        device->Vpb = static_cast<PVPB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(VPB), 0x20627056 /* "Vpb " */));
        std::memset(device->Vpb, 0, sizeof(VPB));
        device->Vpb->Type = 10;
        device->Vpb->Size = sizeof(VPB);
        device->Vpb->RealDevice = device;
    }
    std::u16string name = ToU16(DeviceName);
    if (name.empty() && (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME)) {
        static std::atomic<ULONG> nextNumber{1};
        char text[24];
        std::snprintf(text, sizeof(text), "\\Device\\%08x", (unsigned)nextNumber.fetch_add(1));
        name.assign(text, text + std::strlen(text));
    }
    if (!name.empty()) {
        NTSTATUS status = InsertNamedObject(name, device, true);
        // On an insert failure the only reference is dropped, destroying the device before it is
        // linked into the driver's list, and the insert's status is returned. An unnamed device
        // skips insertion and never gets DO_DEVICE_HAS_NAME.
        if (!NT_SUCCESS(status)) {
            Dereference(device);
            return status;
        }
        device->Flags |= DO_DEVICE_HAS_NAME;
    }
    // Devices are pushed at the head of the driver's list under the driver lock, so
    // DriverObject->DeviceObject is always the newest device.
    auto* driver = CONTAINING_RECORD(DriverObject, DriverBody, Object);
    {
        std::lock_guard<std::mutex> guard(driver->Lock);
        device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = device;
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

extern "C" VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    // A second delete of the same device stops the run. DeletePending also makes OpenFileObject
    // and IoAttachDeviceToDeviceStack refuse the device from here on.
    if (DeviceObject->DeviceObjectExtension->DeletePending) {
        sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)DeviceObject, "device deleted twice");
    }
    DeviceObject->DeviceObjectExtension->DeletePending = TRUE;
    auto* driver = CONTAINING_RECORD(DeviceObject->DriverObject, DriverBody, Object);
    {
        std::lock_guard<std::mutex> guard(driver->Lock);
        // Walks the link pointers to unlink the device from its driver's singly linked list. A
        // device that is not in the list leaves the list unchanged.
        PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
        while (*link && *link != DeviceObject) link = &(*link)->NextDevice;
        if (*link) *link = DeviceObject->NextDevice;
    }
    {
        // A device still on the shutdown list is taken off here, and the reference
        // IoRegisterShutdownNotification took is dropped with it.
        std::lock_guard<std::mutex> guard(K().DriverLock);
        auto& list = K().ShutdownDevices;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == DeviceObject) {
                list.erase(it);
                Dereference(DeviceObject);
                break;
            }
        }
    }
    DeviceInterfacesRemoved(DeviceObject);
    DiskDeviceDeleted(DeviceObject);
    // The name is removed only if the device is still in the namespace. The last line drops the
    // reference IoCreateDevice returned; the memory goes only when other holders, such as open
    // files and attached devices, have released theirs too.
    if (HeaderOf(DeviceObject)->Parent) RemoveName(DeviceObject);
    Dereference(DeviceObject); // the creator's reference
}

extern "C" NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> guard(K().DriverLock);
    // Each registration adds one entry holding one reference. Registering twice gives two entries,
    // and each unregister or delete removes one.
    Reference(DeviceObject);
    K().ShutdownDevices.push_back(DeviceObject);
    DeviceObject->Flags |= DO_SHUTDOWN_REGISTERED;
    return STATUS_SUCCESS;
}

extern "C" VOID IoUnregisterShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> guard(K().DriverLock);
    auto& list = K().ShutdownDevices;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == DeviceObject) {
            list.erase(it);
            Dereference(DeviceObject);
            break;
        }
    }
    DeviceObject->Flags &= ~DO_SHUTDOWN_REGISTERED;
}

extern "C" NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    PVOID link = CreateObject(*ObSymbolicLinkObjectType, sizeof(SymbolicLinkBody));
    new (link) SymbolicLinkBody{ToU16(DeviceName), {}};
    KeQuerySystemTime(&static_cast<SymbolicLinkBody*>(link)->CreationTime);
    NTSTATUS status = InsertNamedObject(ToU16(SymbolicLinkName), link, true);
    // The creator's reference is dropped right after the insert, so from then on the namespace
    // entry is what holds the link.
    Dereference(link);
    return status;
}

extern "C" NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    LookupResult found;
    NTSTATUS status = LookupPath(ToU16(SymbolicLinkName), true, found);
    if (!NT_SUCCESS(status)) return status;
    // The name must resolve fully to a symbolic link object. Any other type, or a path with a part
    // left over, releases the lookup's reference and returns STATUS_OBJECT_TYPE_MISMATCH.
    if (HeaderOf(found.Object)->Type != *ObSymbolicLinkObjectType || !found.Remaining.empty()) {
        Dereference(found.Object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Clearing Permanent before the name is removed lets the following Dereference destroy the
    // link.
    HeaderOf(found.Object)->Permanent = false;
    RemoveName(found.Object);
    Dereference(found.Object);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS IoAllocateDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress,
                                                    ULONG DriverObjectExtensionSize, PVOID* DriverObjectExtension) {
    auto* driver = CONTAINING_RECORD(DriverObject, DriverBody, Object);
    std::lock_guard<std::mutex> guard(driver->Lock);
    *DriverObjectExtension = nullptr;
    // ClientIdentificationAddress is the key. A second allocation with the same key fails with
    // STATUS_OBJECT_NAME_COLLISION and leaves the output null. Blocks are zero-filled and freed
    // only by DeleteDriver.
    for (auto& [id, block] : driver->ObjectExtensions) {
        if (id == ClientIdentificationAddress) return STATUS_OBJECT_NAME_COLLISION;
    }
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, DriverObjectExtensionSize, 0x78457244 /* "DrEx" */);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(block, 0, DriverObjectExtensionSize);
    driver->ObjectExtensions.emplace_back(ClientIdentificationAddress, block);
    *DriverObjectExtension = block;
    return STATUS_SUCCESS;
}

extern "C" PVOID IoGetDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress) {
    auto* driver = CONTAINING_RECORD(DriverObject, DriverBody, Object);
    std::lock_guard<std::mutex> guard(driver->Lock);
    // Looks up the same key under the driver lock. Returns null when nothing was allocated for
    // that key.
    for (auto& [id, block] : driver->ObjectExtensions) {
        if (id == ClientIdentificationAddress) return block;
    }
    return nullptr;
}

// IRPs. Those of up to kLookasideStackSize locations are blocks of one size, which the lookaside keeps
// for reuse: room for the largest such stack and then for a small transfer MDL.
namespace {
// The MDL space follows the largest listed IRP, at a 16-byte boundary counted from the start of
// the block. The block size adds an MDL header and kLookasideMdlPages page numbers. Every listed
// block has this size, so an IRP with fewer locations still finds its MDL space at the same
// offset.
constexpr size_t kListedMdlOffset = (kPrivateSpace + IoSizeOfIrp(kLookasideStackSize) + 15) & ~(size_t)15;
constexpr size_t kListedBlockSize = kListedMdlOffset + sizeof(MDL) + kLookasideMdlPages * sizeof(PFN_NUMBER);

PMDL ListedMdlSpace(PIRP irp) {
    return reinterpret_cast<PMDL>(reinterpret_cast<char*>(PrivateOf(irp)) + kListedMdlOffset);
}
} // namespace

extern "C" PIRP IoAllocateIrp(CHAR StackSize, BOOLEAN) {
    // A stack size below 1 is raised to 1.
    if (StackSize < 1) StackSize = 1;
    const bool listed = StackSize <= kLookasideStackSize;
    size_t size = kPrivateSpace + IoSizeOfIrp(StackSize);
    Kernel* k = CurrentKernel();
    // Small stacks reuse a block from the lookaside when the kernel has one. A fresh block for a
    // small stack is still allocated at the full listed size, so it can go back to the lookaside
    // later; larger stacks get a block of exactly their size.
    char* block = listed && k ? static_cast<char*>(TakeIrpBlock(k->Irps)) : nullptr;
    if (!block)
        block = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPoolNx, listed ? kListedBlockSize : size, kIrpTag));
    if (!block) return nullptr;
    // Only the header and the IRP are zeroed, not the MDL space of a listed block;
    // AllocateTransferMdl initializes that space itself.
    std::memset(block, 0, size);
    auto* priv = new (block) IrpPrivate{kIrpMagic, false, false, 0, false};
    priv->Listed = listed;
    PIRP irp = reinterpret_cast<PIRP>(block + kPrivateSpace);
    irp->Type = 6;
    irp->Size = IoSizeOfIrp(StackSize);
    irp->StackCount = StackSize;
    // Both the location number and the pointer start one past the stack, and IofCallDriver steps
    // both down before each dispatch. With StackSize 3, CurrentLocation is 4 and the pointer sits
    // past slots 0 to 2, so the next location is slot 2 and the first driver called gets location
    // 3.
    irp->CurrentLocation = (CHAR)(StackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + StackSize;
    InitializeListHead(&irp->ThreadListEntry);
    irp->RequestorMode = KernelMode;
    return irp;
}

extern "C" VOID IoFreeIrp(PIRP Irp) {
    IrpPrivate* priv = PrivateOf(Irp);
    // Catches a free of something IoAllocateIrp did not hand out. Because Magic is cleared below,
    // it also catches a second free of the same IRP.
    if (priv->Magic != kIrpMagic)
        sim::Stop(BAD_POOL_CALLER, (ULONG_PTR)Irp, "IoFreeIrp of something that is not an IRP");
    if (Irp->CancelRoutine)
        sim::Stop(CANCEL_STATE_IN_COMPLETED_IRP, (ULONG_PTR)Irp, "IRP freed with its cancel routine set");
    priv->Magic = 0;
    Kernel* k = CurrentKernel(); // none once the machine is gone: the block goes to the pool
    // A listed block goes back to the lookaside if GiveIrpBlock accepts it; otherwise it goes to
    // the pool.
    if (priv->Listed && k && GiveIrpBlock(*k, priv)) return;
    ExFreePoolWithTag(priv, kIrpTag);
}

namespace ntos {

PMDL AllocateTransferMdl(PIRP irp, PVOID buffer, ULONG length) {
    // A zero length or one above 0xFFFFF000 gives null. The built-in MDL space is used only when
    // the IRP is listed, has no MDL yet, and the buffer spans at most kLookasideMdlPages pages;
    // for example, 4096 bytes starting 16 bytes into a page span two pages. Any other case gets a
    // pool MDL from IoAllocateMdl, chained to the IRP.
    if (length == 0 || length > 0xFFFFF000) return nullptr;
    if (!PrivateOf(irp)->Listed || irp->MdlAddress ||
        ADDRESS_AND_SIZE_TO_SPAN_PAGES(buffer, length) > kLookasideMdlPages) {
        return IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    }
    PMDL mdl = ListedMdlSpace(irp);
    MmInitializeMdl(mdl, buffer, length);
    // FinishIrp recognizes this MDL by its address inside the block and does not free it to the
    // pool.
    mdl->MdlFlags |= MDL_ALLOCATED_FIXED_SIZE; // in the IRP's block: not freed to the pool
    mdl->Process = nullptr;
    mdl->MappedSystemVa = nullptr;
    irp->MdlAddress = mdl;
    return mdl;
}

} // namespace ntos

extern "C" VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    CHAR stackSize = Irp->StackCount;
    // The private header survives the reset, so Magic, Listed and FreeAtCompletion stay. Only the
    // completion state is cleared, and the IRP is rebuilt as IoAllocateIrp builds it. Everything
    // else is zeroed, including MdlAddress and the buffer pointers, so anything still attached
    // must be released before reuse.
    IrpPrivate saved = *PrivateOf(Irp);
    std::memset(Irp, 0, IoSizeOfIrp(stackSize));
    *PrivateOf(Irp) = saved;
    PrivateOf(Irp)->Completed = false;
    PrivateOf(Irp)->Returned = false;
    PrivateOf(Irp)->Finisher = kFinisherUndecided;
    Irp->Type = 6;
    Irp->Size = IoSizeOfIrp(stackSize);
    Irp->StackCount = stackSize;
    Irp->CurrentLocation = (CHAR)(stackSize + 1);
    Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + stackSize;
    InitializeListHead(&Irp->ThreadListEntry);
    Irp->IoStatus.Status = Iostatus;
}

extern "C" NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    const KIRQL before = KeGetCurrentIrql();
    if (before > DISPATCH_LEVEL) sim::Stop(IRQL_NOT_LESS_OR_EQUAL, before, "IoCallDriver above DISPATCH_LEVEL");
    // Moves the IRP one location down, so the location the caller filled through
    // IoGetNextIrpStackLocation becomes current and records the callee as its device. Reaching
    // location 0 means the caller sent more requests down than the IRP has locations.
    Irp->CurrentLocation--;
    if (Irp->CurrentLocation <= 0)
        sim::Stop(0x35 /* NO_MORE_IRP_STACK_LOCATIONS */, (ULONG_PTR)Irp, "no more IRP stack locations");
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = DeviceObject;
    // The dispatch routine comes from the callee's driver table, indexed by the location's
    // MajorFunction. The IRQL must be the same on return as before the call.
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    NTSTATUS status = dispatch(DeviceObject, Irp);
    if (KeGetCurrentIrql() != before)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "dispatch routine returned at a changed IRQL");
    return status;
}

namespace {

// The I/O manager's part of a completion. signal is false where the sender finishes a deferred request
// itself: nobody waits for its event then. release is false for a deferred request, which its sender frees
// (the sender still looks at it after its dispatch call returns).
void FinishIrp(PIRP irp, bool signal = true, bool release = true) {
    IrpPrivate* priv = PrivateOf(irp);
    // A deferred request was marked completed already, by its completion.
    if (!__atomic_load_n(&priv->Completed, __ATOMIC_SEQ_CST))
        __atomic_store_n(&priv->Completed, true, __ATOMIC_SEQ_CST);
    // With no output buffer nothing is copied back, and Information only tells the caller a length (the
    // size probe of variable replies); above a real output length it would overrun the caller's buffer.
    if (priv->BufferedControl && priv->OutputLength > 0) {
        // Only success and warning statuses are checked; an error may carry any Information.
        if (irp->IoStatus.Information > priv->OutputLength && !NT_ERROR(irp->IoStatus.Status)) {
            sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, irp->IoStatus.Information,
                      "buffered device control completed with Information above the output length");
        }
    }
    // For buffered I/O that reads into the caller's buffer, Information bytes are copied back on
    // success or warning. For example, a buffered control with 16 bytes in and 64 out has a
    // 64-byte system buffer; a completion with Information 40 copies 40 bytes to UserBuffer. The
    // system buffer is freed only when IRP_DEALLOCATE_BUFFER is set.
    if ((irp->Flags & IRP_BUFFERED_IO) && irp->AssociatedIrp.SystemBuffer) {
        if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(irp->IoStatus.Status) && irp->UserBuffer) {
            std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, irp->IoStatus.Information);
        }
        if (irp->Flags & IRP_DEALLOCATE_BUFFER) {
            ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, 0);
            irp->AssociatedIrp.SystemBuffer = nullptr;
        }
    }
    // MDLs are released only for IRPs freed at completion: pool MDLs go back to the pool, the
    // built-in MDL of a listed block does not.
    if (irp->MdlAddress && priv->FreeAtCompletion) {
        if (irp->MdlAddress != ListedMdlSpace(irp) || !priv->Listed) ExFreePoolWithTag(irp->MdlAddress, 0);
        irp->MdlAddress = nullptr;
    }
    // The caller's status block is written before the IRP can be freed and before the event is
    // set, so a woken waiter reads the final status.
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    if (priv->ReleasesFile && irp->Tail.Overlay.OriginalFileObject) Dereference(irp->Tail.Overlay.OriginalFileObject);
    // The event pointer is read before the free, because the IRP's memory may be reused after
    // IoFreeIrp. Setting the event is the last step, since the waiter may then return and discard
    // a stack-based event and status block.
    PKEVENT event = irp->UserEvent;
    bool free = priv->FreeAtCompletion && release;
    if (free) IoFreeIrp(irp);
    if (event && signal) KeSetEvent(event, 0, FALSE);
}

// Who finishes a deferred request, once its completion (which has begun) has said so.
UCHAR AwaitFinisher(IrpPrivate* priv) {
    UCHAR finisher;
    // Called only after the sender has seen Completed set. The completion stores Completed before
    // Finisher, so this loop ends as soon as that completion reaches its release store.
    while ((finisher = __atomic_load_n(&priv->Finisher, __ATOMIC_ACQUIRE)) == kFinisherUndecided)
        std::this_thread::yield();
    return finisher;
}

} // namespace

extern "C" VOID IofCompleteRequest(PIRP Irp, CHAR) {
    IrpPrivate* priv = PrivateOf(Irp);
    // A sender whose completion routine stopped the completion at the top completes once more to finish the
    // IRP: that call finds CurrentLocation one past the stack and goes straight to the I/O manager's part.
    if (priv->Magic != kIrpMagic || __atomic_load_n(&priv->Completed, __ATOMIC_SEQ_CST) ||
        Irp->CurrentLocation > Irp->StackCount + 1) {
        sim::Stop(MULTIPLE_IRP_COMPLETE_REQUESTS, (ULONG_PTR)Irp, "IRP completed twice");
    }
    // Completing with a cancel routine still set, with STATUS_PENDING as the status, or above
    // DISPATCH_LEVEL each stops the run.
    if (Irp->CancelRoutine)
        sim::Stop(CANCEL_STATE_IN_COMPLETED_IRP, (ULONG_PTR)Irp, "IRP completed with its cancel routine set");
    if (Irp->IoStatus.Status == STATUS_PENDING)
        sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)Irp, "IRP completed with STATUS_PENDING");
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "IoCompleteRequest above DISPATCH_LEVEL");
    // Walks from the current location up. Each location's SL_PENDING_RETURNED bit becomes
    // PendingReturned, and the IRP moves up before the routine runs. The routine therefore sees
    // the location above as current and gets that location's device, or null at the top.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        UCHAR control = stack->Control;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        // The routine runs on success if SL_INVOKE_ON_SUCCESS is set, on any non-success status
        // (warnings included) if SL_INVOKE_ON_ERROR is set, and on a canceled IRP if
        // SL_INVOKE_ON_CANCEL is set.
        bool invoke = routine && ((NT_SUCCESS(Irp->IoStatus.Status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(Irp->IoStatus.Status) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                        ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject
                                        : nullptr;
            // STATUS_MORE_PROCESSING_REQUIRED stops the walk at once, and nothing is finished
            // here. The routine's owner now holds the IRP and must complete it again or free it.
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            // Without a routine to see it, a pending return is passed on to the next location up,
            // so the upper driver's location is marked pending too.
            IoMarkIrpPending(Irp);
        }
    }
    // A request whose sender asked for deferred completion and that is completed within its dispatch (not
    // marked pending): the sender finishes it once the dispatch returns, on its own thread, without an event
    // to set and wait for. Marked pending, or completed after the dispatch returned, it is finished here
    // and its waiting sender woken; the sender frees it either way. The completion marks itself done before
    // it looks whether the dispatch returned, and the sender the other way round, so at least one of them
    // sees the other; the completion then says who finishes, and that store is its last touch of the request
    // when the sender does (the sender frees it at once), its event the last when it does itself.
    if (Irp->Flags & IRP_DEFER_IO_COMPLETION) {
        IrpPrivate* priv = PrivateOf(Irp);
        __atomic_store_n(&priv->Completed, true, __ATOMIC_SEQ_CST);
        // The request is late when some location returned pending or the sender's dispatch call
        // has already returned. A late request is finished here and its event set, but not freed;
        // otherwise Finisher tells the waiting sender to finish it on its own thread.
        bool late = Irp->PendingReturned || __atomic_load_n(&priv->Returned, __ATOMIC_SEQ_CST);
        __atomic_store_n(&priv->Finisher, late ? kFinishedByCompletion : kFinishedBySender, __ATOMIC_RELEASE);
        if (late) FinishIrp(Irp, true, false);
        return;
    }
    FinishIrp(Irp);
}

// Cancel.
extern "C" VOID IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&K().CancelSpinLock, Irql); }

namespace ntos {
// A one-shot callback run after the next release of the cancel spin lock. It is moved out and
// cleared before it runs, so a hook that installs another hook schedules it for the following
// release rather than running it now.
std::function<void()> g_CancelReleaseHook;
}

extern "C" VOID IoReleaseCancelSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(&K().CancelSpinLock, Irql);
    if (g_CancelReleaseHook) {
        auto hook = std::move(g_CancelReleaseHook);
        g_CancelReleaseHook = nullptr;
        hook();
    }
}

extern "C" BOOLEAN IoCancelIrp(PIRP Irp) {
    KIRQL irql;
    // Cancel is set and the cancel routine taken away under the cancel lock. When there is a
    // routine, it is called with the lock still held and CancelIrql recorded, so the routine must
    // release the lock itself; TRUE means a routine was called.
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine) {
        Irp->CancelIrql = irql;
        PDEVICE_OBJECT device =
            Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
        routine(device, Irp);
        return TRUE;
    }
    // With no cancel routine, the lock is released here and FALSE is returned; the IRP keeps
    // Cancel set for its driver to notice.
    IoReleaseCancelSpinLock(irql);
    return FALSE;
}

extern "C" PEPROCESS IoGetRequestorProcess(PIRP Irp) {
    // Returns null for an IRP with no thread recorded.
    return Irp->Tail.Overlay.Thread ? Irp->Tail.Overlay.Thread->Process : nullptr;
}

namespace ntos {

// Builds a request for the next lower driver with buffers laid out as the transfer method says.
PIRP BuildControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID in, ULONG inLength, PVOID out, ULONG outLength,
                         BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK iosb, KPROCESSOR_MODE mode) {
    // Sized for the target's stack, with one location per driver. The IRP is always freed at
    // completion, so the caller must not touch it after sending it.
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) return nullptr;
    IrpPrivate* priv = PrivateOf(irp);
    priv->FreeAtCompletion = true;
    irp->RequestorMode = mode;
    irp->UserIosb = iosb;
    irp->UserEvent = event;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outLength;
    switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: {
        // One system buffer of the larger length holds both directions. For example, 16 bytes in
        // and 64 out gives a 64-byte buffer with the input copied to its front.
        // IRP_INPUT_OPERATION is set only when there is output, so FinishIrp copies back only
        // then; OutputLength feeds FinishIrp's Information check. With both lengths zero, no
        // buffer or flags are set.
        ULONG size = inLength > outLength ? inLength : outLength;
        priv->BufferedControl = true;
        priv->OutputLength = outLength;
        if (size) {
            PVOID buffer = ExAllocatePoolWithTag(NonPagedPoolNx, size, kBufferTag);
            if (!buffer) {
                IoFreeIrp(irp);
                return nullptr;
            }
            if (inLength && in) std::memcpy(buffer, in, inLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (outLength ? IRP_INPUT_OPERATION : 0);
            irp->UserBuffer = out;
        }
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // Direct methods copy the input into a system buffer. The output is described by a
        // hand-built MDL with no pages locked: its StartVa is the page start and ByteOffset the
        // offset within the page, so an output at 0x1234 gives 0x1000 and 0x234. MappedSystemVa is
        // the output address itself.
        if (inLength) {
            PVOID buffer = ExAllocatePoolWithTag(NonPagedPoolNx, inLength, kBufferTag);
            if (!buffer) {
                IoFreeIrp(irp);
                return nullptr;
            }
            std::memcpy(buffer, in, inLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (outLength) {
            auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MDL), 0x206C644D /* "Mdl " */));
            if (!mdl) {
                if (irp->AssociatedIrp.SystemBuffer) ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, 0);
                IoFreeIrp(irp);
                return nullptr;
            }
            std::memset(mdl, 0, sizeof(MDL));
            mdl->StartVa = (PVOID)((ULONG_PTR)out & ~(ULONG_PTR)4095);
            mdl->ByteOffset = (ULONG)((ULONG_PTR)out & 4095);
            mdl->ByteCount = outLength;
            mdl->MappedSystemVa = out;
            irp->MdlAddress = mdl;
        }
        break;
    default:
        // Any other method passes the caller's pointers through as they are, with no copy: the
        // input in Type3InputBuffer and the output in UserBuffer.
        next->Parameters.DeviceIoControl.Type3InputBuffer = in;
        irp->UserBuffer = out;
        break;
    }
    return irp;
}

NTSTATUS CallAndWait(PDEVICE_OBJECT device, PIRP irp, PKEVENT event, PIO_STATUS_BLOCK iosb) {
    // Sends the IRP and waits for it. With deferred completion, the sender stores Returned and
    // then loads Completed, the reverse of the completion's order, so at least one of the two sees
    // the other.
    bool deferred = (irp->Flags & IRP_DEFER_IO_COMPLETION) != 0;
    NTSTATUS status = IoCallDriver(device, irp);
    if (deferred) {
        IrpPrivate* priv = PrivateOf(irp);
        __atomic_store_n(&priv->Returned, true, __ATOMIC_SEQ_CST);
        bool completed = __atomic_load_n(&priv->Completed, __ATOMIC_SEQ_CST);
        // A final status: the request was completed in the dispatch (and finished by its completion when it
        // was marked pending on the way, as by a completion routine that waited for a lower driver).
        if (status != STATUS_PENDING && !completed) {
            sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)irp,
                      "dispatch returned without completing or pending");
        }
        // Not completed yet: the completion will see that the dispatch returned, finish it and set the event.
        UCHAR finisher = completed ? AwaitFinisher(priv) : kFinishedByCompletion;
        // When the sender is the finisher, it finishes the IRP without an event or a free.
        // Otherwise the completion finishes it and sets the event, and this thread waits for that.
        if (finisher == kFinishedBySender)
            FinishIrp(irp, false, false);
        else
            KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        // A pending dispatch takes its final status from the status block FinishIrp filled in. The
        // sender frees a deferred IRP in both cases, because FinishIrp was told not to.
        if (status == STATUS_PENDING) status = iosb->Status;
        if (priv->FreeAtCompletion) IoFreeIrp(irp);
        return status;
    }
    // Without deferral, a final status returned directly is used as it is; FinishIrp has already
    // run, and freed the IRP if it was marked to be freed.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        status = iosb->Status;
    }
    return status;
}

} // namespace ntos

extern "C" PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                              ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                              BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                              PIO_STATUS_BLOCK IoStatusBlock) {
    // Built with a kernel-mode requestor. The IRP frees itself at completion.
    return BuildControlRequest(IoControlCode, DeviceObject, InputBuffer, InputBufferLength, OutputBuffer,
                               OutputBufferLength, InternalDeviceIoControl, Event, IoStatusBlock, KernelMode);
}

namespace {
PIRP BuildFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length, PLARGE_INTEGER offset,
                     PIO_STATUS_BLOCK iosb, bool synchronous) {
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) return nullptr;
    // Synchronous builds are freed at completion. Asynchronous ones are not, and their sender must
    // free them.
    PrivateOf(irp)->FreeAtCompletion = synchronous;
    irp->UserIosb = iosb;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = (UCHAR)major;
    if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
        next->Parameters.Read.Length = length;
        // A null offset becomes zero. Majors other than read and write get only their
        // MajorFunction, with no buffer or length.
        next->Parameters.Read.ByteOffset.QuadPart = offset ? offset->QuadPart : 0;
        irp->UserBuffer = buffer;
        // For direct I/O with a nonzero length, the buffer is described by an MDL chained to the
        // IRP and locked for write access on a read (the device fills it) and read access on a
        // write. Otherwise the caller's buffer itself becomes the system buffer. IRP_BUFFERED_IO
        // is not set, so FinishIrp copies nothing back.
        if ((device->Flags & DO_DIRECT_IO) && length) {
            // The buffer described by a locked MDL, as the driver maps it (MmGetSystemAddressForMdlSafe).
            PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
            if (!mdl) {
                IoFreeIrp(irp);
                return nullptr;
            }
            MmProbeAndLockPages(mdl, KernelMode, major == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
        } else {
            irp->AssociatedIrp.SystemBuffer = buffer;
        }
    }
    return irp;
}
} // namespace

extern "C" PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                             ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                             PIO_STATUS_BLOCK IoStatusBlock) {
    PIRP irp = BuildFsdRequest(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, IoStatusBlock, true);
    if (irp) {
        irp->UserEvent = Event;
        // With ReleasesFile set, FinishIrp drops a reference on OriginalFileObject whenever the
        // caller sets one on the IRP.
        PrivateOf(irp)->ReleasesFile = true;
    }
    return irp;
}

extern "C" PIRP IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                              ULONG Length, PLARGE_INTEGER StartingOffset,
                                              PIO_STATUS_BLOCK IoStatusBlock) {
    return BuildFsdRequest(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, IoStatusBlock, false);
}

// Device stacks.
extern "C" PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
    while (DeviceObject->AttachedDevice) DeviceObject = DeviceObject->AttachedDevice;
    // The topmost device of the stack, with no reference taken; a device with nothing attached is
    // returned as it is.
    return DeviceObject;
}

extern "C" PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    // The same top device, but referenced; the caller must dereference it.
    Reference(top);
    return top;
}

extern "C" PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject) {
    // One step down the stack, referenced; null at the bottom.
    PDEVICE_OBJECT lower = DeviceObject->DeviceObjectExtension->AttachedTo;
    if (lower) Reference(lower);
    return lower;
}

extern "C" PDEVICE_OBJECT IoGetDeviceAttachmentBaseRef(PDEVICE_OBJECT DeviceObject) {
    // Walks down to the bottom device and references it.
    while (DeviceObject->DeviceObjectExtension->AttachedTo)
        DeviceObject = DeviceObject->DeviceObjectExtension->AttachedTo;
    Reference(DeviceObject);
    return DeviceObject;
}

extern "C" PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    // The new device goes on whatever is the top of the target's stack now, not necessarily on the
    // target itself. It gets one more location than that device: a top with StackSize 2 gives 3. A
    // top being deleted refuses the attach and null is returned.
    PDEVICE_OBJECT top = IoGetAttachedDevice(TargetDevice);
    if (top->DeviceObjectExtension->DeletePending) return nullptr;
    top->AttachedDevice = SourceDevice;
    SourceDevice->DeviceObjectExtension->AttachedTo = top;
    SourceDevice->StackSize = (CHAR)(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    SourceDevice->SectorSize = top->SectorSize;
    // The reference on the lower device is dropped by IoDetachDevice.
    Reference(top);
    return top;
}

extern "C" VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
    // With nothing attached there is nothing to undo. Otherwise both links are cleared and the
    // reference taken at attach time is dropped.
    if (!upper) return;
    upper->DeviceObjectExtension->AttachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
    Dereference(TargetDevice);
}

extern "C" PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject) {
    PDEVICE_OBJECT device = FileObject->DeviceObject;
    // The file's own VPB comes first. Failing that, a mounted volume on the device is used unless
    // the file is a direct device open. Requests then go to the top of the chosen stack, so a
    // filter attached on a volume sees them.
    if (FileObject->Vpb && FileObject->Vpb->DeviceObject)
        device = FileObject->Vpb->DeviceObject;
    else if (!(FileObject->Flags & FO_DIRECT_DEVICE_OPEN) && device->Vpb && device->Vpb->DeviceObject)
        device = device->Vpb->DeviceObject;
    return IoGetAttachedDevice(device);
}

// File objects.
namespace ntos {
namespace {

NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR major) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    // Cleanup and close must reach the file system (it frees its state then): a failed allocation is tried
    // again, as the I/O manager's must-succeed allocation would.
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    // Allocation is retried up to eight more times, nine tries in all, and then the run stops.
    for (int attempt = 0; !irp && attempt < 8; attempt++) irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) sim::Stop(0x41 /* MUST_SUCCEED_POOL_EMPTY */, major, "no memory for a cleanup or close request");
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    // The event and status block live on this stack frame. CallAndWait does not return until the
    // request has finished, so neither outlives its use.
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PrivateOf(irp)->FreeAtCompletion = true;
    irp->UserEvent = &event;
    irp->UserIosb = &iosb;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->RequestorMode = KernelMode;
    // Only the close carries IRP_CLOSE_OPERATION; cleanup carries no flags.
    irp->Flags = major == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION : 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    return CallAndWait(device, irp, &event, &iosb);
}

} // namespace

NTSTATUS OpenFileObject(const std::u16string& path, ACCESS_MASK access, ULONG shareAccess, ULONG disposition,
                        ULONG options, KPROCESSOR_MODE mode, PFILE_OBJECT* result, bool forceAccessCheck,
                        CreateExtras* extras) {
    *result = nullptr;
    LookupResult found;
    // The lookup returns a referenced object and any part of the path it could not resolve; only
    // device objects can be opened here.
    NTSTATUS status = LookupPath(path, false, found);
    if (!NT_SUCCESS(status)) return status;
    if (HeaderOf(found.Object)->Type != g_DeviceType) {
        Dereference(found.Object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    auto* device = static_cast<PDEVICE_OBJECT>(found.Object);
    if (device->DeviceObjectExtension->DeletePending) {
        Dereference(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    if (device->Flags & DO_DEVICE_INITIALIZING) {
        Dereference(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    // ReferenceCount counts open files: it is raised below and lowered in DeleteFile. An exclusive
    // device is therefore refused while any file is open on it.
    if ((device->Flags & DO_EXCLUSIVE) && device->ReferenceCount > 0) {
        Dereference(device);
        return STATUS_ACCESS_DENIED;
    }
    // The device's descriptor guards opens of the device itself, and of names below it when it asks so.
    if ((mode == UserMode || forceAccessCheck) &&
        (found.Remaining.empty() || (device->Characteristics & FILE_DEVICE_SECURE_OPEN))) {
        ACCESS_MASK granted;
        status = CheckObjectAccess(device, access, g_DeviceType->Mapping, &granted);
        if (!NT_SUCCESS(status)) {
            Dereference(device);
            return status;
        }
    }
    auto* file = static_cast<PFILE_OBJECT>(CreateObject(g_FileType, sizeof(FILE_OBJECT)));
    file->Type = 5;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device; // keeps the lookup's reference
    // The open count checked for exclusive devices; DeleteFile lowers it.
    InterlockedIncrement(&device->ReferenceCount);
    // The read and write flags follow the requested access bits, not the access that was granted.
    file->ReadAccess = (access & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0;
    file->WriteAccess = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0;
    if (found.Remaining.empty()) file->Flags |= FO_DIRECT_DEVICE_OPEN;
    if (options & FILE_SYNCHRONOUS_IO_NONALERT) file->Flags |= FO_SYNCHRONOUS_IO;
    if (options & FILE_NO_INTERMEDIATE_BUFFERING) file->Flags |= FO_NO_INTERMEDIATE_BUFFERING;
    // The unresolved rest of the path becomes the file name, without a terminator and counted in
    // bytes: six characters give 12. DeleteFile frees it.
    if (!found.Remaining.empty()) {
        size_t bytes = found.Remaining.size() * sizeof(WCHAR);
        file->FileName.Buffer =
            static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, 0x6D4E6F49 /* "IoNm" */));
        if (!file->FileName.Buffer) {
            // Dropping the file runs DeleteFile. Without FO_FILE_OPEN no close is sent, and the
            // device's open count and lookup reference are released through the file.
            Dereference(file);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(file->FileName.Buffer, found.Remaining.data(), bytes);
        file->FileName.Length = file->FileName.MaximumLength = (USHORT)bytes;
    }
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);

    PDEVICE_OBJECT target = IoGetAttachedDevice(device);
    // A disk with a VPB gets a file system mounted on the first open that asks more than a direct device
    // open may; names below a mounted volume, and opens of the volume itself when a registered file system
    // holds it, go to that file system's volume device (referenced while the create runs).
    bool directOpen = found.Remaining.empty() && !(access & ~kDirectOpenAccess);
    if (!directOpen && IsMountableDevice(device)) {
        status = MountVolume(device);
        if (!NT_SUCCESS(status)) {
            Dereference(file);
            return status;
        }
    }
    // The VPB's mount state and volume device are read and referenced together while the VPB lock
    // is held.
    PDEVICE_OBJECT volume = nullptr;
    if (device->Vpb) {
        KIRQL irql;
        IoAcquireVpbSpinLock(&irql);
        PVPB vpb = device->Vpb;
        if ((vpb->Flags & VPB_MOUNTED) && vpb->DeviceObject) {
            volume = vpb->DeviceObject;
            Reference(volume);
        }
        IoReleaseVpbSpinLock(irql);
        // The open is redirected to the volume when a path remains below the device, or when a
        // non-direct open meets a volume of a registered file system. The file then keeps the VPB
        // and loses FO_DIRECT_DEVICE_OPEN, so IoGetRelatedDeviceObject routes its later requests
        // to the volume. Otherwise the volume reference is dropped.
        if (volume && (!found.Remaining.empty() || (!directOpen && MountedByRegisteredFileSystem(vpb)))) {
            file->Vpb = vpb;
            file->Flags &= ~FO_DIRECT_DEVICE_OPEN;
            target = IoGetAttachedDevice(volume);
        } else if (volume) {
            Dereference(volume);
            volume = nullptr;
        }
    }
    // Every failure from here on releases the volume reference and the file, and the file in turn
    // releases the device.
    auto fail = [&](NTSTATUS failure) {
        if (volume) Dereference(volume);
        Dereference(file);
        return failure;
    };
    if (extras && extras->DeviceHint) {
        // The hint must be a device of the target's stack; the create then starts there.
        PDEVICE_OBJECT d = target;
        while (d && d != extras->DeviceHint) d = d->DeviceObjectExtension->AttachedTo;
        // Walks down from the top through AttachedTo links; a hint that is not in the stack fails
        // the open.
        if (!d) return fail(STATUS_INVALID_DEVICE_OBJECT_PARAMETER);
        target = d;
    }
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (!irp) return fail(STATUS_INSUFFICIENT_RESOURCES);
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    // The opener's tokens, as the driver sees them in the create's access state.
    ACCESS_STATE accessState{};
    accessState.OriginalDesiredAccess = access;
    // Both tokens are referenced here and released after the create has finished, whatever its
    // result.
    accessState.SubjectSecurityContext.ClientToken = PsReferenceImpersonationToken(
        PsGetCurrentThread(), nullptr, nullptr, &accessState.SubjectSecurityContext.ImpersonationLevel);
    accessState.SubjectSecurityContext.PrimaryToken = PsReferencePrimaryToken(PsGetCurrentProcess());
    // The security context and access state live on this frame. CallAndWait returns only after the
    // create has finished, so the driver never sees them go away.
    IO_SECURITY_CONTEXT security{nullptr, &accessState, access, options};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PrivateOf(irp)->FreeAtCompletion = true;
    irp->UserEvent = &event;
    irp->UserIosb = &iosb;
    irp->RequestorMode = mode;
    irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_CREATE;
    next->Flags = forceAccessCheck ? SL_FORCE_ACCESS_CHECK : 0;
    next->FileObject = file;
    next->Parameters.Create.SecurityContext = &security;
    // The disposition goes in the top 8 bits and the create options in the low 24: FILE_OPEN (1)
    // with FILE_SYNCHRONOUS_IO_NONALERT (0x20) gives 0x01000020.
    next->Parameters.Create.Options = (disposition << 24) | (options & 0x00FFFFFF);
    next->Parameters.Create.ShareAccess = (USHORT)shareAccess;
    if (extras) {
        irp->Overlay.AllocationSize = extras->AllocationSize;
        next->Parameters.Create.FileAttributes = (USHORT)extras->FileAttributes;
    }
    status = CallAndWait(target, irp, &event, &iosb);
    if (accessState.SubjectSecurityContext.ClientToken)
        PsDereferenceImpersonationToken(accessState.SubjectSecurityContext.ClientToken);
    if (accessState.SubjectSecurityContext.PrimaryToken)
        PsDereferencePrimaryToken(accessState.SubjectSecurityContext.PrimaryToken);
    // Information is handed back even when the create failed.
    if (extras) extras->Information = iosb.Information;
    if (!NT_SUCCESS(status)) return fail(status); // never opened: no cleanup or close request
    // The volume reference is dropped on success too; the file reaches the volume through its VPB.
    // FO_FILE_OPEN makes DeleteFile send the close, and the caller receives the creation
    // reference.
    if (volume) Dereference(volume);
    file->Flags |= FO_FILE_OPEN;
    *result = file;
    return STATUS_SUCCESS;
}

} // namespace ntos

extern "C" NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                             PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject) {
    PFILE_OBJECT file;
    // Opens with no sharing, FILE_OPEN, no options and a kernel-mode requestor.
    NTSTATUS status = OpenFileObject(ToU16(ObjectName), DesiredAccess, 0, FILE_OPEN, 0, KernelMode, &file);
    if (!NT_SUCCESS(status)) return status;
    // Windows opens a handle here and closes it at once: the driver sees the cleanup request now.
    CloseFile(file, nullptr, 0);
    *FileObject = file;
    *DeviceObject = IoGetRelatedDeviceObject(file);
    // The caller releases everything by dereferencing the file, which sends the close and drops
    // the device's counts. No reference is taken on the returned device itself.
    return STATUS_SUCCESS;
}
