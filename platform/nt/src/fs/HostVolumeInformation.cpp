// Volume information of host drives: size, label, serial number and file-system attributes.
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

NTSTATUS QueryVolume(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    ULONG length = stack->Parameters.QueryVolume.Length;
    PVOID out = irp->AssociatedIrp.SystemBuffer;
    struct statvfs fs;
    // A statvfs failure on the volume's host root completes the request with the errno mapped to a
    // status, whatever class was asked.
    if (statvfs(v->Root.c_str(), &fs) != 0) return CompleteIrp(irp, StatusFromErrno(errno));
    // The cluster is the host's fragment size, or 4096 when the host reports 0. It is then raised
    // to at least one sector, so SectorsPerAllocationUnit below is at least 1.
    ULONG cluster = fs.f_frsize ? (ULONG)fs.f_frsize : 4096;
    if (cluster < kBytesPerSector) cluster = kBytesPerSector;
    // Fixed-size records go out whole or not at all: a buffer shorter than the record gets
    // STATUS_INFO_LENGTH_MISMATCH and nothing is copied.
    auto fixed = [&](auto record) {
        if (length < sizeof(record)) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
        std::memcpy(out, &record, sizeof(record));
        return CompleteIrp(irp, STATUS_SUCCESS, sizeof(record));
    };
    // Records ending in a name need only their header to fit; the name is cut to the room left and
    // the cut is reported. With a 12-byte header, an 8-byte name and a 16-byte buffer, 4 bytes are
    // copied and the length field says 4. The IRP then completes with STATUS_BUFFER_OVERFLOW and
    // 16 bytes.
    auto named = [&](ULONG header, const std::u16string& text, ULONG* lengthField) {
        if (length < header) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
        ULONG bytes = (ULONG)(text.size() * sizeof(WCHAR));
        ULONG copied = std::min(bytes, length - header);
        *lengthField = copied;
        std::memcpy(static_cast<char*>(out) + header, text.data(), copied);
        return CompleteIrp(irp, copied < bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, header + copied);
    };
    switch (stack->Parameters.QueryVolume.FsInformationClass) {
    case FileFsSizeInformation: {
        FILE_FS_SIZE_INFORMATION s{};
        // statvfs counts f_blocks and f_bavail in f_frsize units, the same unit the cluster is
        // taken from, so they pass through as allocation units.
        s.TotalAllocationUnits.QuadPart = (LONGLONG)fs.f_blocks;
        s.AvailableAllocationUnits.QuadPart = (LONGLONG)fs.f_bavail;
        s.SectorsPerAllocationUnit = cluster / kBytesPerSector;
        s.BytesPerSector = kBytesPerSector;
        return fixed(s);
    }
    case FileFsFullSizeInformation: {
        FILE_FS_FULL_SIZE_INFORMATION s{};
        s.TotalAllocationUnits.QuadPart = (LONGLONG)fs.f_blocks;
        // Caller-available is what unprivileged users may take (f_bavail); actual-available counts
        // every free block (f_bfree).
        s.CallerAvailableAllocationUnits.QuadPart = (LONGLONG)fs.f_bavail;
        s.ActualAvailableAllocationUnits.QuadPart = (LONGLONG)fs.f_bfree;
        s.SectorsPerAllocationUnit = cluster / kBytesPerSector;
        s.BytesPerSector = kBytesPerSector;
        return fixed(s);
    }
    case FileFsDeviceInformation:
        return fixed(FILE_FS_DEVICE_INFORMATION{FILE_DEVICE_DISK, v->Volume->Characteristics});
    case FileFsAttributeInformation: {
        constexpr ULONG header = offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName);
        if (length >= header) {
            auto* a = static_cast<PFILE_FS_ATTRIBUTE_INFORMATION>(out);
            // Only volumes marked SparseFiles also claim persistent ACLs and sparse-file support.
            a->FileSystemAttributes = v->SparseFiles ? FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK |
                                                           FILE_PERSISTENT_ACLS | FILE_SUPPORTS_SPARSE_FILES
                                                     : FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
            a->MaximumComponentNameLength = 255;
            return named(header, v->FileSystemName, &a->FileSystemNameLength);
        }
        return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
    }
    case FileFsVolumeInformation: {
        constexpr ULONG header = offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel);
        if (length >= header) {
            auto* info = static_cast<PFILE_FS_VOLUME_INFORMATION>(out);
            info->VolumeCreationTime = v->Created;
            info->VolumeSerialNumber = v->Serial;
            info->SupportsObjects = TRUE;
            // The label is always empty, so only the header is returned, with VolumeLabelLength 0.
            return named(header, u"", &info->VolumeLabelLength);
        }
        return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
    }
    default: return CompleteIrp(irp, STATUS_INVALID_INFO_CLASS);
    }
}

} // namespace hostfs
} // namespace ntos
