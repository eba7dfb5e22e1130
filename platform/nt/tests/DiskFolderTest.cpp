// Folders on the file-system stand-in's volumes: created and opened through ordinary creates below the
// volume, queried for their attributes, and left on the disk in a form the file systems' own checkers
// accept and their listing tools show.
#include "DiskVolumes.h"

#include <nt/fullattributes.h>

#include <sim/User.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

namespace {

// The file systems whose folders the stand-in writes: all of them.
std::vector<VolumeKind> FolderKinds() { return {std::begin(kVolumeKinds), std::end(kVolumeKinds)}; }

bool IsFat(const VolumeKind& kind) { return std::string(kind.Name).rfind("FAT", 0) == 0; }

std::string Utf8(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | c >> 6);
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xE0 | c >> 12);
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The independent tools' verdict on the image: 0 when the checker found nothing to mend.
CommandResult CheckImage(const VolumeKind& kind, const std::string& path) {
    std::string name = kind.Name;
    if (name == "exFAT") return RunCommand("fsck.exfat -n " + path);
    if (name == "NTFS") return RunCommand("ntfsfix -n " + path);
    return RunCommand("fsck.fat -n -V " + path);
}

// The names the file system's listing tool shows in a folder ("" for the root).
std::set<std::string> ListFolder(const VolumeKind& kind, const std::string& path, const std::string& folder) {
    std::string name = kind.Name, output;
    if (name == "NTFS")
        output = RunCommand("ntfsls -p '/" + folder + "' " + path).Output;
    else if (name == "exFAT") // every folder below the root, one "d/d inode:\tpath" a line
        output = RunCommand("fls -f exfat -r -p -D " + path).Output;
    else // bare: one "::/folder/name/" a line
        output = RunCommand("LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mdir -b -i " + path + " '::/" + folder + "'").Output;
    std::set<std::string> names;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (IsFat(kind)) {
            if (line.size() < 2 || line.back() != '/') continue;
            line.pop_back();
            line = line.substr(line.rfind('/') + 1);
        } else if (name == "exFAT") {
            size_t tab = line.find('\t');
            if (tab == std::string::npos) continue;
            line = line.substr(tab + 1);
            std::string prefix = folder.empty() ? "" : folder + "/";
            if (line.compare(0, prefix.size(), prefix) != 0) continue;
            line = line.substr(prefix.size());
            if (line.find('/') != std::string::npos) continue;
        }
        names.insert(line);
    }
    return names;
}

std::string Joined(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += "'" + name + "' ";
    return text;
}

bool HaveTools(const VolumeKind& kind) {
    std::string name = kind.Name;
    if (name == "NTFS") return HaveCommand("ntfsfix") && HaveCommand("ntfsls") && HaveCommand("ntfsinfo");
    if (name == "exFAT") return HaveCommand("fsck.exfat") && HaveCommand("dump.exfat") && HaveCommand("fls");
    return HaveCommand("fsck.fat") && HaveCommand("mdir");
}

class DiskFolders : public DiskVolumes {
protected:
    ULONGLONG FreeClusters() {
        HANDLE volume;
        EXPECT_EQ(OpenVolume(&volume), STATUS_SUCCESS);
        FILE_FS_FULL_SIZE_INFORMATION size{};
        EXPECT_EQ(QueryVolume(volume, &size, FileFsFullSizeInformation), STATUS_SUCCESS);
        ZwClose(volume);
        return (ULONGLONG)size.ActualAvailableAllocationUnits.QuadPart;
    }
    template <typename Record>
    NTSTATUS QueryFile(const std::u16string& path, Record* record, FILE_INFORMATION_CLASS cls) {
        HANDLE handle;
        NTSTATUS status = Open(&handle, path, FILE_OPEN, 0, FILE_READ_ATTRIBUTES | SYNCHRONIZE);
        if (!NT_SUCCESS(status)) return status;
        IO_STATUS_BLOCK iosb{};
        status = ZwQueryInformationFile(handle, &iosb, record, sizeof(*record), cls);
        ZwClose(handle);
        return status;
    }
};

const std::u16string kLongName = u"Folder with a long name \u00e9\u00df \u4e2d\u6587";

TEST_F(DiskFolders, NestedAndLongNamedFoldersAreWrittenAsTheCheckersExpect) {
    for (const VolumeKind& kind : FolderKinds()) {
        SCOPED_TRACE(kind.Name);
        if (!HaveTools(kind)) {
            GTEST_SKIP() << "the checkers of " << kind.Name << " are missing";
        }
        MakeVolume(kind);
        ULONGLONG before = FreeClusters();
        const std::u16string made[] = {u"\\a",          u"\\a\\b",     u"\\a\\b\\c", u"\\" + kLongName,
                                       u"\\MiXed.Case", u"\\lower.txt"};
        for (const std::u16string& path : made) {
            SCOPED_TRACE(Utf8(path));
            HANDLE handle;
            ULONG_PTR information = 0;
            ASSERT_EQ(Open(&handle, path, FILE_CREATE, FILE_DIRECTORY_FILE,
                           FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE, 0, &information),
                      STATUS_SUCCESS);
            EXPECT_EQ(information, (ULONG_PTR)FILE_CREATED);
            ZwClose(handle);
        }
        // Names are found again whatever their case; FILE_OPEN_IF opens what exists.
        HANDLE handle;
        ULONG_PTR information = 0;
        ASSERT_EQ(Open(&handle, u"\\A\\B\\C", FILE_OPEN_IF, FILE_DIRECTORY_FILE, FILE_LIST_DIRECTORY | SYNCHRONIZE,
                       FILE_SHARE_READ, &information),
                  STATUS_SUCCESS);
        EXPECT_EQ(information, (ULONG_PTR)FILE_OPENED);
        ZwClose(handle);
        FILE_BASIC_INFORMATION basic{};
        ASSERT_EQ(QueryFile(u"\\FOLDER WITH A LONG NAME \u00c9\u00df \u4e2d\u6587", &basic, FileBasicInformation),
                  STATUS_SUCCESS);
        EXPECT_TRUE(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        EXPECT_NE(basic.LastWriteTime.QuadPart, 0);

        // Each new folder took one cluster on FAT and exFAT; the count agrees with the tools' below.
        ULONGLONG after = FreeClusters();
        if (std::string(kind.Name) != "NTFS") {
            EXPECT_EQ(before - after, std::size(made));
        }
        FlushVolume();
        const std::string& path = CopyOut();
        CommandResult check = CheckImage(kind, path);
        EXPECT_EQ(check.ExitCode, 0) << check.Output;
        EXPECT_EQ(after, ToolFreeClusters(kind.Name, path)) << "the count as the creates left it";
        EXPECT_EQ(FreeClusters(), ToolFreeClusters(kind.Name, path)) << "the count after a flush";
        struct Listed {
            std::string Folder, Shows;
        };
        const Listed listed[] = {
            {"", "a"}, {"", Utf8(kLongName)}, {"", "MiXed.Case"}, {"", "lower.txt"}, {"a", "b"}, {"a/b", "c"},
        };
        for (const Listed& l : listed) {
            std::set<std::string> names = ListFolder(kind, path, l.Folder);
            EXPECT_TRUE(names.count(l.Shows)) << "'" << l.Shows << "' in /" << l.Folder << ": " << Joined(names);
        }
    }
}

// FAT's free count is kept between queries and follows the clusters the folders take; a write through an
// open of the volume may change the FAT behind it, so from then on the count is the disk's.
TEST_F(DiskFolders, TheFreeCountFollowsCreatesAndWritesThroughTheVolume) {
    for (const VolumeKind& kind : FolderKinds()) {
        if (!IsFat(kind)) continue;
        SCOPED_TRACE(kind.Name);
        MakeVolume(kind);
        const ULONGLONG free = FreeClusters();
        HANDLE volume;
        ASSERT_EQ(OpenVolume(&volume), STATUS_SUCCESS);
        IO_STATUS_BLOCK iosb{};
        LARGE_INTEGER at{};
        uint8_t boot[512], fat[512];
        ASSERT_EQ(ZwReadFile(volume, nullptr, nullptr, nullptr, &iosb, boot, sizeof(boot), &at, nullptr),
                  STATUS_SUCCESS);
        at.QuadPart = (LONGLONG)(boot[11] | boot[12] << 8) * (boot[14] | boot[15] << 8); // the first FAT
        ASSERT_EQ(ZwReadFile(volume, nullptr, nullptr, nullptr, &iosb, fat, sizeof(fat), &at, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(CreateFolder(u"\\taken"), STATUS_SUCCESS);
        EXPECT_EQ(FreeClusters(), free - 1);
        // The FAT's first sector as it was: the folder's cluster is free again on the disk.
        ASSERT_EQ(ZwWriteFile(volume, nullptr, nullptr, nullptr, &iosb, fat, sizeof(fat), &at, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(FreeClusters(), free);
        ZwClose(volume);
    }
}

TEST_F(DiskFolders, CreateErrorsLeaveTheVolumeAsItWas) {
    struct Case {
        const char* Name;
        std::u16string Path;
        ULONG Disposition, Options;
        NTSTATUS Expected;
    };
    const std::u16string tooLong = u"\\" + std::u16string(256, u'n');
    const Case cases[] = {
        {"an existing folder", u"\\a", FILE_CREATE, FILE_DIRECTORY_FILE, STATUS_OBJECT_NAME_COLLISION},
        {"an existing folder in another case", u"\\A", FILE_CREATE, FILE_DIRECTORY_FILE, STATUS_OBJECT_NAME_COLLISION},
        {"the root", u"\\", FILE_CREATE, FILE_DIRECTORY_FILE, STATUS_OBJECT_NAME_COLLISION},
        {"a missing parent", u"\\missing\\x", FILE_CREATE, FILE_DIRECTORY_FILE, STATUS_OBJECT_PATH_NOT_FOUND},
        {"a missing grandparent", u"\\a\\missing\\x", FILE_OPEN_IF, FILE_DIRECTORY_FILE, STATUS_OBJECT_PATH_NOT_FOUND},
        {"a missing folder opened", u"\\a\\missing", FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_OBJECT_NAME_NOT_FOUND},
        {"a stream name", u"\\a:stream", FILE_CREATE, FILE_DIRECTORY_FILE, STATUS_OBJECT_NAME_INVALID},
        {"a wildcard", u"\\x*", FILE_CREATE, FILE_DIRECTORY_FILE, STATUS_OBJECT_NAME_INVALID},
        {"an empty component", u"\\a\\\\x", FILE_CREATE, FILE_DIRECTORY_FILE, STATUS_OBJECT_NAME_INVALID},
        {"a dot", u"\\a\\.", FILE_OPEN_IF, FILE_DIRECTORY_FILE, STATUS_OBJECT_NAME_INVALID},
        {"two dots", u"\\a\\..", FILE_OPEN_IF, FILE_DIRECTORY_FILE, STATUS_OBJECT_NAME_INVALID},
        {"a control character", u"\\x\ty", FILE_CREATE, FILE_DIRECTORY_FILE, STATUS_OBJECT_NAME_INVALID},
        {"a name of 256 characters", tooLong, FILE_CREATE, FILE_DIRECTORY_FILE, STATUS_OBJECT_NAME_INVALID},
        {"a file", u"\\file.txt", FILE_CREATE, FILE_NON_DIRECTORY_FILE, STATUS_NOT_SUPPORTED},
        {"a file without options", u"\\file.txt", FILE_OPEN_IF, 0, STATUS_NOT_SUPPORTED},
        {"the root as a file", u"\\", FILE_OPEN, FILE_NON_DIRECTORY_FILE, STATUS_FILE_IS_A_DIRECTORY},
        {"a folder overwritten", u"\\a", FILE_OVERWRITE_IF, FILE_DIRECTORY_FILE, STATUS_INVALID_PARAMETER},
        {"both kinds asked", u"\\y", FILE_CREATE, FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE,
         STATUS_INVALID_PARAMETER},
    };
    for (const VolumeKind& kind : FolderKinds()) {
        SCOPED_TRACE(kind.Name);
        MakeVolume(kind);
        ASSERT_EQ(CreateFolder(u"\\a"), STATUS_SUCCESS);
        ULONGLONG free = FreeClusters();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Name);
            HANDLE handle = nullptr;
            EXPECT_EQ(Open(&handle, c.Path, c.Disposition, c.Options), c.Expected);
        }
        EXPECT_EQ(FreeClusters(), free) << "a refused create took no space";
        // The longest name a component may have is taken.
        std::u16string longest = u"\\" + std::u16string(255, u'l');
        EXPECT_EQ(CreateFolder(longest), STATUS_SUCCESS);
        if (HaveTools(kind)) {
            FlushVolume();
            CommandResult check = CheckImage(kind, CopyOut());
            EXPECT_EQ(check.ExitCode, 0) << check.Output;
        }
    }
}

// A folder whose entries outgrow its first cluster gets more, and all of them are listed: a subfolder and
// the root (FAT32 with 512-byte clusters: 16 entries a cluster, so 60 folders with long names need many;
// exFAT with 4 KiB clusters: 128 entries, so two clusters, the second after a FAT chain replaced the
// contiguous run, since the first child took the cluster after the folder). FAT12/16's fixed root holds
// them all.
TEST_F(DiskFolders, AFullFolderGrowsAndKeepsEveryEntry) {
    constexpr int kFolders = 60;
    auto named = [](int i) { return "a rather long folder name " + std::to_string(i); };
    for (const VolumeKind& kind : FolderKinds()) {
        SCOPED_TRACE(kind.Name);
        if (!HaveTools(kind)) {
            GTEST_SKIP() << "the checkers of " << kind.Name << " are missing";
        }
        MakeVolume(kind);
        ASSERT_EQ(CreateFolder(u"\\many"), STATUS_SUCCESS);
        for (const std::string parent : {"many", ""}) {
            SCOPED_TRACE("in /" + parent);
            std::u16string prefix =
                u"\\" + std::u16string(parent.begin(), parent.end()) + (parent.empty() ? u"" : u"\\");
            for (int i = 0; i < kFolders; i++) {
                std::string name = named(i);
                ASSERT_EQ(CreateFolder(prefix + std::u16string(name.begin(), name.end())), STATUS_SUCCESS) << i;
            }
            // Found again, without case, in the first cluster and in the last.
            EXPECT_EQ(CreateFolder(prefix + u"A Rather Long Folder Name 7"), STATUS_OBJECT_NAME_COLLISION);
            EXPECT_EQ(CreateFolder(prefix + u"A RATHER LONG FOLDER NAME 59"), STATUS_OBJECT_NAME_COLLISION);
        }
        FlushVolume();
        const std::string& path = CopyOut();
        CommandResult check = CheckImage(kind, path);
        EXPECT_EQ(check.ExitCode, 0) << check.Output;
        for (const std::string parent : {"many", ""}) {
            std::set<std::string> names = ListFolder(kind, path, parent);
            for (int i = 0; i < kFolders; i++)
                EXPECT_TRUE(names.count(named(i))) << named(i) << " in /" << parent << ": " << Joined(names);
        }
        if (std::string(kind.Name) == "exFAT") {
            // The boot sector's PercentInUse follows the clusters the folders took (it is outside the boot
            // region's checksum, which fsck.exfat checked).
            std::string dump = RunCommand("dump.exfat " + path).Output;
            ULONGLONG total = NumberNear(dump, "Total Clusters:"), free = NumberNear(dump, "Free Clusters:");
            ASSERT_LT(free, total);
            EXPECT_EQ(disk.Bytes[112], (total - free) * 100 / total);
            EXPECT_GT(disk.Bytes[112], 0) << "the folders took more than one in a hundred clusters";
        }
    }
}

// The clusters of an exFAT folder as The Sleuth Kit follows them (along the FAT, or one after another when
// the folder has no FAT chain), and the size it reads from the folder's stream entry.
struct ToolClusters {
    ULONGLONG Size = 0;
    std::vector<ULONGLONG> Sectors;
    std::string Output;
    size_t Runs() const { // of neighbouring sectors
        size_t runs = 0;
        for (size_t i = 0; i < Sectors.size(); i++) runs += !i || Sectors[i] != Sectors[i - 1] + 1;
        return runs;
    }
};

ToolClusters ExFatFolderClusters(const std::string& image, const std::string& path) {
    ToolClusters c;
    std::string inode = RunCommand("ifind -f exfat -n '" + path + "' " + image).Output;
    c.Output = RunCommand("istat -f exfat " + image + " " + inode).Output;
    c.Size = NumberNear(c.Output, "Size:");
    std::istringstream in(c.Output.substr(std::min(c.Output.find("Sectors:"), c.Output.size())));
    std::string word;
    in >> word;
    for (ULONGLONG sector; in >> sector;) c.Sectors.push_back(sector);
    return c;
}

// A contiguous exFAT folder grows into the cluster after it while that is free, and is given a FAT chain
// for all its clusters when it is not. The cluster after the folder is kept free by holding clusters in
// the bitmap while the folder is made and letting them go before its children are: they take those.
TEST_F(DiskFolders, AnExFatFolderStaysContiguousWhileTheNextClusterIsFree) {
    if (!HaveTools(kVolumeKinds[2]) || !HaveCommand("istat") || !HaveCommand("ifind")) {
        GTEST_SKIP() << "fsck.exfat, dump.exfat or The Sleuth Kit is missing";
    }
    struct Case {
        const char* Name;
        ULONGLONG Held; // clusters held below the folder while it is made
        int Children;   // of four entries each; 32 fill a 4 KiB cluster
        size_t Clusters, Runs;
        bool Chained; // along the FAT, else one cluster after another with the FAT left alone
    };
    const Case cases[] = {
        {"the first child takes the next cluster", 0, 40, 2, 2, true},
        {"the next cluster stays free", 40, 40, 2, 1, false},
        {"a contiguous run of two is chained", 40, 70, 3, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        MakeVolume(kVolumeKinds[2]);
        std::string dump = RunCommand("dump.exfat " + CopyOut()).Output;
        ULONGLONG cluster = NumberNear(dump, "Cluster size:");
        ULONGLONG heap = NumberNear(dump, "Cluster Heap Offset (sector offset):") * 512;
        ULONGLONG fat = NumberNear(dump, "FAT Offset(sector offset):") * 512;
        ULONGLONG bitmap = heap + (NumberNear(dump, "Bitmap start cluster:") - 2) * cluster;
        ULONGLONG firstFree = NumberNear(dump, "Total Clusters:") - NumberNear(dump, "Free Clusters:");
        auto hold = [&](bool held) {
            for (ULONGLONG bit = firstFree; bit < firstFree + c.Held; bit++) {
                uint8_t& byte = disk.Bytes[bitmap + bit / 8];
                byte = held ? byte | (uint8_t)(1u << bit % 8) : byte & (uint8_t) ~(1u << bit % 8);
            }
        };
        hold(true);
        ASSERT_EQ(CreateFolder(u"\\grown"), STATUS_SUCCESS);
        hold(false);
        ULONGLONG free = FreeClusters();
        for (int i = 0; i < c.Children; i++) {
            std::string name = "a rather long folder name " + std::to_string(i);
            ASSERT_EQ(CreateFolder(u"\\grown\\" + std::u16string(name.begin(), name.end())), STATUS_SUCCESS) << i;
        }
        EXPECT_EQ(free - FreeClusters(), c.Children + c.Clusters - 1);
        const std::string& path = CopyOut();
        CommandResult check = CheckImage(kVolumeKinds[2], path);
        EXPECT_EQ(check.ExitCode, 0) << check.Output;
        EXPECT_EQ(ToolFreeClusters("exFAT", path), FreeClusters());
        std::set<std::string> names = ListFolder(kVolumeKinds[2], path, "grown");
        EXPECT_EQ(names.size(), (size_t)c.Children) << Joined(names);
        ToolClusters seen = ExFatFolderClusters(path, "/grown");
        EXPECT_EQ(seen.Size, c.Clusters * cluster) << seen.Output;
        ASSERT_EQ(seen.Sectors.size(), c.Clusters * cluster / 512) << seen.Output;
        EXPECT_EQ(seen.Runs(), c.Runs) << seen.Output;
        // The first cluster's FAT entry links it to the second, or is not used.
        auto clusterAt = [&](size_t i) { return (uint32_t)((seen.Sectors[i] * 512 - heap) / cluster + 2); };
        uint32_t entry;
        std::memcpy(&entry, &disk.Bytes[fat + 4ull * clusterAt(0)], 4);
        EXPECT_EQ(entry, c.Chained ? clusterAt(cluster / 512) : 0u);
    }
}

TEST_F(DiskFolders, FolderHandlesAreOpensOfTheVolume) {
    for (const VolumeKind& kind : FolderKinds()) {
        SCOPED_TRACE(kind.Name);
        MakeVolume(kind);
        HANDLE folder, volume, other;
        ASSERT_EQ(Open(&folder, u"\\kept", FILE_CREATE, FILE_DIRECTORY_FILE, FILE_LIST_DIRECTORY | SYNCHRONIZE, 0),
                  STATUS_SUCCESS);
        // A folder opened without sharing cannot be opened again, but its attributes can be asked by name.
        EXPECT_EQ(Open(&other, u"\\kept"), STATUS_SHARING_VIOLATION);
        FILE_NETWORK_OPEN_INFORMATION full{};
        std::u16string text = u"\\Device\\MemoryDisk0\\KEPT";
        UNICODE_STRING name{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        ASSERT_EQ(ZwQueryFullAttributesFile(&oa, &full), STATUS_SUCCESS);
        EXPECT_TRUE(full.FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        ASSERT_EQ(OpenVolume(&volume), STATUS_SUCCESS);
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(ZwFsControlFile(volume, nullptr, nullptr, nullptr, &iosb, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0),
                  STATUS_ACCESS_DENIED)
            << "an open folder keeps the volume from being locked";
        // Folder handles have no data and take no volume controls.
        char byte;
        LARGE_INTEGER zero{};
        EXPECT_EQ(ZwReadFile(folder, nullptr, nullptr, nullptr, &iosb, &byte, 1, &zero, nullptr),
                  STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(
            ZwFsControlFile(folder, nullptr, nullptr, nullptr, &iosb, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0),
            STATUS_INVALID_PARAMETER);
        FILE_ATTRIBUTE_TAG_INFORMATION tag{};
        ASSERT_EQ(ZwQueryInformationFile(folder, &iosb, &tag, sizeof(tag), FileAttributeTagInformation),
                  STATUS_SUCCESS);
        EXPECT_TRUE(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        EXPECT_EQ(tag.ReparseTag, 0u);
        FILE_STANDARD_INFORMATION standard{};
        ASSERT_EQ(ZwQueryInformationFile(folder, &iosb, &standard, sizeof(standard), FileStandardInformation),
                  STATUS_SUCCESS);
        EXPECT_TRUE(standard.Directory);
        EXPECT_EQ(ZwQueryInformationFile(folder, &iosb, &standard, 8, FileStandardInformation),
                  STATUS_INFO_LENGTH_MISMATCH);
        ZwClose(folder);
        text = u"\\Device\\MemoryDisk0\\absent";
        name = UNICODE_STRING{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
        EXPECT_EQ(ZwQueryFullAttributesFile(&oa, &full), STATUS_OBJECT_NAME_NOT_FOUND);

        // Locked, the volume opens no folder; dismounted, an old folder handle is refused and a new open
        // mounts the volume again and finds the folder on the disk.
        ASSERT_EQ(ZwFsControlFile(volume, nullptr, nullptr, nullptr, &iosb, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0),
                  STATUS_SUCCESS);
        EXPECT_EQ(Open(&other, u"\\kept"), STATUS_ACCESS_DENIED);
        ASSERT_EQ(
            ZwFsControlFile(volume, nullptr, nullptr, nullptr, &iosb, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0),
            STATUS_SUCCESS);
        ASSERT_EQ(Open(&folder, u"\\kept"), STATUS_SUCCESS);
        ASSERT_EQ(
            ZwFsControlFile(volume, nullptr, nullptr, nullptr, &iosb, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0),
            STATUS_SUCCESS);
        EXPECT_EQ(ZwQueryInformationFile(folder, &iosb, &tag, sizeof(tag), FileAttributeTagInformation),
                  STATUS_VOLUME_DISMOUNTED);
        ZwClose(folder);
        ZwClose(volume);
        ASSERT_EQ(Open(&folder, u"\\kept\\"), STATUS_SUCCESS);
        ZwClose(folder);
    }
}

TEST_F(DiskFolders, AUserThreadCreatesFoldersThroughNtCreateFile) {
    const VolumeKind kind = FolderKinds().front();
    MakeVolume(kind);
    sim::UserProcess process("tool.exe", sim::UserIdentity{"carol", true, 1, {}});
    NTSTATUS created = STATUS_UNSUCCESSFUL;
    process.Run([&] {
        std::u16string text = u"\\Device\\MemoryDisk0\\from user";
        UNICODE_STRING name{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        HANDLE handle;
        created = NtCreateFile(&handle, FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE, &oa, &iosb, nullptr,
                               FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN_IF,
                               FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (NT_SUCCESS(created)) NtClose(handle);
    });
    EXPECT_EQ(created, STATUS_SUCCESS);
    HANDLE handle;
    ASSERT_EQ(Open(&handle, u"\\From User"), STATUS_SUCCESS);
    ZwClose(handle);
}

TEST_F(DiskFolders, CompressionIsRefusedOutsideNtfs) {
    for (const VolumeKind& kind : FolderKinds()) {
        if (std::string(kind.Name) == "NTFS") continue;
        SCOPED_TRACE(kind.Name);
        MakeVolume(kind);
        HANDLE folder;
        ASSERT_EQ(Open(&folder, u"\\c", FILE_CREATE, FILE_DIRECTORY_FILE, FILE_ALL_ACCESS), STATUS_SUCCESS);
        USHORT format = COMPRESSION_FORMAT_DEFAULT;
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(ZwFsControlFile(folder, nullptr, nullptr, nullptr, &iosb, FSCTL_SET_COMPRESSION, &format,
                                  sizeof(format), nullptr, 0),
                  STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(ZwFsControlFile(folder, nullptr, nullptr, nullptr, &iosb, FSCTL_GET_COMPRESSION, nullptr, 0, &format,
                                  sizeof(format)),
                  STATUS_INVALID_DEVICE_REQUEST);
        FILE_BASIC_INFORMATION basic{};
        IO_STATUS_BLOCK status{};
        ASSERT_EQ(ZwQueryInformationFile(folder, &status, &basic, sizeof(basic), FileBasicInformation), STATUS_SUCCESS);
        EXPECT_FALSE(basic.FileAttributes & FILE_ATTRIBUTE_COMPRESSED);
        ZwClose(folder);
    }
}

// What ntfsinfo says of an inode's compression: the standard information's attribute and the flag of its
// index root (what new files in a folder inherit).
struct ToolCompression {
    bool Attribute = false, IndexRoot = false;
    std::string Output;
};

ToolCompression NtfsinfoCompression(const std::string& image, const std::string& path) {
    ToolCompression c;
    c.Output = RunCommand("ntfsinfo -F '" + path + "' " + image).Output;
    size_t standard = c.Output.find("$STANDARD_INFORMATION");
    size_t attributes = c.Output.find("File attributes:", standard);
    c.Attribute = attributes != std::string::npos &&
                  c.Output.substr(attributes, c.Output.find('\n', attributes) - attributes).find("COMPRESSED") !=
                      std::string::npos;
    size_t root = c.Output.find("Dumping attribute $INDEX_ROOT");
    size_t flags = c.Output.find("Attribute flags:", root);
    c.IndexRoot = root != std::string::npos && flags != std::string::npos &&
                  c.Output.substr(flags, c.Output.find('\n', flags) - flags).find("0x0001") != std::string::npos;
    return c;
}

class NtfsCompression : public DiskFolders {
protected:
    NTSTATUS SetCompression(HANDLE handle, USHORT format, ULONG length = sizeof(USHORT)) {
        IO_STATUS_BLOCK iosb{};
        return ZwFsControlFile(handle, nullptr, nullptr, nullptr, &iosb, FSCTL_SET_COMPRESSION, &format, length,
                               nullptr, 0);
    }
    NTSTATUS GetCompression(HANDLE handle, USHORT* format) {
        IO_STATUS_BLOCK iosb{};
        return ZwFsControlFile(handle, nullptr, nullptr, nullptr, &iosb, FSCTL_GET_COMPRESSION, nullptr, 0, format,
                               sizeof(*format));
    }
    ULONG Attributes(HANDLE handle) {
        FILE_BASIC_INFORMATION basic{};
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(ZwQueryInformationFile(handle, &iosb, &basic, sizeof(basic), FileBasicInformation), STATUS_SUCCESS);
        return basic.FileAttributes;
    }
    const VolumeKind& Ntfs() const { return kVolumeKinds[3]; }
};

TEST_F(NtfsCompression, AFolderAndTheRootAreCompressedAsNtfsinfoReadsThem) {
    if (!HaveCommand("ntfsinfo") || !HaveCommand("ntfsfix")) {
        GTEST_SKIP() << "ntfsinfo or ntfsfix is missing";
    }
    MakeVolume(Ntfs());
    HANDLE folder, root;
    ASSERT_EQ(Open(&folder, u"\\packed", FILE_CREATE, FILE_DIRECTORY_FILE, FILE_ALL_ACCESS), STATUS_SUCCESS);
    ASSERT_EQ(CreateFolder(u"\\plain"), STATUS_SUCCESS);
    USHORT format = 0xFFFF;
    ASSERT_EQ(GetCompression(folder, &format), STATUS_SUCCESS);
    EXPECT_EQ(format, COMPRESSION_FORMAT_NONE);
    ASSERT_EQ(SetCompression(folder, COMPRESSION_FORMAT_DEFAULT), STATUS_SUCCESS);
    ASSERT_EQ(GetCompression(folder, &format), STATUS_SUCCESS);
    EXPECT_EQ(format, COMPRESSION_FORMAT_LZNT1);
    EXPECT_TRUE(Attributes(folder) & FILE_ATTRIBUTE_COMPRESSED);
    EXPECT_TRUE(Attributes(folder) & FILE_ATTRIBUTE_DIRECTORY);
    // The root, opened the way the engine's root compression opens it: as a file first, then as a folder.
    EXPECT_EQ(Open(&root, u"\\", FILE_OPEN, FILE_NON_DIRECTORY_FILE, FILE_ALL_ACCESS), STATUS_FILE_IS_A_DIRECTORY);
    ASSERT_EQ(Open(&root, u"\\", FILE_OPEN, FILE_DIRECTORY_FILE, FILE_ALL_ACCESS), STATUS_SUCCESS);
    ASSERT_EQ(SetCompression(root, COMPRESSION_FORMAT_LZNT1), STATUS_SUCCESS);
    ZwClose(root);
    ZwClose(folder);
    FlushVolume();
    const std::string& image = CopyOut();
    CommandResult check = RunCommand("ntfsfix -n " + image);
    EXPECT_EQ(check.ExitCode, 0) << check.Output;
    struct Expected {
        const char* Path;
        bool Compressed;
    };
    for (const Expected& e : {Expected{"/packed", true}, Expected{"/plain", false}, Expected{"/", true}}) {
        SCOPED_TRACE(e.Path);
        ToolCompression c = NtfsinfoCompression(image, e.Path);
        EXPECT_EQ(c.Attribute, e.Compressed) << c.Output;
        EXPECT_EQ(c.IndexRoot, e.Compressed) << c.Output;
    }

    // COMPRESSION_FORMAT_NONE takes it off again, and the change survives a remount.
    ASSERT_EQ(Open(&folder, u"\\PACKED", FILE_OPEN, FILE_DIRECTORY_FILE, FILE_ALL_ACCESS), STATUS_SUCCESS);
    ASSERT_EQ(SetCompression(folder, COMPRESSION_FORMAT_NONE), STATUS_SUCCESS);
    ZwClose(folder);
    HANDLE volume;
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(OpenVolume(&volume), STATUS_SUCCESS);
    ASSERT_EQ(ZwFsControlFile(volume, nullptr, nullptr, nullptr, &iosb, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0),
              STATUS_SUCCESS);
    ZwClose(volume);
    ASSERT_EQ(Open(&folder, u"\\packed", FILE_OPEN, FILE_DIRECTORY_FILE, FILE_ALL_ACCESS), STATUS_SUCCESS);
    EXPECT_FALSE(Attributes(folder) & FILE_ATTRIBUTE_COMPRESSED);
    ZwClose(folder);
    ToolCompression c = NtfsinfoCompression(CopyOut(), "/packed");
    EXPECT_FALSE(c.Attribute) << c.Output;
    EXPECT_FALSE(c.IndexRoot) << c.Output;
}

// A change the disk refuses to take fails, holds nothing in memory (LeakSanitizer checks the library's
// inodes at the end of the run), and leaves the volume as the disk has it: once writes pass again the same
// change succeeds and the checker finds the volume sound.
TEST_F(NtfsCompression, AChangeTheDiskRefusesLeavesNothingBehind) {
    if (!HaveCommand("ntfsinfo") || !HaveCommand("ntfsfix")) {
        GTEST_SKIP() << "ntfsinfo or ntfsfix is missing";
    }
    struct Case {
        const char* Name;
        NTSTATUS Refusal;
        bool MountedFirst; // the library mounted the volume before the writes began to fail
        bool Compress;     // else a folder is created
    } const cases[] = {
        {"compress the root, write-protected after the mount", STATUS_MEDIA_WRITE_PROTECTED, true, true},
        {"compress the root, a device error after the mount", STATUS_IO_DEVICE_ERROR, true, true},
        {"compress the root, write-protected from the start", STATUS_MEDIA_WRITE_PROTECTED, false, true},
        {"create a folder, a device error after the mount", STATUS_IO_DEVICE_ERROR, true, false},
        {"create a folder, write-protected from the start", STATUS_MEDIA_WRITE_PROTECTED, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        MakeVolume(Ntfs());
        HANDLE root;
        if (c.MountedFirst) {
            ASSERT_EQ(CreateFolder(u"\\before"), STATUS_SUCCESS);
        }
        ASSERT_EQ(Open(&root, u"\\", FILE_OPEN, FILE_DIRECTORY_FILE, FILE_ALL_ACCESS), STATUS_SUCCESS);
        disk.WriteStatus = c.Refusal;
        if (c.Compress) {
            EXPECT_FALSE(NT_SUCCESS(SetCompression(root, COMPRESSION_FORMAT_DEFAULT)));
            EXPECT_FALSE(Attributes(root) & FILE_ATTRIBUTE_COMPRESSED) << "the refused change is not kept";
        } else {
            EXPECT_FALSE(NT_SUCCESS(CreateFolder(u"\\refused")));
            EXPECT_EQ(CreateFolder(u"\\refused", FILE_OPEN), STATUS_OBJECT_NAME_NOT_FOUND);
        }
        disk.WriteStatus = STATUS_SUCCESS;
        if (c.Compress) {
            EXPECT_EQ(SetCompression(root, COMPRESSION_FORMAT_DEFAULT), STATUS_SUCCESS);
        } else {
            EXPECT_EQ(CreateFolder(u"\\refused"), STATUS_SUCCESS);
        }
        ZwClose(root);
        FlushVolume();
        const std::string& image = CopyOut();
        CommandResult check = RunCommand("ntfsfix -n " + image);
        EXPECT_EQ(check.ExitCode, 0) << check.Output;
        if (c.Compress) {
            EXPECT_TRUE(NtfsinfoCompression(image, "/").Attribute);
        }
    }
}

TEST_F(NtfsCompression, BadRequestsAndLargeClustersAreRefused) {
    MakeVolume(Ntfs());
    HANDLE folder, volume;
    ASSERT_EQ(Open(&folder, u"\\f", FILE_CREATE, FILE_DIRECTORY_FILE, FILE_ALL_ACCESS), STATUS_SUCCESS);
    EXPECT_EQ(SetCompression(folder, 3), STATUS_INVALID_PARAMETER) << "no such format";
    EXPECT_EQ(SetCompression(folder, COMPRESSION_FORMAT_DEFAULT, 1), STATUS_INVALID_PARAMETER) << "a short input";
    IO_STATUS_BLOCK iosb{};
    UCHAR small;
    EXPECT_EQ(ZwFsControlFile(folder, nullptr, nullptr, nullptr, &iosb, FSCTL_GET_COMPRESSION, nullptr, 0, &small, 1),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_FALSE(Attributes(folder) & FILE_ATTRIBUTE_COMPRESSED);
    ZwClose(folder);
    ASSERT_EQ(OpenVolume(&volume), STATUS_SUCCESS);
    EXPECT_EQ(SetCompression(volume, COMPRESSION_FORMAT_DEFAULT), STATUS_INVALID_DEVICE_REQUEST)
        << "the volume is no folder";
    ZwClose(volume);

    // NTFS compresses nothing with clusters above 4 KiB.
    MakeVolume(VolumeKind{"NTFS", MAKE_FILE_SYSTEM_WORD(FILE_SYSTEM_NTFS, 16), 64u << 20});
    ASSERT_EQ(Open(&folder, u"\\f", FILE_CREATE, FILE_DIRECTORY_FILE, FILE_ALL_ACCESS), STATUS_SUCCESS);
    EXPECT_EQ(SetCompression(folder, COMPRESSION_FORMAT_DEFAULT), STATUS_INVALID_DEVICE_REQUEST);
    ZwClose(folder);
}

} // namespace
