// Reads, writes and flushes of host files: sizes and holes are the host file's own.
#include "HostVolume.h"

#include <ntimage.h>
#include <nt/zerodata.h>

#include <sim/HostDrives.h>
#include <sim/Process.h>
#include <sim/Verifier.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

namespace ntos {
namespace hostfs {

// The caller's buffer of a read, write or query.
PVOID BufferOf(PIRP irp) {
    if (irp->MdlAddress) return MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0);
    if (irp->UserBuffer) return irp->UserBuffer;
    return irp->AssociatedIrp.SystemBuffer;
}

NTSTATUS ReadWrite(HostVolume*, PIRP irp, PIO_STACK_LOCATION stack, bool write) {
    PFILE_OBJECT file = stack->FileObject;
    HostHandle* h = HandleOf(file);
    if (!h || h->Node->Directory || h->Fd < 0) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (write ? !(h->Access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) : !(h->Access & (FILE_READ_DATA | FILE_EXECUTE))) {
        return CompleteIrp(irp, STATUS_ACCESS_DENIED);
    }
    // Atomic: a file opened without synchronous I/O has calls and its last handle's cleanup at once.
    const ULONG flags = __atomic_load_n(&file->Flags, __ATOMIC_RELAXED);
    ULONG length = stack->Parameters.Read.Length;
    int64_t offset = stack->Parameters.Read.ByteOffset.QuadPart;
    if (write && stack->Parameters.Write.ByteOffset.LowPart == FILE_WRITE_TO_END_OF_FILE &&
        stack->Parameters.Write.ByteOffset.HighPart == -1) {
        struct stat st;
        fstat(h->Fd, &st);
        offset = st.st_size;
    }
    if (offset < 0) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    // Without intermediate buffering, transfers are whole sectors at sector offsets.
    if ((flags & FO_NO_INTERMEDIATE_BUFFERING) && ((offset % kBytesPerSector) || (length % kBytesPerSector))) {
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }
    if (length == 0) return CompleteIrp(irp, STATUS_SUCCESS);
    if (write) {
        HostFilesState& state = State();
        uint64_t failing = state.FailingWrite.load();
        if (failing && ++state.WritesCounted == failing) return CompleteIrp(irp, state.FailingWriteStatus.load());
    }
    auto* buffer = static_cast<char*>(BufferOf(irp));
    if (!buffer) return CompleteIrp(irp, STATUS_INVALID_USER_BUFFER);
    size_t done = 0;
    while (done < length) {
        ssize_t n = write ? pwrite(h->Fd, buffer + done, length - done, offset + done)
                          : pread(h->Fd, buffer + done, length - done, offset + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return CompleteIrp(irp, StatusFromErrno(errno), done);
        }
        if (n == 0) break;
        done += (size_t)n;
    }
    if (!write && done == 0) return CompleteIrp(irp, STATUS_END_OF_FILE);
    if (flags & FO_SYNCHRONOUS_IO) file->CurrentByteOffset.QuadPart = offset + (int64_t)done;
    // Atomic: the I/O manager reads the flags of a file object before it takes the file object's lock.
    if (write && !(flags & FO_WRITE_THROUGH)) __atomic_or_fetch(&file->Flags, FO_FILE_MODIFIED, __ATOMIC_RELAXED);
    return CompleteIrp(irp, STATUS_SUCCESS, done);
}

NTSTATUS Flush(HostVolume*, PIRP irp, PIO_STACK_LOCATION stack) {
    HostHandle* h = HandleOf(stack->FileObject);
    if (h && h->Fd >= 0 && fsync(h->Fd) != 0) return CompleteIrp(irp, StatusFromErrno(errno));
    return CompleteIrp(irp, STATUS_SUCCESS);
}

} // namespace hostfs
} // namespace ntos
