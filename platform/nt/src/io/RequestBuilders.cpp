// Request builders: device controls laid out by their transfer method, and file-system requests.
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
// Pool tag of the system buffers the control builder allocates.
constexpr ULONG kBufferTag = 0x20206F49; // "Io  "
} // namespace
} // namespace ntos

using namespace ntos;

namespace ntos {

// Builds a request for the next lower driver with buffers laid out as the transfer method says.
PIRP BuildControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID in, ULONG inLength, PVOID out, ULONG outLength,
                         BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK iosb, KPROCESSOR_MODE mode) {
    // The IRP has one stack location per level of the target's stack. The request goes in the next
    // location, as when a driver passes a request down.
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
    // METHOD_FROM_CTL_CODE takes the low two bits of the control code.
    switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: {
        // METHOD_BUFFERED uses one system buffer for input and output, sized to the larger of the
        // two. For 16 bytes in and 64 out, the buffer is 64 bytes and holds the 16 input bytes.
        // When both lengths are 0, nothing is allocated and Flags is left as allocated.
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
            // IRP_INPUT_OPERATION is set only when output is expected, so the buffer is copied
            // back to UserBuffer.
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (outLength ? IRP_INPUT_OPERATION : 0);
            irp->UserBuffer = out;
        }
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // In the direct methods, input still goes through a pool copy, while output is described
        // by an MDL over the caller's buffer.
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
                // The input copy made above is freed by hand before the IRP is freed.
                if (irp->AssociatedIrp.SystemBuffer) ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, 0);
                IoFreeIrp(irp);
                return nullptr;
            }
            std::memset(mdl, 0, sizeof(MDL));
            // The address is split by 4096-byte page. Output at 0x12345678 gives StartVa
            // 0x12345000 and ByteOffset 0x678. MappedSystemVa is the caller's address itself.
            mdl->StartVa = (PVOID)((ULONG_PTR)out & ~(ULONG_PTR)4095);
            mdl->ByteOffset = (ULONG)((ULONG_PTR)out & 4095);
            mdl->ByteCount = outLength;
            mdl->MappedSystemVa = out;
            irp->MdlAddress = mdl;
        }
        break;
    default:
        // METHOD_NEITHER passes the caller's pointers unchanged: input in Type3InputBuffer, output
        // in UserBuffer.
        next->Parameters.DeviceIoControl.Type3InputBuffer = in;
        irp->UserBuffer = out;
        break;
    }
    return irp;
}

} // namespace ntos

extern "C" PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                              ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                              BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                              PIO_STATUS_BLOCK IoStatusBlock) {
    // This exported builder always uses KernelMode as the requestor mode.
    return BuildControlRequest(IoControlCode, DeviceObject, InputBuffer, InputBufferLength, OutputBuffer,
                               OutputBufferLength, InternalDeviceIoControl, Event, IoStatusBlock, KernelMode);
}

namespace {
// Only reads and writes get a length, an offset (0 when none is given) and a buffer; any other
// major function gets only its code. Only the synchronous builder sets FreeAtCompletion.
PIRP BuildFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length, PLARGE_INTEGER offset,
                     PIO_STATUS_BLOCK iosb, bool synchronous) {
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) return nullptr;
    PrivateOf(irp)->FreeAtCompletion = synchronous;
    irp->UserIosb = iosb;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = (UCHAR)major;
    if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
        next->Parameters.Read.Length = length;
        next->Parameters.Read.ByteOffset.QuadPart = offset ? offset->QuadPart : 0;
        irp->UserBuffer = buffer;
        // A direct-I/O device with a nonzero length gets an MDL probed and locked over the buffer.
        // A read asks for write access because the device writes into the buffer. Otherwise the
        // buffer itself becomes the system buffer.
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
    // On top of the common request, sets the caller's event and marks ReleasesFile.
    PIRP irp = BuildFsdRequest(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, IoStatusBlock, true);
    if (irp) {
        irp->UserEvent = Event;
        PrivateOf(irp)->ReleasesFile = true;
    }
    return irp;
}

extern "C" PIRP IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                              ULONG Length, PLARGE_INTEGER StartingOffset,
                                              PIO_STATUS_BLOCK IoStatusBlock) {
    // Sets no event; only the status block is recorded.
    return BuildFsdRequest(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, IoStatusBlock, false);
}
