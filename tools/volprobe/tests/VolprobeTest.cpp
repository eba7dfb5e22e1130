// volprobe from the command line: the file it writes holds the volume the engine formatted, which the file
// systems' own checkers accept; refused volumes and bad command lines leave no file.
#include "FileContents.h"
#include "CheckerTools.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace {

CommandResult Volprobe(const std::string& arguments) { return RunCommand(OwnProgram(VOLPROBE_PATH) + " " + arguments); }

struct ProbeCase {
    const char* Name;
    const char* Arguments;
    uint64_t Size;
    const char* Checker; // run on the file; exit 0 expected
    const char* Type;    // blkid's TYPE
    const char* Label;
};

const ProbeCase kProbeCases[] = {
    {"Fat", "--size 16M --fs fat --label PROBEFAT", 16ull << 20, "fsck.fat -n", "vfat", "PROBEFAT"},
    {"Fat32", "--size 64M --fs fat32 --cluster 512 --label PROBE32", 64ull << 20, "fsck.fat -n", "vfat", "PROBE32"},
    {"ExFat", "--size 16M --fs exfat --cluster 4K --label PROBEEX", 16ull << 20, "fsck.exfat -n", "exfat", "PROBEEX"},
    {"Ntfs", "--size 16M --fs ntfs --label PROBENTFS --numa 0", 16ull << 20, "ntfsfix -n", "ntfs", "PROBENTFS"},
};

class VolprobeFileSystems : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(VolprobeFileSystems, WritesACheckedVolume) {
    RequireCheckers();
    const ProbeCase& c = GetParam();
    TemporaryFolder folder;
    std::string file = folder.File("volume.img");
    CommandResult probe = Volprobe(std::string(c.Arguments) + " " + Quote(file));
    ASSERT_EQ(probe.ExitCode, 0) << probe.Output;
    EXPECT_EQ(std::filesystem::file_size(file), c.Size);
    CommandResult check = RunCommand(std::string(c.Checker) + " " + Quote(file));
    EXPECT_EQ(check.ExitCode, 0) << check.Output;
    auto values = ParseExport(RunCommand("blkid -p -o export " + Quote(file)).Output);
    EXPECT_EQ(values["TYPE"], c.Type);
    EXPECT_EQ(values["LABEL"], c.Label);
}

INSTANTIATE_TEST_SUITE_P(Volprobe, VolprobeFileSystems, ::testing::ValuesIn(kProbeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Volprobe, RefusalsLeaveNoFile) {
    struct Case {
        const char* Name;
        const char* Arguments;
        int ExitCode;
        const char* Output;
    };
    const Case cases[] = {
        {"a size FAT cannot format", "--size 4K --fs fat", 1, "NtStatus 0xC000000D ImageStatus 0x00000008"},
        {"a label FAT cannot hold", "--size 16M --fs fat --label TWELVECHARSX", 1, "ImageStatus 0x00000008"},
        {"no size", "--fs fat", 2, "usage"},
        {"a cluster size that is not a power of two", "--size 16M --fs fat --cluster 3000", 2, "usage"},
        {"an unknown file system", "--size 16M --fs ext4", 2, "usage"},
        {"a folder with a parent component", "--size 16M --fs fat --folders '\\A\\..'", 2, "usage"},
        {"an empty folder between semicolons", "--size 16M --fs fat --folders '\\A;;\\B'", 2, "usage"},
        {"folders without a file system", "--size 16M --folders '\\A'", 2, "usage"},
        {"a folder name that is not UTF-8", "--size 16M --fs fat --folders '\\A\xC3'", 2, "usage"},
        {"compression without a file system", "--size 16M --compress", 2, "usage"},
        {"SCSI answers without a disk", "--size 16M --fs fat --scsi /tmp", 2, "usage"},
        {"a private letter on a disk", "--size 16M --fs fat --hdd --letter P --private", 2, "letters of a disk"},
        {"a disk too small for its partition", "--size 512 --fs fat --hdd", 1, "NtStatus 0xC000000D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TemporaryFolder folder;
        std::string file = folder.File("volume.img");
        CommandResult probe = Volprobe(std::string(c.Arguments) + " " + Quote(file));
        EXPECT_EQ(probe.ExitCode, c.ExitCode) << probe.Output;
        EXPECT_NE(probe.Output.find(c.Output), std::string::npos) << probe.Output;
        EXPECT_TRUE(std::filesystem::is_empty(folder.Path())) << "nothing is left beside FILE";
    }
}

// A volume saved by the engine into an image, and that image loaded into a new volume: the image has the
// native layout (header block, the volume's bytes, a trailer block equal to the header block), keeps the
// free space as holes, and loads back into the same bytes.
TEST(Volprobe, SavedImagesHoldTheVolumeAndLoadBack) {
    RequireCheckers();
    TemporaryFolder folder;
    std::string image = folder.File("saved.img"), first = folder.File("first.img"), second = folder.File("second.img");
    CommandResult save =
        Volprobe("--size 96M --fs fat --label SAVED --image " + Quote(image) + " --save " + Quote(first));
    ASSERT_EQ(save.ExitCode, 0) << save.Output;
    const uint64_t data = 96ull << 20; // three chunks of the save: the last two all zeros
    ASSERT_EQ(std::filesystem::file_size(image), data + 8192);
    CommandResult header = RunCommand("head -c 4 " + Quote(image) + " | od -An -tx4");
    EXPECT_NE(header.Output.find("1d475f3e"), std::string::npos) << header.Output;
    CommandResult body =
        RunCommand("cmp -n " + std::to_string(data) + " -i 4096:0 " + Quote(image) + " " + Quote(first));
    EXPECT_EQ(body.ExitCode, 0) << body.Output;
    CommandResult trailer =
        RunCommand("cmp -n 4096 -i 0:" + std::to_string(data + 4096) + " " + Quote(image) + " " + Quote(image));
    EXPECT_EQ(trailer.ExitCode, 0) << trailer.Output;
    CommandResult used = RunCommand("du -k " + Quote(image) + " | cut -f1");
    EXPECT_LT(std::stoull(used.Output), (data >> 10) / 2) << "the free space of the volume is holes";
    EXPECT_EQ(RunCommand("fsck.fat -n " + Quote(first)).ExitCode, 0);

    CommandResult load = Volprobe("--image " + Quote(image) + " " + Quote(second));
    ASSERT_EQ(load.ExitCode, 0) << load.Output;
    CommandResult same = RunCommand("cmp " + Quote(first) + " " + Quote(second));
    EXPECT_EQ(same.ExitCode, 0) << same.Output;
    EXPECT_EQ(ParseExport(RunCommand("blkid -p -o export " + Quote(second)).Output)["LABEL"], "SAVED");
}

TEST(Volprobe, ImageOptionsAreCheckedBeforeAnythingIsMade) {
    struct Case {
        const char* Name;
        std::string Arguments;
        int ExitCode;
    };
    TemporaryFolder folder;
    const std::string missing = Quote(folder.File("missing.img"));
    const Case cases[] = {
        {"--save without an image", "--size 16M --fs fat --save", 2},
        {"a file system for a loaded image", "--fs fat --image " + missing, 2},
        {"a size for a loaded image", "--size 16M --image " + missing, 2},
        {"an image that is not there", "--image " + missing, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string file = folder.File("volume.img");
        CommandResult probe = Volprobe(c.Arguments + " " + Quote(file));
        EXPECT_EQ(probe.ExitCode, c.ExitCode) << probe.Output;
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
}

// Folders and a compressed root, as the file systems' own tools see them in FILE.
TEST(Volprobe, FoldersAndCompressedRoot) {
    RequireCheckers();
    struct Case {
        const char* Name;
        const char* Arguments;
        const char* Checker;
        const char* Command; // run with FILE appended; its output must hold Expected
        const char* Expected;
    };
    const Case cases[] = {
        {"FAT folders", "--size 16M --fs fat --folders '\\Outer\\Inner;\\Second'", "fsck.fat -n",
         "mdir -b -i FILE ::/Outer", "::/Outer/Inner/"},
        {"FAT folders at the top", "--size 16M --fs fat --folders '\\Outer\\Inner;\\Second'", "fsck.fat -n",
         "mdir -b -i FILE ::/", "::/Second/"},
        {"NTFS folders", "--size 16M --fs ntfs --folders '\\Outer\\Inner'", "ntfsfix -n", "ntfsls -p /Outer FILE",
         "Inner"},
        {"NTFS compressed root", "--size 16M --fs ntfs --compress", "ntfsfix -n", "ntfsinfo -F / FILE",
         "ARCHIVE COMPRESSED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TemporaryFolder folder;
        std::string file = folder.File("volume.img");
        CommandResult probe = Volprobe(std::string(c.Arguments) + " " + Quote(file));
        ASSERT_EQ(probe.ExitCode, 0) << probe.Output;
        CommandResult check = RunCommand(std::string(c.Checker) + " " + Quote(file));
        EXPECT_EQ(check.ExitCode, 0) << check.Output;
        std::string command = c.Command;
        command.replace(command.find("FILE"), 4, Quote(file));
        CommandResult listed = RunCommand(command);
        EXPECT_EQ(listed.ExitCode, 0) << listed.Output;
        EXPECT_NE(listed.Output.find(c.Expected), std::string::npos) << listed.Output;
    }
    // Without --compress the root is not compressed.
    TemporaryFolder folder;
    std::string file = folder.File("volume.img");
    ASSERT_EQ(Volprobe("--size 16M --fs ntfs " + Quote(file)).ExitCode, 0);
    EXPECT_EQ(RunCommand("ntfsinfo -F / " + Quote(file)).Output.find("COMPRESSED"), std::string::npos);
}

// Folder names are UTF-8 on the command line: a name beyond ASCII, with a character outside the basic plane,
// is made with its UTF-16 units, which the volume's directory holds as they are.
TEST(Volprobe, FolderNamesAreDecodedFromUtf8) {
    RequireCheckers();
    struct Case {
        const char* Name;
        const char* FileSystem;
        const char* Checker;
    };
    const Case cases[] = {{"FAT", "fat", "fsck.fat -n"}, {"NTFS", "ntfs", "ntfsfix -n"}};
    const std::string name = "\xC3\x9Cn\xC3\xAF\xF0\x9F\x98\x80"; // U+00DC n U+00EF U+1F600
    const std::u16string units = u"\u00DCn\u00EF\U0001F600";
    const std::string stored(reinterpret_cast<const char*>(units.data()), units.size() * 2); // little-endian
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TemporaryFolder folder;
        std::string file = folder.File("volume.img");
        CommandResult probe =
            Volprobe(std::string("--size 16M --fs ") + c.FileSystem + " --folders '\\" + name + "' " + Quote(file));
        ASSERT_EQ(probe.ExitCode, 0) << probe.Output;
        CommandResult check = RunCommand(std::string(c.Checker) + " " + Quote(file));
        EXPECT_EQ(check.ExitCode, 0) << check.Output;
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(bytes.find(stored), std::string::npos) << "the name's UTF-16 units are on the volume";
    }
}

TEST(Volprobe, WithoutFileSystemTheVolumeIsZeros) {
    TemporaryFolder folder;
    std::string file = folder.File("volume.img");
    CommandResult probe = Volprobe("--size 1M " + Quote(file));
    ASSERT_EQ(probe.ExitCode, 0) << probe.Output;
    CommandResult zeros = RunCommand("cmp -n 1048576 " + Quote(file) + " /dev/zero");
    EXPECT_EQ(zeros.ExitCode, 0) << zeros.Output;
}

// With a letter, volprobe prints what the machine made of it while the volume had it: the global link the
// mount manager made, or the private link of the program's logon (and then no database value); the id the
// volume answers, which is the one an independent hashlib computation gives for the letter, and for a
// global letter the database value holding it.
TEST(Volprobe, ReportsTheLetterItGaveTheVolume) {
    CommandResult ids = RunCommand("python3 " + Quote(UNIQUE_ID_SCRIPT) + " R P");
    ASSERT_EQ(ids.ExitCode, 0) << ids.Output;
    std::map<std::string, std::string> expected;
    std::istringstream lines(ids.Output);
    for (std::string letter, id; lines >> letter >> id;) expected[letter] = id;
    struct Case {
        const char* Arguments;
        std::string Link;
        std::string Database;
    };
    const Case cases[] = {
        {"--letter r", "link: \\GLOBAL??\\R: -> \\Device\\", "mounted devices: \\DosDevices\\R: = " + expected["R"]},
        {"--letter P --private", "link: \\Sessions\\0\\DosDevices\\", "mounted devices: none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Arguments);
        TemporaryFolder folder;
        std::string file = folder.File("volume.img");
        CommandResult probe = Volprobe(std::string("--size 1M ") + c.Arguments + " " + Quote(file));
        ASSERT_EQ(probe.ExitCode, 0) << probe.Output;
        EXPECT_NE(probe.Output.find(c.Link), std::string::npos) << probe.Output;
        EXPECT_NE(probe.Output.find(c.Database), std::string::npos) << probe.Output;
        std::string letter = std::string(1, (char)std::toupper(c.Arguments[9]));
        EXPECT_NE(probe.Output.find("unique id: " + expected[letter] + "\n"), std::string::npos) << probe.Output;
    }
    CommandResult alone = Volprobe("--size 1M --private " + Quote(TemporaryFolder().File("volume.img")));
    EXPECT_EQ(alone.ExitCode, 2) << "--private needs a letter";
}

// A line of hex text as sg3_utils reads it: one to sixteen two-digit bytes, single spaces between them.
bool IsHexLine(const std::string& line) {
    if (line.size() % 3 != 2 || line.size() > 16 * 3 - 1) return false;
    for (size_t i = 0; i < line.size(); i++) {
        bool digit = std::isdigit((unsigned char)line[i]) || (line[i] >= 'a' && line[i] <= 'f');
        if (i % 3 == 2 ? line[i] != ' ' : !digit) return false;
    }
    return true;
}

// The value sdparm prints after a field's acronym ("WCE           1").
std::string FieldValue(const std::string& output, const std::string& field) {
    for (const std::string& line : Lines(output)) {
        std::istringstream words(line);
        std::string name, value;
        if (words >> name >> value && name == field) return value;
    }
    return {};
}

std::vector<uint8_t> FileBytes(const std::string& path) { return FileContents<std::vector<uint8_t>>(path); }

struct DiskCase {
    const char* Name;
    const char* Arguments;
    const char* Checker; // run on the partition cut out of FILE
    const char* Type;    // blkid's TYPE of the partition
    const char* Label;
    const char* Listing; // lists the root of PART; must show the folder "Probe"
};

const DiskCase kDiskCases[] = {
    {"Fat32", "--fs fat32 --label DISK32", "fsck.fat -n", "vfat", "DISK32", "mdir -b -i PART ::/"},
    {"ExFat", "--fs exfat --label DISKEX", "fsck.exfat -n", "exfat", "DISKEX", "fls PART"},
    {"Ntfs", "--fs ntfs --label DISKNTFS", "ntfsfix -n", "ntfs", "DISKNTFS", "ntfsls -p / PART"},
};

class VolprobeHardDisks : public ::testing::TestWithParam<DiskCase> {};

// The whole disk: a master boot record with one partition of type 0x07 from the second sector to the end,
// and in it the file system, which its checker accepts, with the folder volprobe made through the
// partition's volume.
TEST_P(VolprobeHardDisks, WritesTheWholeDisk) {
    RequireCheckers();
    const DiskCase& c = GetParam();
    const unsigned long long size = 64ull << 20;
    TemporaryFolder folder;
    std::string file = folder.File("disk.img"), part = folder.File("part.img");
    CommandResult probe =
        Volprobe(std::string("--hdd --size 64M --folders '\\Probe' ") + c.Arguments + " " + Quote(file));
    ASSERT_EQ(probe.ExitCode, 0) << probe.Output;
    EXPECT_EQ(std::filesystem::file_size(file), size);
    CommandResult dump = RunCommand("sfdisk --dump " + Quote(file));
    ASSERT_EQ(dump.ExitCode, 0) << dump.Output;
    EXPECT_NE(dump.Output.find("label: dos"), std::string::npos) << dump.Output;
    std::vector<DumpedPartition> partitions = SfdiskPartitions(dump.Output);
    ASSERT_EQ(partitions.size(), 1u) << dump.Output;
    EXPECT_EQ(partitions[0].Start, 1u);
    EXPECT_EQ(partitions[0].Size, size / 512 - 1);
    EXPECT_EQ(partitions[0].Type, "7");
    CommandResult json = RunCommand("sfdisk -J " + Quote(file));
    EXPECT_EQ(json.ExitCode, 0) << json.Output;
    EXPECT_NE(json.Output.find("\"type\": \"7\""), std::string::npos) << json.Output;

    CommandResult cut =
        RunCommand("dd status=none bs=512 if=" + Quote(file) + " of=" + Quote(part) +
                   " skip=" + std::to_string(partitions[0].Start) + " count=" + std::to_string(partitions[0].Size));
    ASSERT_EQ(cut.ExitCode, 0) << cut.Output;
    CommandResult check = RunCommand(std::string(c.Checker) + " " + Quote(part));
    EXPECT_EQ(check.ExitCode, 0) << check.Output;
    auto values = ParseExport(RunCommand("blkid -p -o export " + Quote(part)).Output);
    EXPECT_EQ(values["TYPE"], c.Type);
    EXPECT_EQ(values["LABEL"], c.Label);
    std::string listing = c.Listing;
    listing.replace(listing.find("PART"), 4, Quote(part));
    CommandResult listed = RunCommand(listing);
    EXPECT_EQ(listed.ExitCode, 0) << listed.Output;
    EXPECT_NE(listed.Output.find("Probe"), std::string::npos) << listed.Output;
}

INSTANTIATE_TEST_SUITE_P(Volprobe, VolprobeHardDisks, ::testing::ValuesIn(kDiskCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The letter of a disk-mode volume is its partition's: the link leads to a partition volume, and the id
// that volume answers is the disk's signature with the partition's byte offset, as for any MBR partition.
TEST(Volprobe, HardDiskLetterIsThePartitions) {
    TemporaryFolder folder;
    std::string file = folder.File("disk.img");
    CommandResult probe = Volprobe("--hdd --size 16M --fs fat --letter S " + Quote(file));
    ASSERT_EQ(probe.ExitCode, 0) << probe.Output;
    EXPECT_NE(probe.Output.find("link: \\GLOBAL??\\S: -> \\Device\\HarddiskVolume"), std::string::npos) << probe.Output;
    std::vector<uint8_t> disk = FileBytes(file);
    ASSERT_GE(disk.size(), 512u);
    char expected[64];
    std::snprintf(expected, sizeof(expected), "unique id: %02x%02x%02x%02x0002000000000000\n", disk[0x1B8], disk[0x1B9],
                  disk[0x1BA], disk[0x1BB]);
    EXPECT_NE(probe.Output.find(expected), std::string::npos) << probe.Output;
}

// Each boot of the machine draws new disk signatures: two disks made in two runs (one may be kept as an
// image and loaded beside the other) must not share a signature, and with it the mount manager's unique id.
TEST(Volprobe, DiskSignaturesDifferBetweenBoots) {
    TemporaryFolder folder;
    std::set<std::string> signatures;
    for (const char* name : {"first.img", "second.img", "third.img"}) {
        std::string file = folder.File(name);
        CommandResult probe = Volprobe("--hdd --size 16M --fs fat " + Quote(file));
        ASSERT_EQ(probe.ExitCode, 0) << probe.Output;
        std::vector<uint8_t> disk = FileBytes(file);
        ASSERT_GE(disk.size(), 512u);
        signatures.insert(std::string(disk.begin() + 0x1B8, disk.begin() + 0x1BC));
    }
    EXPECT_EQ(signatures.size(), 3u);
}

// A disk saved into an image loads back as a disk with the same sectors.
TEST(Volprobe, HardDiskSavesAndLoadsItsImage) {
    RequireCheckers();
    TemporaryFolder folder;
    std::string image = folder.File("disk.img"), first = folder.File("first.img"), second = folder.File("second.img");
    CommandResult save = Volprobe("--hdd --size 16M --fs fat --image " + Quote(image) + " --save " + Quote(first));
    ASSERT_EQ(save.ExitCode, 0) << save.Output;
    const uint64_t data = 16ull << 20;
    ASSERT_EQ(std::filesystem::file_size(image), data + 8192);
    CommandResult body =
        RunCommand("cmp -n " + std::to_string(data) + " -i 4096:0 " + Quote(image) + " " + Quote(first));
    EXPECT_EQ(body.ExitCode, 0) << body.Output;
    CommandResult load = Volprobe("--hdd --image " + Quote(image) + " " + Quote(second));
    ASSERT_EQ(load.ExitCode, 0) << load.Output;
    CommandResult same = RunCommand("cmp " + Quote(first) + " " + Quote(second));
    EXPECT_EQ(same.ExitCode, 0) << same.Output;
}

// The disk's SCSI answers as the sg3_utils and sdparm decoders read them. sg_readcap has no --inhex, so
// the two READ CAPACITY answers are checked byte by byte against the disk's size and block size.
TEST(Volprobe, HardDiskScsiAnswersDecode) {
    for (const char* tool : {"sg_inq", "sg_vpd", "sdparm"}) {
        if (!HaveCommand(tool)) FAIL() << tool << " is missing: install sg3-utils and sdparm";
    }
    TemporaryFolder folder;
    std::string file = folder.File("disk.img"), answers = folder.File("scsi");
    CommandResult probe = Volprobe("--hdd --size 64M --fs fat32 --scsi " + Quote(answers) + " " + Quote(file));
    ASSERT_EQ(probe.ExitCode, 0) << probe.Output;
    auto at = [&](const std::string& name) { return Quote(answers + "/" + name); };
    // Every file is hex text sg3_utils reads: two-digit bytes separated by spaces, at most 16 a line.
    for (const auto& entry : std::filesystem::directory_iterator(answers)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path());
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        do EXPECT_TRUE(IsHexLine(line)) << line;
        while (std::getline(in, line));
    }

    CommandResult inquiry = RunCommand("sg_inq --page=-1 --inhex=" + at("inquiry.hex"));
    EXPECT_EQ(inquiry.ExitCode, 0) << inquiry.Output;
    for (const char* text : {"standard INQUIRY:", "Peripheral device type: disk", "Vendor identification: Quilbarr",
                             "Product identification: Virtual Volume", "length=36"})
        EXPECT_NE(inquiry.Output.find(text), std::string::npos) << text << "\n" << inquiry.Output;

    // The pages the supported-pages page lists are the pages written.
    CommandResult supported = RunCommand("sg_vpd --page=0 --long --inhex=" + at("vpd-00.hex"));
    EXPECT_EQ(supported.ExitCode, 0) << supported.Output;
    std::set<std::string> listed, written;
    // "--long" lists each page as "  0xNN  <name> [<acronym>]".
    for (const std::string& line : Lines(supported.Output)) {
        unsigned page;
        if (std::sscanf(line.c_str(), " 0x%x ", &page) == 1) {
            char name[16];
            std::snprintf(name, sizeof(name), "vpd-%02x.hex", page);
            listed.insert(name);
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(answers)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("vpd-", 0) == 0) written.insert(name);
    }
    EXPECT_EQ(listed, (std::set<std::string>{"vpd-00.hex", "vpd-80.hex", "vpd-83.hex"})) << supported.Output;
    EXPECT_EQ(written, listed);
    for (const std::string& name : written) {
        SCOPED_TRACE(name);
        CommandResult decoded = RunCommand("sg_vpd --page=0x" + name.substr(4, 2) + " --inhex=" + at(name));
        EXPECT_EQ(decoded.ExitCode, 0) << decoded.Output;
        EXPECT_EQ(decoded.Output.find("short"), std::string::npos) << decoded.Output;
    }
    struct Page {
        const char* File;
        const char* Code;
        const char* Shows;
    };
    const Page pages[] = {
        {"vpd-80.hex", "0x80", "Unit serial number: 0000000"},
        {"vpd-83.hex", "0x83", "vendor specific: Virtual Volume"},
    };
    for (const Page& p : pages) {
        SCOPED_TRACE(p.File);
        CommandResult decoded = RunCommand(std::string("sg_vpd --page=") + p.Code + " --inhex=" + at(p.File));
        EXPECT_EQ(decoded.ExitCode, 0) << decoded.Output;
        EXPECT_NE(decoded.Output.find(p.Shows), std::string::npos) << decoded.Output;
    }

    CommandResult mode = RunCommand("sdparm --six --all --pdt=0 --inhex=" + at("mode-sense.hex"));
    EXPECT_EQ(mode.ExitCode, 0) << mode.Output;
    EXPECT_NE(mode.Output.find("Caching (SBC)"), std::string::npos) << mode.Output;
    EXPECT_EQ(FieldValue(mode.Output, "WCE"), "1") << mode.Output;

    auto bytes = [&](const std::string& name) {
        std::vector<uint8_t> out;
        std::ifstream in(answers + "/" + name);
        for (std::string hex; in >> hex;) out.push_back((uint8_t)std::stoul(hex, nullptr, 16));
        return out;
    };
    const uint64_t lastBlock = (64ull << 20) / 512 - 1;
    std::vector<uint8_t> capacity = bytes("capacity.hex"), capacity16 = bytes("capacity16.hex");
    EXPECT_EQ(capacity, (std::vector<uint8_t>{0, (uint8_t)(lastBlock >> 16), (uint8_t)(lastBlock >> 8),
                                              (uint8_t)lastBlock, 0, 0, 2, 0}));
    std::vector<uint8_t> expected16(32, 0);
    for (int i = 0; i < 8; i++) expected16[7 - i] = (uint8_t)(lastBlock >> (8 * i));
    expected16[10] = 2;
    EXPECT_EQ(capacity16, expected16);
}

} // namespace
