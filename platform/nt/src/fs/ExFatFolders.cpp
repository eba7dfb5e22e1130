// Folders on exFAT: directories, the allocation bitmap and the up-case table are read from the disk at each
// request (nothing is kept between requests). A folder is a File entry set in its parent: the File entry
// (attributes, times, the set's checksum), a Stream Extension (name length and hash, first cluster, length)
// and File Name entries of 15 UTF-16 units each. Names are matched through the volume's up-case table.
// A new folder gets one zeroed cluster, marked in the bitmap and left off the FAT (it is contiguous); a
// full directory grows by a cluster, converting a contiguous one to a FAT chain when the cluster after it
// is taken. The boot sector's PercentInUse follows the bitmap (it is outside the boot region's checksum).
#include "VolumeFolders.h"
#include "DiskBytes.h"

#include <nt/file.h>

#include <algorithm>
#include <cstring>

namespace ntos {
// Named apart from the FAT folders' helpers, which share names with these and may share a unity batch.
namespace exfat {
namespace {

constexpr size_t kEntry = 32;
constexpr uint8_t kTypeFile = 0x85, kTypeStream = 0xC0, kTypeName = 0xC1;
constexpr uint8_t kTypeBitmap = 0x81, kTypeUpcase = 0x82;
constexpr uint8_t kInUse = 0x80;
constexpr uint8_t kAllocationPossible = 0x01, kNoFatChain = 0x02; // GeneralSecondaryFlags
constexpr uint16_t kAttrDirectory = 0x10;
constexpr size_t kNameUnits = 15; // UTF-16 units in one File Name entry
constexpr ULONG kEndOfChain = 0xFFFFFFFF;
constexpr ULONGLONG kLargestDirectory = 256ull << 20;
constexpr ULONGLONG kPercentInUseOffset = 112; // in the boot sector
constexpr uint8_t kUtcOffsetValid = 0x80;

using namespace diskbytes;

// The checksum of an entry set: every byte of it but the checksum field of the File entry.
uint16_t SetChecksum(const uint8_t* set, size_t bytes) {
    uint16_t sum = 0;
    for (size_t i = 0; i < bytes; i++) {
        if (i == 2 || i == 3) continue;
        sum = (uint16_t)((sum & 1 ? 0x8000 : 0) + (sum >> 1) + set[i]);
    }
    return sum;
}

// The hash of an up-cased name, over each UTF-16 unit's low byte and then its high byte.
uint16_t NameHash(const std::u16string& upcased) {
    uint16_t hash = 0;
    for (char16_t c : upcased) {
        for (uint8_t b : {(uint8_t)c, (uint8_t)(c >> 8)}) hash = (uint16_t)((hash & 1 ? 0x8000 : 0) + (hash >> 1) + b);
    }
    return hash;
}

// A timestamp field (FAT's date above its time) with its 10 ms increment, written in UTC.
uint32_t ToStamp(LARGE_INTEGER time, uint8_t* tenMs) {
    uint16_t date, clock;
    uint8_t hundredths;
    folders::ToFatTime(time, false, &date, &clock, &hundredths);
    if (tenMs) *tenMs = hundredths;
    return (uint32_t)date << 16 | clock;
}

// A timestamp read back: UTC less the offset when the offset is valid, else local time.
LARGE_INTEGER FromStamp(uint32_t stamp, uint8_t tenMs, uint8_t utcOffset) {
    bool valid = utcOffset & kUtcOffsetValid;
    LARGE_INTEGER time = folders::FromFatTime((uint16_t)(stamp >> 16), (uint16_t)stamp, tenMs, !valid);
    if (valid && time.QuadPart) {
        int quarters = (int8_t)(uint8_t)(utcOffset << 1) >> 1; // seven bits, signed
        time.QuadPart -= (LONGLONG)quarters * 15 * 60 * 10000000;
    }
    return time;
}

// Where each 32-byte entry of a run lies on the disk, and their bytes.
struct EntrySet {
    std::vector<ULONGLONG> Offsets;
    std::vector<uint8_t> Bytes;
};

// A directory read from the disk: its clusters and bytes, and (but for the root) its own entry set in
// its parent, rewritten when it grows.
struct Directory {
    std::vector<ULONG> Clusters;
    std::vector<uint8_t> Bytes;
    bool Contiguous = false; // NoFatChain: the clusters follow one another and the FAT is not used
    EntrySet Owner;
    size_t Entries() const { return Bytes.size() / kEntry; }
};

// A name found in a directory.
struct Entry {
    EntrySet Set;
    FolderFacts Facts;
    ULONG FirstCluster = 0;
    ULONGLONG DataLength = 0;
    bool Contiguous = false;
};

// What each request reads first: the up-case table, the allocation bitmap and the root directory.
struct Volume {
    std::vector<char16_t> Upcase;
    std::vector<ULONG> BitmapClusters;
    std::vector<uint8_t> Bitmap;
    ULONGLONG Free = 0;
    Directory Root;
};

class ExFatFolders final : public VolumeFolders {
public:
    ExFatFolders(DiskAccess disk, const BootSectorFacts& f)
        : disk_(disk), f_(f), cluster_(f.BytesPerSector * f.SectorsPerCluster) {}

    NTSTATUS Find(const FolderPath& path, FolderFacts* facts) override {
        if (path.empty()) {
            *facts = RootFacts();
            return STATUS_SUCCESS;
        }
        Volume volume;
        Directory parent;
        Entry entry;
        NTSTATUS status = Load(&volume);
        if (NT_SUCCESS(status)) status = Walk(volume, path, path.size() - 1, &parent);
        if (NT_SUCCESS(status)) status = Lookup(volume, parent, path.back(), &entry);
        if (NT_SUCCESS(status)) *facts = entry.Facts;
        return status;
    }

    NTSTATUS CreateFolder(const FolderPath& path, FolderFacts* facts) override {
        if (path.empty()) return STATUS_OBJECT_NAME_COLLISION;
        Volume volume;
        Directory parent;
        Entry entry;
        NTSTATUS status = Load(&volume);
        if (NT_SUCCESS(status)) status = Walk(volume, path, path.size() - 1, &parent);
        if (!NT_SUCCESS(status)) return status;
        status = Lookup(volume, parent, path.back(), &entry);
        if (NT_SUCCESS(status)) return STATUS_OBJECT_NAME_COLLISION;
        if (status != STATUS_OBJECT_NAME_NOT_FOUND) return status;

        std::vector<uint8_t> set = BuildSet(volume, path.back());
        size_t count = set.size() / kEntry, first;
        while (!FreeRun(parent, count, &first)) {
            status = Grow(&volume, &parent);
            if (!NT_SUCCESS(status)) return status;
        }
        ULONG cluster;
        status = Allocate(&volume, 0, &cluster);
        if (!NT_SUCCESS(status)) return status;
        status = ZeroCluster(cluster);
        if (NT_SUCCESS(status)) {
            Put32(&set[kEntry + 20], cluster);
            Put16(&set[2], SetChecksum(set.data(), set.size()));
            std::memcpy(&parent.Bytes[first * kEntry], set.data(), set.size());
            status = WriteEntries(DirectorySlots(parent, first, count), set.data());
        }
        if (!NT_SUCCESS(status)) {
            Release(&volume, cluster);
            return status;
        }
        *facts = FactsOf(set.data());
        return STATUS_SUCCESS;
    }

private:
    ULONGLONG ClusterOffset(ULONG n) const { return f_.ClusterHeapOffset + (ULONGLONG)(n - 2) * cluster_; }
    bool InHeap(ULONGLONG n) const { return n >= 2 && n < f_.TotalClusters + 2; }

    FolderFacts RootFacts() const {
        FolderFacts facts;
        facts.Directory = true;
        facts.Attributes = FILE_ATTRIBUTE_DIRECTORY;
        return facts;
    }

    FolderFacts FactsOf(const uint8_t* set) const {
        FolderFacts facts;
        uint16_t attributes = U16(set + 4);
        facts.Directory = (attributes & kAttrDirectory) != 0;
        facts.Attributes = attributes & 0x37;
        if (!facts.Attributes) facts.Attributes = FILE_ATTRIBUTE_NORMAL;
        facts.CreationTime = FromStamp(U32(set + 8), set[20], set[22]);
        facts.LastWriteTime = facts.ChangeTime = FromStamp(U32(set + 12), set[21], set[23]);
        facts.LastAccessTime = FromStamp(U32(set + 16), 0, set[24]);
        if (!facts.Directory) {
            facts.EndOfFile = U64(set + kEntry + 24);
            facts.AllocationSize = (facts.EndOfFile + cluster_ - 1) / cluster_ * cluster_;
        }
        return facts;
    }

    NTSTATUS ReadFat(ULONG n, ULONG* value) const {
        uint8_t bytes[4];
        NTSTATUS status = disk_.Read(f_.FatOffset + 4ull * n, bytes, 4);
        if (NT_SUCCESS(status)) *value = U32(bytes);
        return status;
    }

    NTSTATUS WriteFat(ULONG n, ULONG value) const {
        uint8_t bytes[4];
        Put32(bytes, value);
        return disk_.Write(f_.FatOffset + 4ull * n, bytes, 4);
    }

    // The clusters of a stream: `length` bytes of them (all up to the end mark when 0), one after another
    // or along the FAT.
    NTSTATUS ChainOf(ULONG first, ULONGLONG length, bool contiguous, std::vector<ULONG>* chain) const {
        chain->clear();
        ULONGLONG count = (length + cluster_ - 1) / cluster_;
        if (length && (contiguous ? !InHeap(first) || !InHeap(first + count - 1) : count > f_.TotalClusters))
            return STATUS_DISK_CORRUPT_ERROR;
        if (contiguous) {
            for (ULONGLONG i = 0; i < count; i++) chain->push_back(first + (ULONG)i);
            return STATUS_SUCCESS;
        }
        for (ULONG n = first;;) {
            if (!InHeap(n) || chain->size() >= f_.TotalClusters) return STATUS_DISK_CORRUPT_ERROR;
            chain->push_back(n);
            if (length && chain->size() == count) return STATUS_SUCCESS;
            NTSTATUS status = ReadFat(n, &n);
            if (!NT_SUCCESS(status)) return status;
            if (n == kEndOfChain) return length ? STATUS_DISK_CORRUPT_ERROR : STATUS_SUCCESS;
        }
    }

    // The bytes of the clusters, read a run of neighbours at a time.
    NTSTATUS ReadClusters(const std::vector<ULONG>& chain, std::vector<uint8_t>* bytes) const {
        bytes->assign(chain.size() * cluster_, 0);
        for (size_t i = 0; i < chain.size();) {
            size_t end = i + 1;
            while (end < chain.size() && chain[end] == chain[i] + (end - i)) end++;
            NTSTATUS status = disk_.Read(ClusterOffset(chain[i]), &(*bytes)[i * cluster_], (end - i) * cluster_);
            if (!NT_SUCCESS(status)) return status;
            i = end;
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS ReadDirectory(ULONG first, ULONGLONG length, bool contiguous, Directory* dir) const {
        dir->Contiguous = contiguous;
        NTSTATUS status = ChainOf(first, length, contiguous, &dir->Clusters);
        if (NT_SUCCESS(status)) status = ReadClusters(dir->Clusters, &dir->Bytes);
        return status;
    }

    // The root directory, and through it the allocation bitmap and the up-case table (decompressed: a
    // 0xFFFF entry is followed by the length of a run of characters that map to themselves).
    NTSTATUS Load(Volume* v) const {
        NTSTATUS status = ReadDirectory(f_.RootDirectoryCluster, 0, false, &v->Root);
        if (!NT_SUCCESS(status)) return status;
        const uint8_t *bitmap = nullptr, *upcase = nullptr;
        for (size_t i = 0; i < v->Root.Entries(); i++) {
            const uint8_t* e = &v->Root.Bytes[i * kEntry];
            if (e[0] == 0) break;
            if (e[0] == kTypeBitmap && !bitmap && !(e[1] & 1)) bitmap = e;
            if (e[0] == kTypeUpcase && !upcase) upcase = e;
        }
        if (!bitmap || !upcase || U64(bitmap + 24) < (f_.TotalClusters + 7) / 8) return STATUS_DISK_CORRUPT_ERROR;
        std::vector<ULONG> chain;
        std::vector<uint8_t> table;
        status = ChainOf(U32(bitmap + 20), U64(bitmap + 24), false, &v->BitmapClusters);
        if (NT_SUCCESS(status)) status = ReadClusters(v->BitmapClusters, &v->Bitmap);
        if (NT_SUCCESS(status)) status = ChainOf(U32(upcase + 20), U64(upcase + 24), false, &chain);
        if (NT_SUCCESS(status)) status = ReadClusters(chain, &table);
        if (!NT_SUCCESS(status)) return status;
        v->Free = CountFreeBitmapClusters(v->Bitmap.data(), v->Bitmap.size(), f_.TotalClusters);
        v->Upcase.resize(0x10000);
        for (size_t c = 0; c < v->Upcase.size(); c++) v->Upcase[c] = (char16_t)c;
        size_t units = std::min<ULONGLONG>(U64(upcase + 24), table.size()) / 2;
        for (size_t i = 0, c = 0; i < units && c < v->Upcase.size(); i++) {
            uint16_t value = U16(&table[i * 2]);
            if (value == 0xFFFF && i + 1 < units)
                c += U16(&table[++i * 2]);
            else
                v->Upcase[c++] = (char16_t)value;
        }
        return STATUS_SUCCESS;
    }

    std::u16string Upcased(const Volume& v, const std::u16string& name) const {
        std::u16string out(name);
        for (char16_t& c : out) c = v.Upcase[c];
        return out;
    }

    ULONGLONG SlotOffset(const Directory& dir, size_t slot) const {
        return ClusterOffset(dir.Clusters[slot * kEntry / cluster_]) + slot * kEntry % cluster_;
    }

    std::vector<ULONGLONG> DirectorySlots(const Directory& dir, size_t first, size_t count) const {
        std::vector<ULONGLONG> offsets;
        for (size_t slot = first; slot < first + count; slot++) offsets.push_back(SlotOffset(dir, slot));
        return offsets;
    }

    // Writes 32-byte entries to where they lie, neighbours together.
    NTSTATUS WriteEntries(const std::vector<ULONGLONG>& offsets, const uint8_t* bytes) const {
        for (size_t i = 0; i < offsets.size();) {
            size_t end = i + 1;
            while (end < offsets.size() && offsets[end] == offsets[i] + (end - i) * kEntry) end++;
            NTSTATUS status = disk_.Write(offsets[i], bytes + i * kEntry, (end - i) * kEntry);
            if (!NT_SUCCESS(status)) return status;
            i = end;
        }
        return STATUS_SUCCESS;
    }

    // Finds a name among a directory's File entry sets, compared through the up-case table.
    NTSTATUS Lookup(const Volume& v, const Directory& dir, const std::u16string& name, Entry* found) const {
        std::u16string key = Upcased(v, name);
        uint16_t hash = NameHash(key);
        for (size_t i = 0; i < dir.Entries(); i++) {
            const uint8_t* e = &dir.Bytes[i * kEntry];
            if (e[0] == 0) break;
            size_t count = e[1];
            if (e[0] != kTypeFile || count < 2 || i + count >= dir.Entries()) continue;
            const uint8_t* stream = e + kEntry;
            size_t length = stream[3];
            if (stream[0] != kTypeStream || length != key.size() || U16(stream + 4) != hash ||
                count < 1 + (length + kNameUnits - 1) / kNameUnits)
                continue;
            std::u16string stored;
            for (size_t k = 0; stored.size() < length; k++) {
                const uint8_t* n = stream + (k + 1) * kEntry;
                if (n[0] != kTypeName) break;
                for (size_t u = 0; u < kNameUnits && stored.size() < length; u++) stored.push_back(U16(n + 2 + 2 * u));
            }
            if (Upcased(v, stored) != key) {
                i += count;
                continue;
            }
            found->Set.Bytes.assign(e, e + (count + 1) * kEntry);
            found->Set.Offsets = DirectorySlots(dir, i, count + 1);
            found->Facts = FactsOf(e);
            found->FirstCluster = U32(stream + 20);
            found->DataLength = U64(stream + 24);
            found->Contiguous = stream[1] & kNoFatChain;
            return STATUS_SUCCESS;
        }
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }

    // Reads the folder that the first `depth` components of the path name.
    NTSTATUS Walk(const Volume& v, const FolderPath& path, size_t depth, Directory* dir) const {
        *dir = v.Root;
        for (size_t i = 0; i < depth; i++) {
            Entry entry;
            NTSTATUS status = Lookup(v, *dir, path[i], &entry);
            if (status == STATUS_OBJECT_NAME_NOT_FOUND || (NT_SUCCESS(status) && !entry.Facts.Directory))
                return STATUS_OBJECT_PATH_NOT_FOUND;
            if (!NT_SUCCESS(status)) return status;
            if (!entry.FirstCluster || !entry.DataLength) return STATUS_DISK_CORRUPT_ERROR;
            *dir = Directory{};
            status = ReadDirectory(entry.FirstCluster, entry.DataLength, entry.Contiguous, dir);
            if (!NT_SUCCESS(status)) return status;
            dir->Owner = std::move(entry.Set);
        }
        return STATUS_SUCCESS;
    }

    // The new folder's entry set, its first cluster and checksum still to be filled in.
    std::vector<uint8_t> BuildSet(const Volume& v, const std::u16string& name) const {
        size_t names = (name.size() + kNameUnits - 1) / kNameUnits;
        std::vector<uint8_t> set((2 + names) * kEntry, 0);
        uint8_t* file = set.data();
        file[0] = kTypeFile;
        file[1] = (uint8_t)(1 + names);
        Put16(file + 4, kAttrDirectory);
        LARGE_INTEGER now = folders::Now();
        uint32_t stamp = ToStamp(now, &file[20]);
        file[21] = file[20];
        Put32(file + 8, stamp);
        Put32(file + 12, stamp);
        Put32(file + 16, ToStamp(now, nullptr));
        file[22] = file[23] = file[24] = kUtcOffsetValid; // UTC
        uint8_t* stream = file + kEntry;
        stream[0] = kTypeStream;
        stream[1] = kAllocationPossible | kNoFatChain;
        stream[3] = (uint8_t)name.size();
        Put16(stream + 4, NameHash(Upcased(v, name)));
        Put64(stream + 8, cluster_);
        Put64(stream + 24, cluster_);
        for (size_t k = 0; k < names; k++) {
            uint8_t* n = stream + (k + 1) * kEntry;
            n[0] = kTypeName;
            for (size_t u = 0; u < kNameUnits && k * kNameUnits + u < name.size(); u++)
                Put16(n + 2 + 2 * u, name[k * kNameUnits + u]);
        }
        return set;
    }

    // `count` neighbouring entries not in use (deleted ones, or past the end of the directory).
    bool FreeRun(const Directory& dir, size_t count, size_t* first) const {
        size_t run = 0;
        for (size_t slot = 0; slot < dir.Entries(); slot++) {
            run = dir.Bytes[slot * kEntry] & kInUse ? 0 : run + 1;
            if (run == count) {
                *first = slot + 1 - count;
                return true;
            }
        }
        return false;
    }

    bool IsFree(const Volume& v, ULONG n) const { return !(v.Bitmap[(n - 2) / 8] & (1u << ((n - 2) % 8))); }

    // Marks a cluster's bit and writes the byte holding it, then the boot sector's share in use.
    NTSTATUS SetBit(Volume* v, ULONG n, bool used) const {
        size_t byte = (n - 2) / 8;
        uint8_t mask = (uint8_t)(1u << ((n - 2) % 8));
        v->Bitmap[byte] = used ? v->Bitmap[byte] | mask : v->Bitmap[byte] & ~mask;
        NTSTATUS status =
            disk_.Write(ClusterOffset(v->BitmapClusters[byte / cluster_]) + byte % cluster_, &v->Bitmap[byte], 1);
        if (!NT_SUCCESS(status)) return status;
        v->Free = used ? v->Free - 1 : v->Free + 1;
        UpdatePercentInUse(*v);
        return STATUS_SUCCESS;
    }

    // PercentInUse, rounded down; 0xFF (not known) is left as it is.
    void UpdatePercentInUse(const Volume& v) const {
        uint8_t old, percent = (uint8_t)((f_.TotalClusters - v.Free) * 100 / std::max<ULONGLONG>(f_.TotalClusters, 1));
        if (NT_SUCCESS(disk_.Read(kPercentInUseOffset, &old, 1)) && old != 0xFF && old != percent)
            disk_.Write(kPercentInUseOffset, &percent, 1);
    }

    // A free cluster: `preferred` when it is free, else the lowest.
    NTSTATUS Allocate(Volume* v, ULONG preferred, ULONG* cluster) const {
        ULONG n = 0;
        if (InHeap(preferred) && IsFree(*v, preferred)) {
            n = preferred;
        } else {
            for (ULONGLONG byte = 0; byte < (f_.TotalClusters + 7) / 8 && !n; byte++) {
                if (v->Bitmap[byte] == 0xFF) continue;
                for (ULONG bit = 0; bit < 8 && !n; bit++) {
                    ULONGLONG candidate = byte * 8 + bit + 2;
                    if (InHeap(candidate) && IsFree(*v, (ULONG)candidate)) n = (ULONG)candidate;
                }
            }
        }
        if (!n) return STATUS_DISK_FULL;
        NTSTATUS status = SetBit(v, n, true);
        if (NT_SUCCESS(status)) *cluster = n;
        return status;
    }

    void Release(Volume* v, ULONG n) const { SetBit(v, n, false); }

    NTSTATUS ZeroCluster(ULONG n) const {
        std::vector<uint8_t> zero(cluster_, 0);
        return disk_.Write(ClusterOffset(n), zero.data(), zero.size());
    }

    // A full directory gets one more cluster, zeroed: the one after its last when that is free (a
    // contiguous directory stays so), else any, along the FAT (a contiguous one is first given a FAT chain
    // for the clusters it has). Its own entry set then records the new length.
    NTSTATUS Grow(Volume* v, Directory* dir) const {
        if ((dir->Clusters.size() + 1) * (ULONGLONG)cluster_ > kLargestDirectory) return STATUS_DISK_FULL;
        ULONG last = dir->Clusters.back(), next;
        NTSTATUS status = Allocate(v, last + 1, &next);
        if (!NT_SUCCESS(status)) return status;
        status = ZeroCluster(next);
        bool contiguous = dir->Contiguous && next == last + 1;
        if (dir->Contiguous && !contiguous) {
            for (size_t i = 0; i + 1 < dir->Clusters.size() && NT_SUCCESS(status); i++)
                status = WriteFat(dir->Clusters[i], dir->Clusters[i + 1]);
        }
        if (NT_SUCCESS(status) && !contiguous) status = WriteFat(next, kEndOfChain);
        if (NT_SUCCESS(status) && !contiguous) status = WriteFat(last, next);
        if (NT_SUCCESS(status) && !dir->Owner.Bytes.empty()) {
            std::vector<uint8_t>& set = dir->Owner.Bytes;
            uint8_t* stream = &set[kEntry];
            ULONGLONG length = (dir->Clusters.size() + 1) * (ULONGLONG)cluster_;
            stream[1] = (uint8_t)(contiguous ? stream[1] | kNoFatChain : stream[1] & ~kNoFatChain);
            Put64(stream + 8, length);
            Put64(stream + 24, length);
            Put16(&set[2], SetChecksum(set.data(), set.size()));
            status = WriteEntries(dir->Owner.Offsets, set.data());
        }
        if (!NT_SUCCESS(status)) {
            Release(v, next);
            return status;
        }
        dir->Contiguous = contiguous;
        dir->Clusters.push_back(next);
        dir->Bytes.resize(dir->Bytes.size() + cluster_, 0);
        return STATUS_SUCCESS;
    }

    DiskAccess disk_;
    BootSectorFacts f_;
    ULONG cluster_;
};

} // namespace
} // namespace exfat

std::unique_ptr<VolumeFolders> MakeExFatFolders(DiskAccess disk, const BootSectorFacts& facts) {
    return std::make_unique<exfat::ExFatFolders>(disk, facts);
}

} // namespace ntos
