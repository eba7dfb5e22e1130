// NTFS volumes made by mkimage over the range of sizes, cluster and sector sizes the formatter accepts,
// judged by ntfs-3g's tools (ntfsfix, ntfsls, ntfsinfo, ntfsresize, ntfssecaudit); then files written
// into them by an independent writer, libntfs-3g, and through an ntfs-3g FUSE mount where possible.
#define HAVE_TIME_H 1
// Configuration macros that libntfs-3g's headers test before including the matching system
// headers; with no config header of its own, the test sets them here.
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
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}

#include "CheckerTools.h"
#include "FileContents.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// This file does not use the formatter fixture, so it has its own size constants.
constexpr uint64_t KiB = 1ull << 10;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t TiB = 1ull << 40;

// Records a fatal failure naming the first missing tool; dd is needed to cut the partition out of
// partitioned images.
void RequireNtfsCheckers() {
    for (const char* tool : {"ntfsfix", "ntfsls", "ntfsinfo", "ntfsresize", "ntfssecaudit", "dd"}) {
        if (!HaveCommand(tool)) {
            FAIL() << "checker '" << tool << "' is missing: install the Debian package ntfs-3g";
        }
    }
}

// Runs mkimage with the given shape and expects silent success; a zero cluster size leaves
// --cluster out so the default applies, and mbr asks for a partitioned image. The path is returned
// even when mkimage failed.
std::string MakeImage(const TemporaryFolder& folder, uint64_t size, uint32_t cluster, uint32_t sector,
                      const char* label, bool mbr, const std::string& name = "volume.img") {
    std::string image = folder.File(name);
    std::string command =
        OwnProgram(MKIMAGE_PATH) + " --fs ntfs --size " + std::to_string(size) + " --sector " + std::to_string(sector);
    if (cluster) command += " --cluster " + std::to_string(cluster);
    if (label) command += std::string(" --label ") + Quote(label);
    if (mbr) command += " --mbr";
    CommandResult made = RunCommand(command + " " + Quote(image));
    EXPECT_EQ(made.ExitCode, 0) << made.Output;
    EXPECT_EQ(made.Output, "");
    return image;
}

// ntfsfix -n says nothing but these lines about a sound volume; any other line is a reported problem.
void ExpectNtfsfixClean(const std::string& volume) {
    // -n opens the volume without changing it.
    CommandResult fix = RunCommand("ntfsfix -n " + Quote(volume));
    EXPECT_EQ(fix.ExitCode, 0) << fix.Output;
    const std::set<std::string> sound = {
        "Mounting volume... OK",
        "Processing of $MFT and $MFTMirr completed successfully.",
        "Checking the alternate boot sector... OK",
        "NTFS volume version is 3.1.",
        "NTFS partition " + volume + " was processed successfully.",
    };
    auto lines = Lines(fix.Output);
    // The count check catches expected lines that are missing; the loop catches lines that are not
    // expected.
    EXPECT_EQ(lines.size(), sound.size()) << fix.Output;
    for (const std::string& line : lines) EXPECT_TRUE(sound.count(line)) << "ntfsfix reported: " << line;
}

// Takes the first line containing "key:" and returns what follows with leading blanks and tabs
// dropped: "Cluster Size: 4096" gives "4096". A missing key yields a placeholder that shows up in
// the failure message.
std::string InfoLine(const std::string& output, const std::string& key) {
    for (const std::string& line : Lines(output)) {
        size_t at = line.find(key + ":");
        if (at != std::string::npos) {
            std::string value = line.substr(at + key.size() + 1);
            size_t start = value.find_first_not_of(" \t");
            return start == std::string::npos ? "" : value.substr(start);
        }
    }
    return "<missing " + key + ">";
}

// The figures ntfsinfo must report: cluster size, clusters in the volume, the first cluster of the
// MFT's data, the mirror's record count and the $LogFile size.
struct Geometry {
    uint32_t Cluster;
    uint64_t VolumeClusters;
    uint64_t MftCluster;
    uint32_t MirrorRecords;
    uint64_t LogFileBytes;
};

// What the volume should be, from the same rules the formatter follows.
Geometry Expected(uint64_t length, uint32_t cluster, uint32_t sector) {
    if (cluster == 0) cluster = 4096; // every size in the sweep is below 16 TiB
    // Bytes past the last whole cluster are not part of the volume.
    uint64_t cut = length - length % cluster;
    // One sector is held back from the cluster count: 5 MiB with 4096-byte clusters and 512-byte
    // sectors is 10240 sectors, and (10240 - 1) / 8 = 1279 clusters. The mirror holds at least 4
    // records, and more for clusters above 4 KiB (64 KiB gives 64).
    Geometry g{cluster, (cut / sector - 1) / (cluster / sector), 0, std::max(4u, cluster / 1024), 0};
    auto ceil = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
    // The log is 1/256 of the volume in whole clusters, held between 2 MiB and 64 MiB: 1 GiB gives
    // 4 MiB, while 5 MiB gives 20480 bytes, raised to 512 clusters of 4 KiB.
    uint64_t log = (cut / 256) / cluster;
    if (log * cluster < 2 * MiB) log = 2 * MiB / cluster;
    if (log * cluster > 64 * MiB) log = 64 * MiB / cluster;
    g.LogFileBytes = log * cluster;
    // One bit per cluster of the volume less one sector, rounded up to whole bytes and then to a
    // multiple of 8: the 1279 clusters of 5 MiB need 160 bytes.
    uint64_t bitmapBytes = ((((cut - sector) / cluster + 7) / 8) + 7) & ~7ull;
    uint64_t words = ceil(cut / 8, cluster);
    // The MFT's data starts after two clusters plus everything laid down before it, the log among
    // them, each item rounded up to whole clusters.
    g.MftCluster = 2 + ceil(4096, cluster) + 0x20000 / cluster + 2 * ceil(8192, cluster) + log +
                   ceil(0x41000, cluster) + ceil(2560, cluster) + ceil(bitmapBytes, cluster) +
                   ceil((cluster * words + 1023) / 8192, cluster);
    return g;
}

// Mbr asks mkimage for a partition record in the first sector, with the volume after it.
struct NtfsSweepCase {
    const char* Name;
    uint64_t Size;
    uint32_t ClusterSize; // 0: default
    uint32_t SectorSize;
    const char* Label;
    bool Mbr;
};

// Sizes start at 5 MiB, the smallest accepted (4 MiB is refused below). 64 * 40 + 2 clusters of 4
// KiB give, after the held-back sector, 2561 = 64 * 40 + 1 volume clusters; 1536 bytes are left
// after the last cluster; and the 32-character label is the longest accepted (33 is refused
// below).
const NtfsSweepCase NtfsSweepCases[] = {
    {"Smallest", 5 * MiB, 0, 512, nullptr, false},
    {"SmallestAndOneCluster", 5 * MiB + 4 * KiB, 0, 512, "Small", false},
    {"ClusterCountOneAboveWord", (64 * 40 + 2) * 4 * KiB, 0, 512, nullptr, false},
    {"RemainderAfterLastCluster", 100 * MiB + 1536, 0, 512, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", false},
    {"OneGiB", 1 * GiB, 0, 512, "Data", false},
    {"ThreeGiBAndOneSector", 3 * GiB + 512, 0, 512, nullptr, false},
    {"Clusters512", 1 * GiB, 512, 512, nullptr, false},
    {"Clusters1KiB", 5 * MiB, 1 * KiB, 512, nullptr, false},
    {"Clusters2KiB", 64 * MiB, 2 * KiB, 512, nullptr, false},
    {"Clusters4KiBExplicit", 16 * MiB, 4 * KiB, 512, nullptr, false},
    {"Clusters8KiB", 256 * MiB, 8 * KiB, 512, "Eight", false},
    {"Clusters16KiB", 5 * MiB, 16 * KiB, 512, nullptr, false},
    {"Clusters32KiB", 1 * GiB, 32 * KiB, 512, nullptr, false},
    {"Clusters64KiB", 2 * GiB, 64 * KiB, 512, nullptr, false},
    {"Clusters64KiBSmallest", 5 * MiB, 64 * KiB, 512, nullptr, false},
    {"Clusters128KiBOn1024ByteSectors", 64 * MiB, 128 * KiB, 1024, nullptr, false},
    {"Clusters128KiBOn4096ByteSectors", 5 * MiB, 128 * KiB, 4096, nullptr, false},
    {"Sectors1024", 64 * MiB, 0, 1024, nullptr, false},
    {"Sectors2048", 64 * MiB, 0, 2048, nullptr, false},
    {"Sectors4096", 1 * GiB, 0, 4096, "Big sectors", false},
    {"Sectors4096Clusters64KiB", 64 * MiB, 64 * KiB, 4096, nullptr, false},
    {"PartitionedDisk", 64 * MiB, 0, 512, "PART", true},
};

class NtfsCheckerSweepTest : public ::testing::TestWithParam<NtfsSweepCase> {};

TEST_P(NtfsCheckerSweepTest, CheckersAcceptTheVolume) {
    RequireNtfsCheckers();
    const NtfsSweepCase& c = GetParam();
    TemporaryFolder folder;
    std::string image = MakeImage(folder, c.Size, c.ClusterSize, c.SectorSize, c.Label, c.Mbr);
    std::string volume = image;
    uint64_t length = c.Size;
    // With a record, the volume is the store less its first sector.
    Geometry g = Expected(c.Mbr ? length - c.SectorSize : length, c.ClusterSize, c.SectorSize);
    // Written: $LogFile (all 0xFF) and a little more.
    struct stat info;
    ASSERT_EQ(stat(image.c_str(), &info), 0);
    EXPECT_EQ((uint64_t)info.st_size, c.Size);
    // st_blocks counts 512-byte units, so this bounds the bytes actually allocated; everything
    // else in the image must stay a hole.
    EXPECT_LE((uint64_t)info.st_blocks * 512, g.LogFileBytes + 2 * MiB) << "the image is not sparse";

    // The tools are given the partition alone: dd copies from the second sector on, keeping holes
    // with conv=sparse.
    if (c.Mbr) {
        volume = folder.File("partition.img");
        CommandResult dd = RunCommand("dd if=" + Quote(image) + " of=" + Quote(volume) +
                                      " bs=" + std::to_string(c.SectorSize) + " skip=1 conv=sparse status=none");
        ASSERT_EQ(dd.ExitCode, 0) << dd.Output;
        length -= c.SectorSize;
    }
    ExpectNtfsfixClean(volume);

    // The root holds the system files only, listed with -a -s; a plain listing shows nothing.
    CommandResult all = RunCommand("ntfsls -a -s " + Quote(volume));
    EXPECT_EQ(all.ExitCode, 0) << all.Output;
    // Compared as an ordered list, so the order ntfsls prints must match as well.
    const std::vector<std::string> rootNames = {".",       "..",      "$AttrDef", "$BadClus", "$Bitmap",
                                                "$Boot",   "$Extend", "$LogFile", "$MFT",     "$MFTMirr",
                                                "$Secure", "$UpCase", "$Volume"};
    EXPECT_EQ(Lines(all.Output), rootNames) << all.Output;
    CommandResult plain = RunCommand("ntfsls " + Quote(volume));
    EXPECT_EQ(plain.ExitCode, 0);
    EXPECT_EQ(plain.Output, "");

    CommandResult ntfsinfo = RunCommand("ntfsinfo -m " + Quote(volume));
    EXPECT_EQ(ntfsinfo.ExitCode, 0) << ntfsinfo.Output;
    // A volume made without a label must report an empty name.
    EXPECT_EQ(InfoLine(ntfsinfo.Output, "Volume Name"), c.Label ? c.Label : "");
    EXPECT_EQ(InfoLine(ntfsinfo.Output, "Volume Version"), "3.1");
    EXPECT_EQ(InfoLine(ntfsinfo.Output, "Sector Size"), std::to_string(c.SectorSize));
    EXPECT_EQ(InfoLine(ntfsinfo.Output, "Cluster Size"), std::to_string(g.Cluster));
    // These figures come from Expected, computed from the size the volume actually has.
    EXPECT_EQ(InfoLine(ntfsinfo.Output, "Volume Size in Clusters"), std::to_string(g.VolumeClusters));
    EXPECT_EQ(InfoLine(ntfsinfo.Output, "LCN of Data Attribute for FILE_MFT"), std::to_string(g.MftCluster));
    EXPECT_EQ(InfoLine(ntfsinfo.Output, "FILE_MFTMirr Size"), std::to_string(g.MirrorRecords));

    // ntfsresize walks every record and checks the cluster accounting against $Bitmap.
    CommandResult resize = RunCommand("ntfsresize -i -f " + Quote(volume));
    EXPECT_EQ(resize.ExitCode, 0) << resize.Output;
    // "rror" matches Error and error alike, and "nconsisten" matches both Inconsistent and
    // inconsistency.
    for (const char* complaint : {"ERROR", "rror", "Incomplete multi-sector", "nconsisten", "corrupt"}) {
        EXPECT_EQ(resize.Output.find(complaint), std::string::npos) << resize.Output;
    }
    // Besides the absence of complaints, the report must include its resize suggestion.
    EXPECT_NE(resize.Output.find("You might resize at"), std::string::npos) << resize.Output;

    CommandResult audit = RunCommand("ntfssecaudit -a " + Quote(volume));
    // Only the message is checked, not the exit code.
    EXPECT_NE(audit.Output.find("No errors were found"), std::string::npos) << audit.Output;
}

INSTANTIATE_TEST_SUITE_P(Ntfs, NtfsCheckerSweepTest, ::testing::ValuesIn(NtfsSweepCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// A volume of 2^32 - 1 clusters, the most there may be: 2 TiB of 512-byte clusters.
TEST(NtfsLargeVolumeTest, LargestClusterCountPassesNtfsfix) {
    RequireNtfsCheckers();
    TemporaryFolder folder;
    std::string image = MakeImage(folder, 2 * TiB, 512, 512, "Large", false);
    ExpectNtfsfixClean(image);
    CommandResult ntfsinfo = RunCommand("ntfsinfo -m " + Quote(image));
    EXPECT_EQ(InfoLine(ntfsinfo.Output, "Volume Size in Clusters"), "4294967295") << ntfsinfo.Output;
    // 13 names: the system files with . and .., as in the sweep.
    EXPECT_EQ(Lines(RunCommand("ntfsls -a -s " + Quote(image)).Output).size(), 13u);
}

// Each refused shape makes mkimage print the value of STATUS_INVALID_PARAMETER and exit with 1
// without leaving the output file: 4 MiB is below the 5 MiB smallest, the 33-character label is
// one too long, and 3 TiB of 512-byte clusters is more than 2^32 - 1 clusters.
TEST(NtfsMkimageTest, RefusalsLeaveNoFile) {
    const struct {
        const char* Arguments;
        const char* Output;
    } cases[] = {
        {"--fs ntfs --size 4M", "0xC000000D\n"},
        {"--fs ntfs --size 64M --cluster 128K", "0xC000000D\n"},
        {"--fs ntfs --size 64M --label ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", "0xC000000D\n"},
        {"--fs ntfs --size 3T --cluster 512", "0xC000000D\n"},
    };
    for (const auto& c : cases) {
        TemporaryFolder folder;
        std::string image = folder.File("out.img");
        CommandResult result = RunCommand(OwnProgram(MKIMAGE_PATH) + " " + c.Arguments + " " + Quote(image));
        EXPECT_EQ(result.ExitCode, 1) << c.Arguments;
        EXPECT_EQ(result.Output, c.Output) << c.Arguments;
        EXPECT_FALSE(std::filesystem::exists(image)) << c.Arguments;
    }
}

// ---------------------------------------------------------------------------------------------------
// libntfs-3g as an independent writer, through device operations of our own over the image file.

struct ImageDevice {
    // Descriptor is -1 until DeviceOpen; Position is the offset that DeviceRead and DeviceWrite
    // continue from.
    std::string Path;
    int Descriptor = -1;
    s64 Position = 0;
};

// d_private is the ImageDevice that LibraryVolume gave to ntfs_device_alloc.
ImageDevice* Device(struct ntfs_device* device) { return static_cast<ImageDevice*>(device->d_private); }

// Anything but a read-only request opens the file read-write; the flag macros set the state
// libntfs-3g checks on its device.
int DeviceOpen(struct ntfs_device* device, int flags) {
    ImageDevice* image = Device(device);
    image->Descriptor = open(image->Path.c_str(), (flags & O_ACCMODE) == O_RDONLY ? O_RDONLY : O_RDWR);
    if (image->Descriptor < 0) return -1;
    NDevSetOpen(device);
    if ((flags & O_ACCMODE) == O_RDONLY) NDevSetReadOnly(device);
    return 0;
}

int DeviceClose(struct ntfs_device* device) {
    int result = close(Device(device)->Descriptor);
    // The open and read-only flags are cleared whatever close returned.
    NDevClearOpen(device);
    NDevClearReadOnly(device);
    return result;
}

s64 DeviceSeek(struct ntfs_device* device, s64 offset, int whence) {
    ImageDevice* image = Device(device);
    // Position is updated only when the seek succeeds.
    s64 position = lseek(image->Descriptor, offset, whence);
    if (position >= 0) image->Position = position;
    return position;
}

s64 DevicePread(struct ntfs_device* device, void* buffer, s64 count, s64 offset) {
    return pread(Device(device)->Descriptor, buffer, (size_t)count, offset);
}

s64 DevicePwrite(struct ntfs_device* device, const void* buffer, s64 count, s64 offset) {
    NDevSetDirty(device);
    return pwrite(Device(device)->Descriptor, buffer, (size_t)count, offset);
}

// Reads at the tracked position and then moves past what was read, so successive reads continue;
// DeviceWrite does the same for writes.
s64 DeviceRead(struct ntfs_device* device, void* buffer, s64 count) {
    s64 got = DevicePread(device, buffer, count, Device(device)->Position);
    if (got > 0) DeviceSeek(device, Device(device)->Position + got, SEEK_SET);
    return got;
}

s64 DeviceWrite(struct ntfs_device* device, const void* buffer, s64 count) {
    s64 put = DevicePwrite(device, buffer, count, Device(device)->Position);
    if (put > 0) DeviceSeek(device, Device(device)->Position + put, SEEK_SET);
    return put;
}

int DeviceSync(struct ntfs_device* device) { return fsync(Device(device)->Descriptor); }

int DeviceStat(struct ntfs_device* device, struct stat* info) { return fstat(Device(device)->Descriptor, info); }

// No control requests are supported; ENOTTY is the usual errno for that.
int DeviceIoctl(struct ntfs_device*, unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}

// Positional initialisation: the order must match the members of ntfs_device_operations.
struct ntfs_device_operations ImageDeviceOperations = {
    DeviceOpen,  DeviceClose,  DeviceSeek, DeviceRead, DeviceWrite,
    DevicePread, DevicePwrite, DeviceSync, DeviceStat, DeviceIoctl,
};

// A mounted volume; unmounted (and the device freed) by Unmount or at the end.
class LibraryVolume {
public:
    // Either step may fail and leave its pointer null; callers test Volume().
    LibraryVolume(const std::string& path, bool readOnly) : m_Image{path} {
        m_Device = ntfs_device_alloc(path.c_str(), 0, &ImageDeviceOperations, &m_Image);
        if (m_Device) m_Volume = ntfs_device_mount(m_Device, readOnly ? NTFS_MNT_RDONLY : NTFS_MNT_NONE);
    }
    ~LibraryVolume() { Unmount(); }
    LibraryVolume(const LibraryVolume&) = delete;
    LibraryVolume& operator=(const LibraryVolume&) = delete;
    ntfs_volume* Volume() const { return m_Volume; }
    // Can be called more than once: the pointers are cleared, so a second call does nothing and
    // returns 0. A device that never mounted is freed directly.
    int Unmount() {
        int result = 0;
        if (m_Volume)
            result = ntfs_umount(m_Volume, FALSE); // frees the device too
        else if (m_Device)
            ntfs_device_free(m_Device);
        m_Volume = nullptr;
        m_Device = nullptr;
        return result;
    }

private:
    // m_Device's d_private points at this member, so it lasts as long as the object.
    ImageDevice m_Image;
    struct ntfs_device* m_Device = nullptr;
    ntfs_volume* m_Volume = nullptr;
};

struct NtfsText {
    // ntfs_mbstoucs allocates the UTF-16 buffer, released with free; Length counts characters.
    explicit NtfsText(const char* text) { Length = ntfs_mbstoucs(text, &Characters); }
    ~NtfsText() { free(Characters); }
    ntfschar* Characters = nullptr;
    int Length = 0;
};

std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    // The i >> 9 term shifts each 512-byte block: 512 * 131 is a multiple of 256, so without it
    // byte 512 would repeat byte 0; with it, byte 0 is 0 and byte 512 is 1.
    for (size_t i = 0; i < size; i++) bytes[i] = (uint8_t)(i * 131 + (i >> 9));
    return bytes;
}

ntfs_inode* OpenRoot(ntfs_volume* volume) { return ntfs_inode_open(volume, FILE_root); }

class NtfsLibraryRoundTripTest : public ::testing::TestWithParam<uint32_t> {};

// The parameter is the cluster size, 0 meaning the default; 300 KiB + 17 bytes is not a whole
// number of clusters for any of them.
TEST_P(NtfsLibraryRoundTripTest, CreatesWritesReadsAndDeletesAFile) {
    RequireNtfsCheckers();
    TemporaryFolder folder;
    std::string image = MakeImage(folder, 64 * MiB, GetParam(), 512, "Trip", false);
    const std::vector<uint8_t> data = Pattern(300 * KiB + 17);
    NtfsText fileName("notes.txt");
    NtfsText folderName("Folder");
    {
        // Write phase: the volume is unmounted inside the block, so ntfsfix and ntfsls look at a
        // closed image.
        LibraryVolume mounted(image, false);
        ASSERT_NE(mounted.Volume(), nullptr) << "libntfs-3g cannot mount the volume: " << std::strerror(errno);
        ntfs_inode* root = OpenRoot(mounted.Volume());
        ASSERT_NE(root, nullptr);
        // The names are short, so the character count fits the u8 the call takes.
        ntfs_inode* file = ntfs_create(root, 0, fileName.Characters, (u8)fileName.Length, S_IFREG);
        ASSERT_NE(file, nullptr) << std::strerror(errno);
        ntfs_attr* stream = ntfs_attr_open(file, AT_DATA, AT_UNNAMED, 0);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(ntfs_attr_pwrite(stream, 0, (s64)data.size(), data.data()), (s64)data.size());
        ntfs_attr_close(stream);
        EXPECT_EQ(ntfs_inode_close(file), 0);
        ntfs_inode* made = ntfs_create(root, 0, folderName.Characters, (u8)folderName.Length, S_IFDIR);
        ASSERT_NE(made, nullptr) << std::strerror(errno);
        EXPECT_EQ(ntfs_inode_close(made), 0);
        EXPECT_EQ(ntfs_inode_close(root), 0);
        // Unmount's result is checked here; the destructor would ignore it.
        EXPECT_EQ(mounted.Unmount(), 0);
    }
    ExpectNtfsfixClean(image);
    // Both new entries must show in a plain listing, where system files do not.
    EXPECT_EQ(Lines(RunCommand("ntfsls " + Quote(image)).Output), (std::vector<std::string>{"Folder", "notes.txt"}));
    {
        LibraryVolume mounted(image, false);
        ASSERT_NE(mounted.Volume(), nullptr);
        ntfs_inode* file = ntfs_pathname_to_inode(mounted.Volume(), nullptr, "/notes.txt");
        ASSERT_NE(file, nullptr);
        ntfs_attr* stream = ntfs_attr_open(file, AT_DATA, AT_UNNAMED, 0);
        ASSERT_NE(stream, nullptr);
        // The size must match before the bytes are compared.
        EXPECT_EQ(stream->data_size, (s64)data.size());
        std::vector<uint8_t> back(data.size());
        EXPECT_EQ(ntfs_attr_pread(stream, 0, (s64)back.size(), back.data()), (s64)back.size());
        EXPECT_TRUE(back == data) << "the file reads back differently";
        ntfs_attr_close(stream);
        ntfs_inode* root = OpenRoot(mounted.Volume());
        ASSERT_NE(root, nullptr);
        // ntfs_delete closes both inodes.
        EXPECT_EQ(ntfs_delete(mounted.Volume(), "/notes.txt", file, root, fileName.Characters, (u8)fileName.Length), 0);
        EXPECT_EQ(mounted.Unmount(), 0);
    }
    // Deleting the file must leave the volume sound, with the folder alone in the root.
    ExpectNtfsfixClean(image);
    EXPECT_EQ(RunCommand("ntfsls " + Quote(image)).Output, "Folder\n");
    CommandResult resize = RunCommand("ntfsresize -i -f " + Quote(image));
    EXPECT_EQ(resize.ExitCode, 0) << resize.Output;
}

INSTANTIATE_TEST_SUITE_P(Ntfs, NtfsLibraryRoundTripTest, ::testing::Values(0u, 512u, 8192u, 65536u),
                         [](const auto& info) { return "Cluster" + std::to_string(info.param); });

// FORMAT_OPTION_COMPRESS does not reach the formatter: the root folder is written uncompressed, and
// the engine switches compression on afterwards through the mounted file system (FSCTL_SET_COMPRESSION
// on the root). Here libntfs-3g plays that file system.
TEST(NtfsCompressionTest, RootStartsUncompressedAndTakesCompressionThroughTheFileSystem) {
    RequireNtfsCheckers();
    TemporaryFolder folder;
    std::string image = MakeImage(folder, 64 * MiB, 0, 512, nullptr, false);
    // Record 5 is the root folder (FILE_root); ntfsinfo -i prints its attributes, COMPRESSED among
    // them once set.
    auto rootAttributes = [&]() { return RunCommand("ntfsinfo -i 5 " + Quote(image)).Output; };
    EXPECT_EQ(rootAttributes().find("COMPRESSED"), std::string::npos) << rootAttributes();
    {
        LibraryVolume mounted(image, false);
        ASSERT_NE(mounted.Volume(), nullptr);
        ntfs_inode* root = OpenRoot(mounted.Volume());
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(le32_to_cpu(root->flags) & le32_to_cpu(FILE_ATTR_COMPRESSED), 0u);
        // Keeps every flag already present and adds compression.
        le32 attributes = root->flags | FILE_ATTR_COMPRESSED;
        EXPECT_EQ(ntfs_set_ntfs_attrib(root, (const char*)&attributes, sizeof(attributes), 0), 0)
            << std::strerror(errno);
        EXPECT_EQ(ntfs_inode_close(root), 0);
        EXPECT_EQ(mounted.Unmount(), 0);
    }
    EXPECT_NE(rootAttributes().find("COMPRESSED"), std::string::npos) << rootAttributes();
    {
        // A read-only remount shows the flag was written to the image, not only held in memory.
        LibraryVolume mounted(image, true);
        ASSERT_NE(mounted.Volume(), nullptr);
        ntfs_inode* root = OpenRoot(mounted.Volume());
        ASSERT_NE(root, nullptr);
        EXPECT_NE(le32_to_cpu(root->flags) & le32_to_cpu(FILE_ATTR_COMPRESSED), 0u);
        ntfs_inode_close(root);
    }
    ExpectNtfsfixClean(image);
}

// ---------------------------------------------------------------------------------------------------
// Through the ntfs-3g FUSE driver, where this machine can mount.

TEST(NtfsFuseTest, MountedReadWriteRoundTrip) {
    RequireNtfsCheckers();
    // Skipped rather than failed where FUSE cannot work: no device access, no ntfs-3g, or a failed
    // mount, which timeout bounds to 30 seconds.
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse: cannot mount with ntfs-3g here";
    if (!HaveCommand("ntfs-3g")) GTEST_SKIP() << "ntfs-3g is not installed";
    TemporaryFolder folder;
    std::string image = MakeImage(folder, 128 * MiB, 0, 512, "Fuse", false);
    std::string mountPoint = folder.File("mnt");
    std::filesystem::create_directory(mountPoint);
    CommandResult mount = RunCommand("timeout 30 ntfs-3g " + Quote(image) + " " + Quote(mountPoint));
    if (mount.ExitCode != 0) GTEST_SKIP() << "ntfs-3g could not mount here (" << mount.Output << ")";
    // Unmounts on every exit, including an ASSERT return; umount is tried first, then fusermount
    // -u, and Done records whether either worked.
    struct Unmounter {
        std::string Point;
        bool Done = false;
        void Unmount() {
            if (!Done)
                Done = RunCommand("umount " + Quote(Point)).ExitCode == 0 ||
                       RunCommand("fusermount -u " + Quote(Point)).ExitCode == 0;
        }
        ~Unmounter() { Unmount(); }
    } unmounter{mountPoint};

    std::string file = mountPoint + "/data.bin";
    // 1 MiB + 3 bytes, so the file ends inside a cluster.
    const std::vector<uint8_t> data = Pattern(1 * MiB + 3);
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), (std::streamsize)data.size());
        ASSERT_TRUE(out.good());
    }
    std::filesystem::create_directory(mountPoint + "/sub");
    // sync pushes the writes through the driver before they are read back.
    ASSERT_EQ(RunCommand("sync").ExitCode, 0);
    {
        const auto back = FileContents<std::vector<uint8_t>>(file);
        EXPECT_TRUE(back == data) << "read back " << back.size() << " bytes";
    }
    // Removing the file leaves only sub in the root, which is checked after unmounting.
    EXPECT_TRUE(std::filesystem::remove(file));
    unmounter.Unmount();
    ASSERT_TRUE(unmounter.Done) << "could not unmount " << mountPoint;
    ExpectNtfsfixClean(image);
    EXPECT_EQ(RunCommand("ntfsls " + Quote(image)).Output, "sub\n");
}

} // namespace
