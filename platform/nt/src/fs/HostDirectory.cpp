// Directory queries of host folders.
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

namespace {

// Directory queries: the names of a directory (with "." and ".." below the root) matching the scan's
// filter, by long or short name, with the DOS wildcards of FsRtlIsNameInExpression.
bool MatchExpression(std::u16string_view name, std::u16string_view pattern) {
    // Answers directory queries on host folders, one batch of entries per request. The first query
    // of a scan, or a restart, lists the folder into the handle along with the filter. Later
    // queries continue from the handle's Next cursor under its ScanLock. EntryMatches decides each
    // entry through MatchExpression, and WriteEntry lays out one record of the requested class.
    // QueryDirectory places records on 8-byte boundaries and back-patches each record's first
    // ULONG, its next-entry offset, to chain them.
    size_t n = 0, p = 0, starP = std::u16string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size()) {
            char16_t c = pattern[p];
            if (c == u'*' || c == u'<') {
                // A star is remembered; on a later mismatch the pattern resumes after it and the
                // star absorbs one more name character. For example, "*b" against "ab" first fails
                // 'b' against 'a', then matches 'b' at name position 1.
                starP = p++;
                starN = n;
                continue;
            }
            // '?' and '>' match any one character, '"' matches only a dot, and letters compare
            // after upcasing.
            if (c == u'?' || c == u'>' || RtlUpcaseUnicodeChar(c) == RtlUpcaseUnicodeChar(name[n]) ||
                (c == u'"' && name[n] == u'.')) {
                p++;
                n++;
                continue;
            }
        }
        // With no earlier star to fall back on, a mismatch ends the match.
        if (starP == std::u16string_view::npos) return false;
        p = starP + 1;
        n = ++starN;
    }
    // Trailing '*', '<', '>' or '"' may match nothing, so "abc*" matches "abc"; a trailing '?'
    // does not, so "a?" fails on "a".
    while (p < pattern.size() && (pattern[p] == u'*' || pattern[p] == u'<' || pattern[p] == u'>' || pattern[p] == u'"'))
        p++;
    return p == pattern.size();
}

bool EntryMatches(const DirectoryEntry& e, const std::u16string& filter) {
    // An empty or "*" filter accepts every entry without running the matcher.
    if (filter.empty() || filter == u"*") return true;
    // The short name is tried only when the entry has one.
    return MatchExpression(e.Name, filter) || (!e.ShortName.empty() && MatchExpression(e.ShortName, filter));
}

// Writes one entry of the class at out (space bytes free); returns its size, 0 when it does not fit.
ULONG WriteEntry(HostVolume* v, const DirectoryEntry& e, FILE_INFORMATION_CLASS cls, char* out, ULONG space,
                 ULONG index, bool* cut) {
    ULONG nameOffset;
    switch (cls) {
    case FileDirectoryInformation: nameOffset = offsetof(FILE_DIRECTORY_INFORMATION, FileName); break;
    case FileFullDirectoryInformation: nameOffset = offsetof(FILE_FULL_DIR_INFORMATION, FileName); break;
    case FileBothDirectoryInformation: nameOffset = offsetof(FILE_BOTH_DIR_INFORMATION, FileName); break;
    case FileIdBothDirectoryInformation: nameOffset = offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName); break;
    case FileNamesInformation: nameOffset = offsetof(FILE_NAMES_INFORMATION, FileName); break;
    default: return 0;
    }
    ULONG nameBytes = (ULONG)(e.Name.size() * sizeof(WCHAR));
    // When not even the fixed part fits, nothing is written.
    if (space < nameOffset) return 0;
    *cut = space < nameOffset + nameBytes;
    ULONG copied = *cut ? space - nameOffset : nameBytes;
    // Zeroing the fixed part leaves the next-entry offset and the fields this class does not fill
    // at zero.
    std::memset(out, 0, nameOffset);
    FileFacts f;
    // The return value is ignored, so a failed lookup reports whatever f holds by default.
    Facts(v, e.HostPath, &f);
    auto common = [&](auto* d) {
        d->FileIndex = index;
        d->CreationTime.QuadPart = f.Creation;
        d->LastAccessTime.QuadPart = f.Access;
        d->LastWriteTime.QuadPart = f.Write;
        d->ChangeTime.QuadPart = f.Change;
        d->EndOfFile.QuadPart = f.Size;
        d->AllocationSize.QuadPart = f.Allocation;
        d->FileAttributes = f.Attributes;
        d->FileNameLength = nameBytes;
    };
    auto shortName = [&](auto* d) {
        d->ShortNameLength = (CCHAR)(e.ShortName.size() * sizeof(WCHAR));
        std::memcpy(d->ShortName, e.ShortName.data(), e.ShortName.size() * sizeof(WCHAR));
    };
    switch (cls) {
    case FileDirectoryInformation: common(reinterpret_cast<PFILE_DIRECTORY_INFORMATION>(out)); break;
    case FileFullDirectoryInformation: common(reinterpret_cast<PFILE_FULL_DIR_INFORMATION>(out)); break;
    case FileBothDirectoryInformation: {
        auto* d = reinterpret_cast<PFILE_BOTH_DIR_INFORMATION>(out);
        common(d);
        shortName(d);
        break;
    }
    case FileIdBothDirectoryInformation: {
        auto* d = reinterpret_cast<PFILE_ID_BOTH_DIR_INFORMATION>(out);
        common(d);
        shortName(d);
        // The file ID comes from the host's index in the facts.
        d->FileId.QuadPart = (LONGLONG)f.Index;
        break;
    }
    // FileNamesInformation carries only the index and the name.
    default: {
        auto* d = reinterpret_cast<PFILE_NAMES_INFORMATION>(out);
        d->FileIndex = index;
        d->FileNameLength = nameBytes;
        break;
    }
    }
    std::memcpy(out + nameOffset, e.Name.data(), copied);
    // The size excludes alignment padding; the caller aligns the next record.
    return nameOffset + copied;
}

} // namespace

NTSTATUS QueryDirectory(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    if (stack->MinorFunction != IRP_MN_QUERY_DIRECTORY) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    HostHandle* h = HandleOf(stack->FileObject);
    if (!h || !h->Node->Directory) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    if (!(h->Access & FILE_LIST_DIRECTORY)) return CompleteIrp(irp, STATUS_ACCESS_DENIED);
    // Listing, Next and Filter belong to the handle, so queries on one handle run one at a time.
    std::lock_guard<std::mutex> scan(h->ScanLock);
    bool restart = stack->Flags & SL_RESTART_SCAN, single = stack->Flags & SL_RETURN_SINGLE_ENTRY;
    PUNICODE_STRING filter = stack->Parameters.QueryDirectory.FileName;
    bool first = !h->Scanned || restart; // a scan's first query reports a filter that matches nothing
    // The filter is taken only when a scan starts; later queries' FileName is ignored until a
    // restart.
    if (!h->Scanned || restart) {
        h->Listing = ListDirectory(h->Node->HostPath);
        if (h->Node->HostPath != v->Root) {
            // They are inserted in reverse so "." ends up first and ".." second.
            h->Listing.insert(h->Listing.begin(), {u"..", {}, h->Node->HostPath + "/.."});
            h->Listing.insert(h->Listing.begin(), {u".", {}, h->Node->HostPath});
        }
        h->Next = 0;
        h->Scanned = true;
        if (filter && filter->Length)
            h->Filter.assign(filter->Buffer, filter->Length / sizeof(WCHAR));
        else
            h->Filter = u"*";
    }
    auto* out = static_cast<char*>(BufferOf(irp));
    ULONG length = stack->Parameters.QueryDirectory.Length;
    FILE_INFORMATION_CLASS cls = stack->Parameters.QueryDirectory.FileInformationClass;
    if (cls != FileDirectoryInformation && cls != FileFullDirectoryInformation && cls != FileBothDirectoryInformation &&
        cls != FileIdBothDirectoryInformation && cls != FileNamesInformation) {
        return CompleteIrp(irp, STATUS_INVALID_INFO_CLASS);
    }
    ULONG used = 0, previous = 0;
    bool any = false;
    while (h->Next < h->Listing.size()) {
        const DirectoryEntry& e = h->Listing[h->Next];
        if (!EntryMatches(e, h->Filter)) {
            h->Next++;
            continue;
        }
        // Records start on 8-byte boundaries: after a 90-byte first entry, the next starts at 96.
        ULONG at = (used + 7) & ~7u;
        // Padding can push the start past the buffer, which ends the batch.
        if (at > length) break;
        bool cut = false;
        ULONG size = WriteEntry(v, e, cls, out + at, length - at, (ULONG)h->Next, &cut);
        // A later entry that would be cut is left for the next query; a first entry with no room
        // at all fails with a length mismatch, while a cut first entry is written partially.
        if (size == 0 || (cut && any)) {
            if (!any) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
            break;
        }
        // The previous record's first ULONG gets the distance to this one; the last record keeps
        // the zero from the memset.
        if (any) *reinterpret_cast<ULONG*>(out + previous) = at - previous;
        previous = at;
        used = at + size;
        any = true;
        if (cut) return CompleteIrp(irp, STATUS_BUFFER_OVERFLOW, used); // the entry stays for the next query
        h->Next++;
        // SL_RETURN_SINGLE_ENTRY stops after one written entry.
        if (single) break;
    }
    if (!any) return CompleteIrp(irp, first && h->Filter != u"*" ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES);
    // The byte count runs to the end of the last record, with no trailing padding.
    return CompleteIrp(irp, STATUS_SUCCESS, used);
}

} // namespace hostfs
} // namespace ntos
