// Share access: the I/O manager's record of what the opens of one file take (read, write, delete) and let
// others take, kept by the file system in its file's (or volume's) SHARE_ACCESS; each open's part is kept
// in its file object. Opens that take none of the three (attributes only, SYNCHRONIZE) never conflict and
// are not counted.
#include <wdm.h>

namespace {

struct OpenShare {
    bool Read, Write, Delete;
    bool SharedRead, SharedWrite, SharedDelete;
    bool Counted() const { return Read || Write || Delete; }
};

OpenShare ShareOf(ACCESS_MASK access, ULONG share) {
    return {(access & (FILE_EXECUTE | FILE_READ_DATA)) != 0,
            (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0,
            (access & DELETE) != 0,
            (share & FILE_SHARE_READ) != 0,
            (share & FILE_SHARE_WRITE) != 0,
            (share & FILE_SHARE_DELETE) != 0};
}

OpenShare ShareOf(PFILE_OBJECT file) {
    return {file->ReadAccess != 0, file->WriteAccess != 0, file->DeleteAccess != 0,
            file->SharedRead != 0, file->SharedWrite != 0, file->SharedDelete != 0};
}

void Record(PFILE_OBJECT file, const OpenShare& open) {
    file->ReadAccess = open.Read;
    file->WriteAccess = open.Write;
    file->DeleteAccess = open.Delete;
    if (!open.Counted()) return;
    file->SharedRead = open.SharedRead;
    file->SharedWrite = open.SharedWrite;
    file->SharedDelete = open.SharedDelete;
}

// Adds (delta 1) or takes away (delta -1) one open's part.
void Count(PSHARE_ACCESS share, const OpenShare& open, int delta) {
    share->OpenCount += delta;
    share->Readers += open.Read ? delta : 0;
    share->Writers += open.Write ? delta : 0;
    share->Deleters += open.Delete ? delta : 0;
    share->SharedRead += open.SharedRead ? delta : 0;
    share->SharedWrite += open.SharedWrite ? delta : 0;
    share->SharedDelete += open.SharedDelete ? delta : 0;
}

} // namespace

extern "C" NTSTATUS IoCheckShareAccess(ACCESS_MASK DesiredAccess, ULONG DesiredShareAccess, PFILE_OBJECT FileObject,
                                       PSHARE_ACCESS ShareAccess, BOOLEAN Update) {
    OpenShare open = ShareOf(DesiredAccess, DesiredShareAccess);
    Record(FileObject, open);
    if (!open.Counted()) return STATUS_SUCCESS;
    // The new open must share what every earlier open takes, and every earlier open share what it takes.
    ULONG opens = ShareAccess->OpenCount;
    if ((open.Read && ShareAccess->SharedRead < opens) || (open.Write && ShareAccess->SharedWrite < opens) ||
        (open.Delete && ShareAccess->SharedDelete < opens) || (ShareAccess->Readers && !open.SharedRead) ||
        (ShareAccess->Writers && !open.SharedWrite) || (ShareAccess->Deleters && !open.SharedDelete)) {
        return STATUS_SHARING_VIOLATION;
    }
    if (Update) Count(ShareAccess, open, 1);
    return STATUS_SUCCESS;
}

extern "C" VOID IoSetShareAccess(ACCESS_MASK DesiredAccess, ULONG DesiredShareAccess, PFILE_OBJECT FileObject,
                                 PSHARE_ACCESS ShareAccess) {
    OpenShare open = ShareOf(DesiredAccess, DesiredShareAccess);
    Record(FileObject, open);
    *ShareAccess = SHARE_ACCESS{};
    if (open.Counted()) Count(ShareAccess, open, 1);
}

extern "C" VOID IoUpdateShareAccess(PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess) {
    OpenShare open = ShareOf(FileObject);
    if (open.Counted()) Count(ShareAccess, open, 1);
}

extern "C" VOID IoRemoveShareAccess(PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess) {
    OpenShare open = ShareOf(FileObject);
    if (open.Counted()) Count(ShareAccess, open, -1);
}
