// File-system control codes of host files: sparse files and zero-data ranges.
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

// Answers user file-system control requests on a host volume: the mount check, marking a file
// sparse, and zeroing a byte range. FileSystemControl dispatches on the control code and hands
// zero-data requests to SetZeroData. IsSparse reads the sparse attribute from the volume's
// Attributes map, keyed by device and inode, under the volume's recursive lock. It returns false
// when fstat fails or no attributes are recorded. SetZeroData uses that answer to choose between
// punching a hole and zeroing in place, and writes zero blocks itself when the host file system
// lacks the operation.
bool IsSparse(HostVolume* v, int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    std::lock_guard<std::recursive_mutex> guard(v->Lock);
    auto it = v->Attributes.find({st.st_dev, st.st_ino});
    return it != v->Attributes.end() && (it->second & FILE_ATTRIBUTE_SPARSE_FILE);
}

// FSCTL_SET_ZERO_DATA: the range (up to the end of file; the file never grows) reads as zeros afterwards.
// A sparse file gives the range's space back (a hole); any other file keeps its allocation.
NTSTATUS SetZeroData(HostVolume* v, HostHandle* h, PIRP irp, PIO_STACK_LOCATION stack) {
    // Zero-data is offered only on volumes with SparseFiles set; other volumes refuse it as an
    // unsupported request.
    if (!v->SparseFiles) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (!h || h->Node->Directory || h->Fd < 0) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    if (!(h->Access & FILE_WRITE_DATA)) return CompleteIrp(irp, STATUS_ACCESS_DENIED);
    if (stack->Parameters.FileSystemControl.InputBufferLength < sizeof(FILE_ZERO_DATA_INFORMATION)) {
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }
    auto* range = static_cast<PFILE_ZERO_DATA_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
    // BeyondFinalZero is exclusive: a range of 4096 to 8192 covers 4096 bytes.
    int64_t from = range->FileOffset.QuadPart, to = range->BeyondFinalZero.QuadPart;
    if (from < 0 || to < from) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    struct stat st;
    if (fstat(h->Fd, &st) != 0) return CompleteIrp(irp, StatusFromErrno(errno));
    // With a 6000-byte file and a range of 4096 to 8192, to becomes 6000 and 1904 bytes are
    // zeroed; a range starting at or past the end succeeds with nothing done.
    if (to > st.st_size) to = st.st_size;
    if (from >= to) return CompleteIrp(irp, STATUS_SUCCESS);
    // KEEP_SIZE stops fallocate from extending the file, and Linux accepts PUNCH_HOLE only
    // together with KEEP_SIZE.
    int mode = (IsSparse(v, h->Fd) ? FALLOC_FL_PUNCH_HOLE : FALLOC_FL_ZERO_RANGE) | FALLOC_FL_KEEP_SIZE;
    if (fallocate(h->Fd, mode, from, to - from) == 0) return CompleteIrp(irp, STATUS_SUCCESS);
    // Only EOPNOTSUPP falls back to explicit writes; every other failure is mapped to an NT
    // status.
    if (errno != EOPNOTSUPP) return CompleteIrp(irp, StatusFromErrno(errno));
    // A host file system without the operation: the zeros are written.
    static const char zeros[65536] = {};
    for (int64_t at = from; at < to;) {
        // Each write is at most 64 KiB, so 150000 bytes take writes of 65536, 65536 and 18928.
        ssize_t n = pwrite(h->Fd, zeros, (size_t)std::min<int64_t>(sizeof(zeros), to - at), at);
        // An interrupted write is retried at the same offset.
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte result ends the loop with errno's status instead of spinning; a short write
        // just advances by n.
        if (n <= 0) return CompleteIrp(irp, StatusFromErrno(errno));
        at += n;
    }
    return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS FileSystemControl(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    // Only user file-system requests are handled; every other minor function is refused.
    if (stack->MinorFunction != IRP_MN_USER_FS_REQUEST) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    HostHandle* h = HandleOf(stack->FileObject);
    switch (stack->Parameters.FileSystemControl.FsControlCode) {
    case FSCTL_IS_VOLUME_MOUNTED: return CompleteIrp(irp, STATUS_SUCCESS);
    case FSCTL_SET_SPARSE: {
        if (!v->SparseFiles) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
        if (!h || h->Node->Directory || h->Fd < 0) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        // Either write-data or write-attributes access is enough to change sparseness.
        if (!(h->Access & (FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES))) return CompleteIrp(irp, STATUS_ACCESS_DENIED);
        bool sparse = true;
        // A missing or short input buffer means "make sparse"; a full buffer's SetSparse of FALSE
        // clears the flag.
        if (stack->Parameters.FileSystemControl.InputBufferLength >= sizeof(FILE_SET_SPARSE_BUFFER)) {
            sparse = static_cast<PFILE_SET_SPARSE_BUFFER>(irp->AssociatedIrp.SystemBuffer)->SetSparse;
        }
        SetSparse(v, h->Fd, sparse);
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    case FSCTL_SET_ZERO_DATA: return SetZeroData(v, h, irp, stack);
    // Any other control code is reported as an unsupported device request.
    default: return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

} // namespace hostfs
} // namespace ntos
