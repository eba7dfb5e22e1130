// libntfs-3g behind an interface of our own: its headers and the Windows ones cannot meet in one file, so
// only this file includes them.
#define HAVE_TIME_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_CLOCK_GETTIME 1
#define HAVE_STDARG_H 1
#define HAVE_STDINT_H 1
#define HAVE_SYS_TYPES_H 1
// libntfs-3g's headers declare C routines without extern "C".
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/security.h>
#include <ntfs-3g/volume.h>
}

#include "NtfsLibrary.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace ntos::ntfs {
namespace {

// What the device operations reach: the disk and the library's position for read and write.
struct LibraryDisk {
    Disk* Io;
    s64 Position = 0;
};

LibraryDisk* DiskOf(struct ntfs_device* device) { return static_cast<LibraryDisk*>(device->d_private); }

int DeviceOpen(struct ntfs_device* device, int flags) {
    NDevSetOpen(device);
    if ((flags & O_ACCMODE) == O_RDONLY) NDevSetReadOnly(device);
    return 0;
}

int DeviceClose(struct ntfs_device* device) {
    NDevClearOpen(device);
    NDevClearReadOnly(device);
    return 0;
}

s64 DeviceSeek(struct ntfs_device* device, s64 offset, int whence) {
    LibraryDisk* disk = DiskOf(device);
    s64 base = whence == SEEK_CUR ? disk->Position : whence == SEEK_END ? (s64)disk->Io->Length : 0;
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    return disk->Position = base + offset;
}

s64 Transfer(struct ntfs_device* device, void* buffer, s64 count, s64 offset, bool write) {
    Disk* io = DiskOf(device)->Io;
    if (io->Gone || offset < 0 || count < 0) {
        errno = EIO;
        return -1;
    }
    if ((uint64_t)offset >= io->Length) return 0;
    count = std::min<s64>(count, (s64)io->Length - offset);
    if (int error = io->Transfer((uint64_t)offset, buffer, (size_t)count, write)) {
        errno = error;
        return -1;
    }
    if (write) NDevSetDirty(device);
    return count;
}

s64 DevicePread(struct ntfs_device* device, void* buffer, s64 count, s64 offset) {
    return Transfer(device, buffer, count, offset, false);
}

s64 DevicePwrite(struct ntfs_device* device, const void* buffer, s64 count, s64 offset) {
    return Transfer(device, const_cast<void*>(buffer), count, offset, true);
}

s64 DeviceRead(struct ntfs_device* device, void* buffer, s64 count) {
    s64 got = DevicePread(device, buffer, count, DiskOf(device)->Position);
    if (got > 0) DiskOf(device)->Position += got;
    return got;
}

s64 DeviceWrite(struct ntfs_device* device, const void* buffer, s64 count) {
    s64 put = DevicePwrite(device, buffer, count, DiskOf(device)->Position);
    if (put > 0) DiskOf(device)->Position += put;
    return put;
}

int DeviceSync(struct ntfs_device* device) {
    NDevClearDirty(device); // every write went to the disk at once
    return 0;
}

int DeviceStat(struct ntfs_device* device, struct stat* info) {
    std::memset(info, 0, sizeof(*info));
    info->st_mode = S_IFBLK;
    info->st_size = (off_t)DiskOf(device)->Io->Length;
    return 0;
}

int DeviceIoctl(struct ntfs_device* device, unsigned long request, void* argument) {
    if (request == BLKGETSIZE64) {
        *static_cast<uint64_t*>(argument) = DiskOf(device)->Io->Length;
        return 0;
    }
    if (request == BLKSSZGET) {
        *static_cast<int*>(argument) = (int)DiskOf(device)->Io->SectorSize;
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

struct ntfs_device_operations kDeviceOperations = {
    DeviceOpen,  DeviceClose,  DeviceSeek, DeviceRead, DeviceWrite,
    DevicePread, DevicePwrite, DeviceSync, DeviceStat, DeviceIoctl,
};

// The first child of a directory whose name equals the given one without case.
struct Search {
    const std::u16string* Name;
    const Volume::SameName* Same;
    MFT_REF Found = 0;
    bool Hit = false;
};

int MatchEntry(void* context, const ntfschar* name, const int length, const int type, const s64, const MFT_REF mref,
               const unsigned) {
    auto* search = static_cast<Search*>(context);
    if (type == FILE_NAME_DOS) return 0; // the short twin of a long name is matched through the long one
    std::u16string text(length, u'\0');
    for (int i = 0; i < length; i++) text[i] = (char16_t)le16_to_cpu(name[i]);
    if (text == u"." || text == u"..") return 0;
    if (!(*search->Same)(text, *search->Name)) return 0;
    search->Found = mref;
    search->Hit = true;
    return 1; // stops the walk
}

Node NodeOf(ntfs_inode* inode) {
    Node node;
    node.Directory = (inode->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0;
    node.Attributes = le32_to_cpu(inode->flags) & 0xFFFF;
    node.CreationTime = sle64_to_cpu(inode->creation_time);
    node.LastWriteTime = sle64_to_cpu(inode->last_data_change_time);
    node.ChangeTime = sle64_to_cpu(inode->last_mft_change_time);
    node.LastAccessTime = sle64_to_cpu(inode->last_access_time);
    if (!node.Directory) {
        node.Size = (uint64_t)inode->data_size;
        node.Allocated = (uint64_t)inode->allocated_size;
    }
    return node;
}

int ErrorOr(int fallback) { return errno ? errno : fallback; }

} // namespace

class InodeHolder {
public:
    explicit InodeHolder(ntfs_inode* inode = nullptr) : inode_(inode) {}
    ~InodeHolder() { Reset(); }
    InodeHolder(const InodeHolder&) = delete;
    InodeHolder& operator=(const InodeHolder&) = delete;
    ntfs_inode* Get() const { return inode_; }
    // Closing writes the inode out when it changed; -1 with errno when that write failed.
    int Reset(ntfs_inode* inode = nullptr) {
        int result = Close(inode_);
        inode_ = inode;
        return result;
    }

private:
    // The library keeps an inode whose write fails, for the caller to try again; the disk that refused it
    // is not asked twice. The changes it could not take are dropped instead (they live in the inode alone:
    // its record, its attribute list, the names its folders' indexes are to get), and the inode is freed.
    // Written out first, a clean inode is never written by the close, so the close cannot fail.
    static int Close(ntfs_inode* inode) {
        if (!inode) return 0;
        if ((NInoDirty(inode) || NInoAttrListDirty(inode)) && ntfs_inode_sync(inode)) {
            int error = errno;
            DropChanges(inode);
            ntfs_inode_real_close(inode);
            errno = error;
            return -1;
        }
        return ntfs_inode_close(inode);
    }
    static void DropChanges(ntfs_inode* inode) {
        NInoClearDirty(inode);
        NInoAttrListClearDirty(inode);
        NInoFileNameClearDirty(inode);
        for (s32 i = 0; i < inode->nr_extents; i++) NInoClearDirty(inode->extent_nis[i]);
    }

    ntfs_inode* inode_;
};

struct Volume::State {
    LibraryDisk Device;
    ntfs_volume* Mounted = nullptr;
};

Volume::Volume(Disk disk, SameName same) : disk_(std::move(disk)), same_(std::move(same)), state_(new State) {
    state_->Device.Io = &disk_;
}

Volume::~Volume() {
    disk_.Gone = true;
    Unmount();
}

int Volume::Mount() {
    if (state_->Mounted) return 0;
    state_->Device.Position = 0;
    struct ntfs_device* device = ntfs_device_alloc("volume", 0, &kDeviceOperations, &state_->Device);
    if (!device) return ENOMEM;
    errno = 0;
    state_->Mounted = ntfs_device_mount(device, NTFS_MNT_NONE);
    if (!state_->Mounted) {
        int error = ErrorOr(EIO);
        ntfs_device_free(device);
        return error;
    }
    return 0;
}

int Volume::Unmount() {
    if (!state_->Mounted) return 0;
    int result = ntfs_umount(state_->Mounted, FALSE); // frees the device too
    state_->Mounted = nullptr;
    return result ? ErrorOr(EIO) : 0;
}

int Volume::Open(const Path& path, size_t depth, InodeHolder* inode) {
    if (int error = Mount()) return error;
    errno = 0;
    ntfs_inode* root = ntfs_inode_open(state_->Mounted, FILE_root);
    if (!root) return ErrorOr(EIO);
    inode->Reset(root);
    for (size_t i = 0; i < depth; i++) {
        bool last = i + 1 == path.size();
        if (!(inode->Get()->mrec->flags & MFT_RECORD_IS_DIRECTORY)) return ENOTDIR; // a file on the way
        Search search{&path[i], &same_};
        s64 position = 0;
        errno = 0;
        if (ntfs_readdir(inode->Get(), &position, &search, MatchEntry) && !search.Hit) return ErrorOr(EIO);
        if (!search.Hit) return last ? ENOENT : ENOTDIR;
        ntfs_inode* child = ntfs_inode_open(state_->Mounted, MREF(search.Found));
        if (!child) return ErrorOr(EIO);
        inode->Reset(child);
    }
    if (depth < path.size() && !(inode->Get()->mrec->flags & MFT_RECORD_IS_DIRECTORY)) return ENOTDIR;
    return 0;
}

int Volume::Find(const Path& path, Node* node) {
    InodeHolder inode;
    int error = Open(path, path.size(), &inode);
    if (!error) *node = NodeOf(inode.Get());
    return error;
}

int Volume::CreateFolder(const Path& path, Node* node) {
    if (path.empty()) return EEXIST;
    InodeHolder parent;
    if (int error = Open(path, path.size() - 1, &parent)) return error;
    std::vector<ntfschar> name;
    for (char16_t c : path.back()) name.push_back(cpu_to_le16(c));
    errno = 0;
    ntfs_inode* made = ntfs_create(parent.Get(), 0, name.data(), (u8)name.size(), S_IFDIR);
    if (!made) return ErrorOr(EIO);
    InodeHolder folder(made);
    *node = NodeOf(made);
    return folder.Reset() ? ErrorOr(EIO) : 0;
}

int Volume::SetCompressed(const Path& path, bool compressed) {
    InodeHolder inode;
    if (int error = Open(path, path.size(), &inode)) return error;
    le32 attributes = inode.Get()->flags & ~FILE_ATTR_COMPRESSED;
    if (compressed) attributes |= FILE_ATTR_COMPRESSED;
    // For a folder the library marks its index root too, which is what new files inherit.
    errno = 0;
    if (ntfs_set_ntfs_attrib(inode.Get(), reinterpret_cast<const char*>(&attributes), sizeof(attributes), 0))
        return ErrorOr(EIO);
    return inode.Reset() ? ErrorOr(EIO) : 0;
}

} // namespace ntos::ntfs
