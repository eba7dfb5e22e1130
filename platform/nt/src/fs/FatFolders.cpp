// Folders on FAT12/16 and FAT32: directories are read whole from the disk at each request (nothing is kept
// between requests), names are matched without case against the long name and the short name, and a new
// folder gets one cluster (marked in every FAT copy, and counted in FAT32's FSInfo) holding its "." and
// ".." entries, plus a short entry in its parent led by long-name entries unless its name is a short name
// already. A full chained directory grows by a cluster; FAT12/16's fixed root cannot. The count of free
// clusters is the one thing kept: counted in the first FAT when first asked, then changed with each cluster
// taken or given back, and counted again after a flush (a lock or a dismount lets others write the FAT).
#include "VolumeFolders.h"
#include "DiskBytes.h"

#include <nt/file.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace ntos {
namespace {

constexpr size_t kSlot = 32;
constexpr uint8_t kAttrDirectory = 0x10, kAttrLabel = 0x08, kAttrLongName = 0x0F;
// Both bits live in byte 12 of a short entry and are set only when that part of the name was all
// lowercase, so ShortNameText can turn the stored uppercase bytes back to lowercase.
constexpr uint8_t kLowerBase = 0x08, kLowerExtension = 0x10; // the case bits of a short entry

using namespace diskbytes;

// Rotates the running sum right by one bit and adds the next byte, over all 11 name bytes; e.g.
// sum 3 with next byte 0x41 gives 0x81 + 0x41 = 0xC2. Each long-name entry stores this in byte 13,
// which ties it to the short entry after it.
uint8_t ShortNameChecksum(const uint8_t* name) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; i++) sum = (uint8_t)(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

// AsShortName rejects a name holding any other character (space, dot, non-ASCII); MakeShortName
// writes '_' in its place instead.
bool FatShortNameCharacter(char16_t c) {
    if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) return true;
    return std::u16string_view(u"!#$%&'()-@^_`{}~").find(c) != std::u16string_view::npos;
}

// Whether a name is a short name as it stands (each part in one case), and its 11 bytes and case bits.
bool AsShortName(const std::u16string& name, uint8_t* out, uint8_t* caseBits) {
    // Splits at the first dot. A second dot lands in the extension and is rejected, as are "name."
    // (empty extension) and ".x" (empty base); a name with no dot has an empty extension.
    size_t dot = name.find(u'.');
    std::u16string base = name.substr(0, dot), extension = dot == std::u16string::npos ? u"" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || extension.size() > 3 ||
        (dot != std::u16string::npos && (extension.empty() || extension.find(u'.') != std::u16string::npos)))
        return false;
    *caseBits = 0;
    // The result is 8 base bytes and 3 extension bytes, space padded; e.g. "readme.txt" gives
    // "README  TXT" with both lowercase bits set.
    std::memset(out, ' ', 11);
    // Fails on a character outside the short set or on mixed case in one part ("Readme"), which
    // forces a long name. A part with no letters, such as digits only, sets no case bit.
    auto part = [&](const std::u16string& text, uint8_t* to, uint8_t lowerBit) {
        bool lower = false, upper = false;
        for (size_t i = 0; i < text.size(); i++) {
            char16_t c = text[i];
            if (!FatShortNameCharacter(c)) return false;
            lower |= c >= u'a' && c <= u'z';
            upper |= c >= u'A' && c <= u'Z';
            to[i] = (uint8_t)(c >= u'a' && c <= u'z' ? c - 32 : c);
        }
        if (lower && upper) return false;
        if (lower) *caseBits |= lowerBit;
        return true;
    };
    // The extension is checked only once the base has passed; an empty extension passes with no
    // bit set.
    return part(base, out, kLowerBase) && part(extension, out + 8, kLowerExtension);
}

// The text of a short entry's name, as the directory lists it.
std::u16string ShortNameText(const uint8_t* e) {
    std::u16string text;
    auto part = [&](size_t from, size_t count, bool lower) {
        size_t length = count;
        while (length && e[from + length - 1] == ' ') length--;
        for (size_t i = 0; i < length; i++) {
            // A first byte of 0x05 stands for 0xE5, since 0xE5 in byte 0 marks a deleted entry.
            char16_t c = (char16_t)(from + i == 0 && e[0] == 0x05 ? 0xE5 : e[from + i]);
            text.push_back(lower && c >= u'A' && c <= u'Z' ? (char16_t)(c + 32) : c);
        }
        return length;
    };
    part(0, 8, e[12] & kLowerBase);
    size_t at = text.size();
    if (part(8, 3, e[12] & kLowerExtension)) text.insert(at, 1, u'.');
    return text;
}

// The positions of a long-name entry's 13 characters.
constexpr size_t kLongNameOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// A directory read from the disk: its bytes and where they lie.
struct Directory {
    // SlotOffset and Grow tell the fixed root apart by its empty Clusters, not by this field;
    // CreateFolder passes this value on as the new folder's "..".
    ULONG FirstCluster = 0;      // 0 for FAT12/16's fixed root
    std::vector<ULONG> Clusters; // of a chained directory
    // The whole directory; WriteSlots writes from it, so entries must be placed here first.
    std::vector<uint8_t> Bytes;
    size_t Slots() const { return Bytes.size() / kSlot; }
};

// A name found in a directory.
struct Entry {
    // Slot is the short entry's index in its parent; Cluster joins the low word (byte 26) with the
    // high word (byte 20), used only on FAT32.
    size_t Slot;
    ULONG Cluster;
    FolderFacts Facts;
};

// Every request starts again from the root. CreateFolder runs Walk, BuildEntries, then FreeRun
// with Grow until there is room, then AllocateCluster, WriteFolderCluster and WriteSlots, and
// gives the cluster back if a write fails.
class FatFolders final : public VolumeFolders {
public:
    // Any kind other than Fat12 or Fat16 is treated as 32-bit FAT entries.
    FatFolders(DiskAccess disk, const BootSectorFacts& f)
        : disk_(disk), f_(f), cluster_(f.BytesPerSector * f.SectorsPerCluster),
          bits_(f.Kind == FileSystemKind::Fat12   ? 12
                : f.Kind == FileSystemKind::Fat16 ? 16
                                                  : 32) {}

    // The root has no entry of its own, so its facts carry no times.
    NTSTATUS Find(const FolderPath& path, FolderFacts* facts) override {
        if (path.empty()) {
            *facts = RootFacts();
            return STATUS_SUCCESS;
        }
        Directory parent;
        NTSTATUS status = Walk(path, path.size() - 1, &parent);
        if (!NT_SUCCESS(status)) return status;
        Entry entry;
        status = Lookup(parent, path.back(), &entry);
        if (NT_SUCCESS(status)) *facts = entry.Facts;
        return status;
    }

    NTSTATUS CreateFolder(const FolderPath& path, FolderFacts* facts) override {
        if (path.empty()) return STATUS_OBJECT_NAME_COLLISION;
        Directory parent;
        NTSTATUS status = Walk(path, path.size() - 1, &parent);
        if (!NT_SUCCESS(status)) return status;
        std::vector<uint8_t> entries;
        status = BuildEntries(parent, path.back(), &entries);
        if (!NT_SUCCESS(status)) return status;
        // The long-name entries plus the short entry, which is last.
        size_t count = entries.size() / kSlot, first;
        // Each Grow adds a cluster of zeroed slots; on the fixed root it fails with
        // STATUS_DISK_FULL and ends the loop.
        while (!FreeRun(parent, count, &first)) {
            status = Grow(&parent);
            if (!NT_SUCCESS(status)) return status;
        }
        ULONG cluster;
        // The cluster is taken only once the parent has room, so a failed Grow leaves no folder
        // cluster marked in use.
        status = AllocateCluster(&cluster);
        if (!NT_SUCCESS(status)) return status;
        uint8_t* entry = &entries[entries.size() - kSlot];
        // FAT12/16 keep the high word zero.
        Put16(entry + 20, bits_ == 32 ? cluster >> 16 : 0);
        Put16(entry + 26, cluster & 0xFFFF);
        // The folder's own cluster is written before the parent's entries that name it;
        // parent.FirstCluster is 0 for FAT12/16's root.
        status = WriteFolderCluster(cluster, entry, parent.FirstCluster);
        if (NT_SUCCESS(status)) {
            // Copied into parent.Bytes because WriteSlots writes from there.
            std::memcpy(&parent.Bytes[first * kSlot], entries.data(), entries.size());
            status = WriteSlots(parent, first, count);
        }
        if (!NT_SUCCESS(status)) {
            FreeCluster(cluster);
            return status;
        }
        *facts = FactsOf(entry);
        return STATUS_SUCCESS;
    }

    bool FreeClusters(ULONGLONG* free) override {
        if (!free_) {
            std::vector<uint8_t> fat;
            // Covers entries 0 to TotalClusters+1 and no more than one FAT; e.g. FAT16 with 1000
            // clusters reads (1002*16+7)/8 = 2004 bytes.
            ULONGLONG bytes = std::min<ULONGLONG>(f_.FatBytes, ((f_.TotalClusters + 2) * bits_ + 7) / 8);
            // On a failed read, false is returned and nothing is cached, so the next call tries
            // again.
            if (!NT_SUCCESS(disk_.Read(f_.FatOffset, (size_t)bytes, &fat))) return false;
            free_ = CountFreeFatEntries(fat.data(), fat.size(), bits_, f_.TotalClusters);
        }
        *free = *free_;
        return true;
    }

    NTSTATUS Flush() override {
        free_.reset();
        return STATUS_SUCCESS;
    }

    void Abandon() override { free_.reset(); }

private:
    // Heap clusters are numbered from 2, so cluster 2 begins at ClusterHeapOffset.
    ULONGLONG ClusterOffset(ULONG n) const { return f_.ClusterHeapOffset + (ULONGLONG)(n - 2) * cluster_; }
    bool InHeap(ULONG n) const { return n >= 2 && n < f_.TotalClusters + 2; }
    ULONG EndOfChain() const { return bits_ == 12 ? 0xFFF : bits_ == 16 ? 0xFFFF : 0x0FFFFFFF; }
    // Any value from ...F8 up ends a chain; EndOfChain writes the highest.
    bool IsEnd(ULONG v) const { return v >= (bits_ == 12 ? 0xFF8u : bits_ == 16 ? 0xFFF8u : 0x0FFFFFF8u); }
    // FAT12 entries take 1.5 bytes: entry 5 starts at byte 7 in its high half, entry 4 at byte 6
    // in its low twelve bits; FAT16 uses 2n, FAT32 4n.
    ULONGLONG EntryOffset(ULONG n) const { return bits_ == 12 ? n + n / 2 : (ULONGLONG)n * (bits_ / 8); }

    FolderFacts RootFacts() const {
        FolderFacts facts;
        facts.Directory = true;
        facts.Attributes = FILE_ATTRIBUTE_DIRECTORY;
        return facts;
    }

    FolderFacts FactsOf(const uint8_t* e) const {
        FolderFacts facts;
        facts.Directory = (e[11] & kAttrDirectory) != 0;
        // 0x37 keeps read-only, hidden, system, directory and archive, dropping the label bit; an
        // entry with none of them reports FILE_ATTRIBUTE_NORMAL.
        facts.Attributes = e[11] & 0x37;
        if (!facts.Attributes) facts.Attributes = FILE_ATTRIBUTE_NORMAL;
        facts.CreationTime = folders::FromFatTime(U16(e + 16), U16(e + 14), e[13], true);
        // The access field holds a date only.
        facts.LastAccessTime = folders::FromFatTime(U16(e + 18), 0, 0, true);
        facts.LastWriteTime = facts.ChangeTime = folders::FromFatTime(U16(e + 24), U16(e + 22), 0, true);
        if (!facts.Directory) {
            facts.EndOfFile = U32(e + 28);
            // Rounded up to whole clusters; e.g. with 4096-byte clusters a 5000-byte file reports
            // 8192.
            facts.AllocationSize = (facts.EndOfFile + cluster_ - 1) / cluster_ * cluster_;
        }
        return facts;
    }

    NTSTATUS ReadFatEntry(ULONG n, ULONG* value) const {
        uint8_t bytes[4] = {};
        // A FAT12 entry spans two bytes, so 2 are read for FAT12/16 and 4 for FAT32.
        NTSTATUS status = disk_.Read(f_.FatOffset + EntryOffset(n), bytes, bits_ == 32 ? 4 : 2);
        if (!NT_SUCCESS(status)) return status;
        if (bits_ == 12)
            *value = (U16(bytes) >> (n & 1 ? 4 : 0)) & 0xFFF;
        else
            *value = bits_ == 16 ? U16(bytes) : U32(bytes) & 0x0FFFFFFF;
        return STATUS_SUCCESS;
    }

    // Every copy of the FAT gets the entry; FAT12's neighbouring half-byte and FAT32's top bits stay.
    NTSTATUS WriteFatEntry(ULONG n, ULONG value) const {
        // At least one copy is written even when NumberOfFats is 0; copies lie FatBytes apart. A
        // failure stops the loop with earlier copies already changed.
        for (ULONG copy = 0; copy < std::max<ULONG>(f_.NumberOfFats, 1); copy++) {
            ULONGLONG at = f_.FatOffset + copy * f_.FatBytes + EntryOffset(n);
            uint8_t bytes[4] = {};
            size_t length = bits_ == 32 ? 4 : 2;
            NTSTATUS status = disk_.Read(at, bytes, length);
            if (!NT_SUCCESS(status)) return status;
            if (bits_ == 12) {
                ULONG old = U16(bytes);
                // An odd entry keeps the low half-byte belonging to the entry before it; an even
                // one keeps the high half-byte of the next.
                Put16(bytes, n & 1 ? (old & 0x000F) | (value << 4) : (old & 0xF000) | (value & 0xFFF));
            } else if (bits_ == 16) {
                Put16(bytes, value);
            } else {
                Put32(bytes, (U32(bytes) & 0xF0000000) | (value & 0x0FFFFFFF));
            }
            status = disk_.Write(at, bytes, length);
            if (!NT_SUCCESS(status)) return status;
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS ReadChain(ULONG first, std::vector<ULONG>* chain) const {
        chain->clear();
        for (ULONG n = first;;) {
            // A link outside the heap (0, for instance) or more links than the heap has clusters,
            // which means a loop, is reported as corruption.
            if (!InHeap(n) || chain->size() > f_.TotalClusters) return STATUS_DISK_CORRUPT_ERROR;
            chain->push_back(n);
            NTSTATUS status = ReadFatEntry(n, &n);
            if (!NT_SUCCESS(status)) return status;
            if (IsEnd(n)) return STATUS_SUCCESS;
        }
    }

    // The root when first is 0.
    NTSTATUS ReadDirectory(ULONG first, Directory* dir) const {
        *dir = Directory{};
        // FAT12/16's root is a fixed run of RootEntries slots outside the heap, and its Clusters
        // stay empty; FAT32's root is an ordinary chain.
        if (!first && bits_ != 32)
            return disk_.Read(f_.RootDirectoryOffset, (size_t)f_.RootEntries * kSlot, &dir->Bytes);
        if (!first) first = f_.RootDirectoryCluster;
        dir->FirstCluster = first;
        NTSTATUS status = ReadChain(first, &dir->Clusters);
        if (!NT_SUCCESS(status)) return status;
        dir->Bytes.resize(dir->Clusters.size() * cluster_);
        for (size_t i = 0; i < dir->Clusters.size() && NT_SUCCESS(status); i++)
            status = disk_.Read(ClusterOffset(dir->Clusters[i]), &dir->Bytes[i * cluster_], cluster_);
        return status;
    }

    ULONGLONG SlotOffset(const Directory& dir, size_t slot) const {
        if (dir.Clusters.empty()) return f_.RootDirectoryOffset + slot * kSlot;
        // E.g. with 4096-byte clusters, slot 130 is byte 4160: the second cluster, 64 bytes in.
        return ClusterOffset(dir.Clusters[slot * kSlot / cluster_]) + slot * kSlot % cluster_;
    }

    NTSTATUS WriteSlots(const Directory& dir, size_t first, size_t count) const {
        // Slots in one cluster lie together; a run is written per cluster it touches.
        for (size_t slot = first; slot < first + count;) {
            size_t end = slot + 1;
            while (end < first + count && SlotOffset(dir, end) == SlotOffset(dir, slot) + (end - slot) * kSlot) end++;
            NTSTATUS status = disk_.Write(SlotOffset(dir, slot), &dir.Bytes[slot * kSlot], (end - slot) * kSlot);
            if (!NT_SUCCESS(status)) return status;
            slot = end;
        }
        return STATUS_SUCCESS;
    }

    // Finds a name among the directory's entries: its long name or its short one, without case.
    NTSTATUS Lookup(const Directory& dir, const std::u16string& name, Entry* found) const {
        std::u16string longName;
        size_t pending = 0; // long-name entries still expected before the short entry
        bool haveLong = false;
        uint8_t checksum = 0;
        for (size_t slot = 0; slot < dir.Slots(); slot++) {
            const uint8_t* e = &dir.Bytes[slot * kSlot];
            // A first byte of 0 marks the end of the directory; nothing after it is looked at.
            if (e[0] == 0) break;
            if (e[0] == 0xE5) {
                // A deleted entry drops any long name being collected.
                pending = 0, haveLong = false;
                continue;
            }
            if (e[11] == kAttrLongName) {
                size_t order = e[0] & 0x1F;
                // The 0x40 flag marks the first stored entry, which carries the highest order (the
                // last 13 characters), and starts a new buffer of order*13 units.
                if (e[0] & 0x40) {
                    longName.assign(order * 13, u'\0');
                    checksum = e[13];
                    pending = order;
                    haveLong = order != 0;
                } else if (!haveLong || order != pending || e[13] != checksum) {
                    haveLong = false;
                    continue;
                }
                if (!haveLong || !order) continue;
                for (size_t i = 0; i < 13; i++) longName[(order - 1) * 13 + i] = (char16_t)U16(e + kLongNameOffsets[i]);
                pending = order - 1;
                continue;
            }
            // A long name belongs to this short entry only when every part arrived and its
            // checksum matches these 11 bytes.
            bool complete = haveLong && pending == 0 && ShortNameChecksum(e) == checksum;
            haveLong = false;
            if (e[11] & kAttrLabel) continue;
            // "." and ".." are never matched as names.
            if (e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' '))) continue;
            // Cut at the NUL that follows a name shorter than its entries, which also drops the
            // 0xFFFF padding.
            std::u16string text = complete ? longName.substr(0, longName.find(u'\0')) : std::u16string();
            if ((complete && folders::SameName(text, name)) || folders::SameName(ShortNameText(e), name)) {
                found->Slot = slot;
                found->Cluster = U16(e + 26) | (bits_ == 32 ? (ULONG)U16(e + 20) << 16 : 0);
                found->Facts = FactsOf(e);
                return STATUS_SUCCESS;
            }
        }
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }

    // Reads the folder that the first `depth` components of the path name.
    NTSTATUS Walk(const FolderPath& path, size_t depth, Directory* dir) const {
        NTSTATUS status = ReadDirectory(0, dir);
        for (size_t i = 0; i < depth && NT_SUCCESS(status); i++) {
            Entry entry;
            status = Lookup(*dir, path[i], &entry);
            // A missing or non-folder component in the middle of the path is
            // STATUS_OBJECT_PATH_NOT_FOUND, not a missing name.
            if (status == STATUS_OBJECT_NAME_NOT_FOUND || (NT_SUCCESS(status) && !entry.Facts.Directory))
                return STATUS_OBJECT_PATH_NOT_FOUND;
            if (NT_SUCCESS(status))
                status = entry.Cluster ? ReadDirectory(entry.Cluster, dir) : STATUS_DISK_CORRUPT_ERROR;
        }
        return status;
    }

    bool ShortNameTaken(const Directory& dir, const uint8_t* name) const {
        for (size_t slot = 0; slot < dir.Slots(); slot++) {
            const uint8_t* e = &dir.Bytes[slot * kSlot];
            if (e[0] == 0) break;
            // Exact comparison of all 11 bytes against every live short entry, "." and ".." and
            // the label included.
            if (e[0] != 0xE5 && e[11] != kAttrLongName && std::memcmp(e, name, 11) == 0) return true;
        }
        return false;
    }

    // A short name made from a long one: its characters upcased (others become '_'), the base cut to leave
    // room for "~N", the first N that no entry of the directory has.
    bool MakeShortName(const Directory& dir, const std::u16string& name, uint8_t* out) const {
        // The last dot starts the extension; a leading dot alone (".profile") gives no extension.
        size_t dot = name.rfind(u'.');
        if (dot == 0) dot = std::u16string::npos;
        // Drops spaces and dots, upcases a-z, replaces any other character with '_' and keeps at
        // most `most` characters; e.g. "my file.text" gives "MYFILE" and "TEX".
        auto clean = [](std::u16string_view text, size_t most) {
            std::string part;
            for (char16_t c : text) {
                if (part.size() == most) break;
                if (c == u' ' || c == u'.') continue;
                if (c >= u'a' && c <= u'z') c = (char16_t)(c - 32);
                part.push_back(FatShortNameCharacter(c) ? (char)c : '_');
            }
            return part;
        };
        std::u16string_view all(name);
        std::string base = clean(all.substr(0, dot), 8);
        std::string extension = dot == std::u16string::npos ? std::string() : clean(all.substr(dot + 1), 3);
        if (base.empty()) base = "_";
        for (ULONG n = 1; n < 1000000; n++) {
            std::string tail = "~" + std::to_string(n);
            // The base is shortened so base and tail fit in 8: "MYFILE~1", and at n = 10
            // "MYFIL~10".
            std::string candidate = base.substr(0, std::min(base.size(), 8 - tail.size())) + tail;
            std::memset(out, ' ', 11);
            std::memcpy(out, candidate.data(), candidate.size());
            std::memcpy(out + 8, extension.data(), extension.size());
            if (!ShortNameTaken(dir, out)) return true;
        }
        // Every tail was taken; BuildEntries turns this into STATUS_OBJECT_NAME_COLLISION.
        return false;
    }

    // The new folder's entries in its parent: long-name entries (last part first) and the short entry.
    NTSTATUS BuildEntries(const Directory& parent, const std::u16string& name, std::vector<uint8_t>* entries) const {
        uint8_t shortName[11], caseBits = 0;
        // A name that is already a free short name needs no long-name entries; its case lives in
        // the case bits.
        bool plain = AsShortName(name, shortName, &caseBits) && !ShortNameTaken(parent, shortName);
        if (!plain && !MakeShortName(parent, name, shortName)) return STATUS_OBJECT_NAME_COLLISION;
        // One entry per 13 units, rounded up; e.g. 20 characters take 2.
        size_t parts = plain ? 0 : (name.size() + 12) / 13;
        entries->assign((parts + 1) * kSlot, 0);
        uint8_t checksum = ShortNameChecksum(shortName);
        // The highest part is stored first, so entries run from the end of the name back to its
        // start.
        for (size_t k = parts; k >= 1; k--) {
            uint8_t* e = &(*entries)[(parts - k) * kSlot];
            e[0] = (uint8_t)(k | (k == parts ? 0x40 : 0));
            e[11] = kAttrLongName;
            e[13] = checksum;
            for (size_t i = 0; i < 13; i++) {
                size_t at = (k - 1) * 13 + i;
                // A 0 follows the name and 0xFFFF pads the rest; for 20 characters, part 2 holds
                // units 13-19, then 0 at unit 20, then 0xFFFF. A length that is a multiple of 13
                // gets no 0.
                Put16(e + kLongNameOffsets[i], at < name.size() ? name[at] : at == name.size() ? 0 : 0xFFFF);
            }
        }
        uint8_t* e = &(*entries)[parts * kSlot];
        std::memcpy(e, shortName, 11);
        e[11] = kAttrDirectory;
        // A made-up short name keeps no case bits; the long name carries the case.
        e[12] = plain ? caseBits : 0;
        uint16_t date, clock;
        uint8_t hundredths;
        // Creation, access and write fields all take this one moment; the cluster fields are
        // filled in by CreateFolder.
        folders::ToFatTime(folders::Now(), true, &date, &clock, &hundredths);
        e[13] = hundredths;
        Put16(e + 14, clock);
        Put16(e + 16, date);
        Put16(e + 18, date);
        Put16(e + 22, clock);
        Put16(e + 24, date);
        return STATUS_SUCCESS;
    }

    bool FreeRun(const Directory& dir, size_t count, size_t* first) const {
        size_t run = 0;
        for (size_t slot = 0; slot < dir.Slots(); slot++) {
            uint8_t b = dir.Bytes[slot * kSlot];
            // From the end mark on, every slot is free, so the run succeeds when the slots left
            // cover what it still needs; e.g. needing 3, with one deleted slot just before an end
            // mark at slot 10 of 16, the run starts at 9.
            if (b == 0 && dir.Slots() - slot >= count - run) {
                *first = slot - run; // everything after the end mark is free
                return true;
            }
            run = b == 0xE5 || b == 0 ? run + 1 : 0;
            if (run == count) {
                *first = slot + 1 - count;
                return true;
            }
        }
        return false;
    }

    NTSTATUS AllocateCluster(ULONG* cluster) const {
        std::vector<uint8_t> fat;
        // Reads the first FAT only as far as the last heap entry.
        ULONGLONG bytes = std::min<ULONGLONG>(f_.FatBytes, EntryOffset((ULONG)f_.TotalClusters + 2) + 2);
        NTSTATUS status = disk_.Read(f_.FatOffset, (size_t)bytes, &fat);
        if (!NT_SUCCESS(status)) return status;
        for (ULONG n = 2; n < f_.TotalClusters + 2; n++) {
            ULONGLONG at = EntryOffset(n);
            // Stops on a FAT shorter than the heap needs, which then reports STATUS_DISK_FULL.
            if (at + (bits_ == 32 ? 4 : 2) > fat.size()) break;
            ULONG value = bits_ == 12   ? (U16(&fat[at]) >> (n & 1 ? 4 : 0)) & 0xFFF
                          : bits_ == 16 ? U16(&fat[at])
                                        : U32(&fat[at]) & 0x0FFFFFFF;
            // Only an entry of 0 is free; the lowest free cluster from 2 upward is taken.
            if (value) continue;
            status = WriteFatEntry(n, EndOfChain());
            if (!NT_SUCCESS(status)) {
                free_.reset(); // some copies may hold the entry
                return status;
            }
            if (free_) --*free_;
            *cluster = n;
            // The cluster just taken becomes FSInfo's next-free hint.
            CountInFsInfo(-1, n);
            return STATUS_SUCCESS;
        }
        return STATUS_DISK_FULL;
    }

    void FreeCluster(ULONG cluster) const {
        if (!NT_SUCCESS(WriteFatEntry(cluster, 0))) {
            free_.reset();
            return;
        }
        if (free_) ++*free_;
        // Passing 0 leaves the next-free hint as it is.
        CountInFsInfo(+1, 0);
    }

    // FAT32's FSInfo keeps a free count and where to look next; both are hints, kept right when valid.
    void CountInFsInfo(int change, ULONG next) const {
        // FAT12/16 have no FSInfo.
        if (bits_ != 32 || !f_.FsInfoSector) return;
        std::vector<uint8_t> info;
        ULONGLONG at = (ULONGLONG)f_.FsInfoSector * f_.BytesPerSector;
        // Both signature values must match, else the sector is left untouched.
        if (!NT_SUCCESS(disk_.Read(at, 512, &info)) || U32(&info[0]) != 0x41615252 || U32(&info[484]) != 0x61417272)
            return;
        // A count of 0xFFFFFFFF means not known and is left as it is.
        if (U32(&info[488]) != 0xFFFFFFFF) Put32(&info[488], U32(&info[488]) + change);
        if (next) Put32(&info[492], next);
        disk_.Write(at, info.data(), info.size());
    }

    // A chained directory without room gets one more cluster, zeroed, at the end of its chain.
    NTSTATUS Grow(Directory* dir) const {
        // The fixed root of FAT12/16 cannot grow.
        if (dir->Clusters.empty()) return STATUS_DISK_FULL; // the fixed root
        ULONG cluster;
        NTSTATUS status = AllocateCluster(&cluster);
        if (!NT_SUCCESS(status)) return status;
        std::vector<uint8_t> zero(cluster_, 0);
        // Zeroed so its slots read as end marks. The new cluster already ends the chain
        // (AllocateCluster marked it), so linking the old last cluster to it is the only FAT
        // change.
        status = disk_.Write(ClusterOffset(cluster), zero.data(), zero.size());
        if (NT_SUCCESS(status)) status = WriteFatEntry(dir->Clusters.back(), cluster);
        if (!NT_SUCCESS(status)) {
            FreeCluster(cluster);
            return status;
        }
        dir->Clusters.push_back(cluster);
        // Bytes keeps matching the clusters, so slot indices and SlotOffset agree.
        dir->Bytes.resize(dir->Bytes.size() + cluster_, 0);
        return STATUS_SUCCESS;
    }

    // The new folder's cluster: "." for itself and ".." for its parent (0 for the root), the rest zero.
    NTSTATUS WriteFolderCluster(ULONG cluster, const uint8_t* entry, ULONG parent) const {
        std::vector<uint8_t> data(cluster_, 0);
        for (int i = 0; i < 2; i++) {
            uint8_t* e = &data[i * kSlot];
            std::memcpy(e, entry, kSlot);
            // Each entry takes the new short entry's attributes and times, but with its name
            // blanked to "." or "..", and with no case bits.
            std::memset(e, ' ', 11);
            e[0] = '.';
            if (i) e[1] = '.';
            e[12] = 0;
            // ".." pointing at FAT32's root stores 0, the same as on FAT12/16, where the parent's
            // FirstCluster is already 0.
            ULONG to = i ? (parent == f_.RootDirectoryCluster && bits_ == 32 ? 0 : parent) : cluster;
            Put16(e + 20, bits_ == 32 ? to >> 16 : 0);
            Put16(e + 26, to & 0xFFFF);
        }
        return disk_.Write(ClusterOffset(cluster), data.data(), data.size());
    }

    DiskAccess disk_;
    BootSectorFacts f_;
    ULONG cluster_;
    ULONG bits_;
    // Mutable because the const allocation methods update it.
    mutable std::optional<ULONGLONG> free_; // the free clusters, once counted
};

} // namespace

std::unique_ptr<VolumeFolders> MakeFatFolders(DiskAccess disk, const BootSectorFacts& facts) {
    return std::make_unique<FatFolders>(disk, facts);
}

} // namespace ntos
