// libntfs-3g behind an interface of our own (its headers and the Windows ones cannot meet in one file):
// mounting a volume through read and write callbacks, finding a path without case, creating a folder, and
// the compressed mark of a folder. Errors are errno values; ENOENT means the last component is missing,
// ENOTDIR that one before it is missing or not a folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ntos::ntfs {

struct Disk {
    // Reads or writes bytes of the disk; 0 or an errno value.
    std::function<int(uint64_t offset, void* buffer, size_t length, bool write)> Transfer;
    uint64_t Length = 0;
    unsigned SectorSize = 512;
    bool Gone = false; // every transfer fails (the disk is being deleted)
};

// An inode or a folder as the queries need it; times in 100 ns units since 1601.
struct Node {
    bool Directory = false;
    uint32_t Attributes = 0; // as NTFS keeps them (no directory bit)
    int64_t CreationTime = 0, LastAccessTime = 0, LastWriteTime = 0, ChangeTime = 0;
    uint64_t Size = 0, Allocated = 0;
};

class InodeHolder;

class Volume {
public:
    using Path = std::vector<std::u16string>;
    using SameName = std::function<bool(const std::u16string&, const std::u16string&)>;

    Volume(Disk disk, SameName same);
    ~Volume(); // unmounts without writing
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    Disk& Io() { return disk_; }
    int Find(const Path& path, Node* node);
    int CreateFolder(const Path& path, Node* node);
    int SetCompressed(const Path& path, bool compressed);
    // Writes out what the library holds and unmounts; the next request mounts again.
    int Unmount();

private:
    struct State;
    int Mount();
    int Open(const Path& path, size_t depth, InodeHolder* inode);

    Disk disk_;
    SameName same_;
    std::unique_ptr<State> state_;
};

} // namespace ntos::ntfs
