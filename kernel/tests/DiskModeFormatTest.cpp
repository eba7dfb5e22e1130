// A format of every partition of a hard disk with numbered labels, on the real bus: each partition volume is
// locked, formatted in place and mounted again, and carries a file system its checker passes with the label
// and its number; the disk's table stays as it was.
#include "DiskModeMachine.h"

#include <sim/Process.h>

#include <array>
#include <filesystem>
#include <fstream>

namespace disktest {
namespace {

namespace fs = std::filesystem;

// A raw disk image with a DOS table of the given (type, first sector, sector count) entries, the rest zeros.
void WriteDiskImage(const fs::path& file, uint64_t size, const std::vector<std::array<uint32_t, 3>>& entries) {
    std::vector<uint8_t> mbr(512, 0);
    for (size_t i = 0; i < entries.size(); i++) {
        uint8_t* e = mbr.data() + 446 + i * 16;
        e[4] = (uint8_t)entries[i][0];
        std::memcpy(e + 8, &entries[i][1], 4);
        std::memcpy(e + 12, &entries[i][2], 4);
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(mbr.data()), (std::streamsize)mbr.size());
    out.seekp((std::streamoff)(size - 1));
    out.put(0);
}

class DiskModeFormat : public DiskModeMachine {};

TEST_F(DiskModeFormat, EveryPartitionGetsItsNumberedLabel) {
    RequireCheckers();
    const uint64_t size = 32 * MiB;
    const fs::path folder = fs::path(sim::HostDriveFolder('C')) / "Users" / sim::DefaultUser().UserName;
    fs::create_directories(folder);
    // Two partitions of 16 MiB less a sector and 16 MiB.
    const std::vector<std::array<uint32_t, 3>> table = {{0x07, 1, 32767}, {0x07, 32768, 32768}};
    WriteDiskImage(folder / "two.img", size, table);
    engineclient::VolumeRequest request;
    request.MountFlags = kHardDiskFlags | MEMV_MOUNT_RAW_IMAGE;
    request.ImagePath = Wide("\\??\\C:\\Users\\" + sim::DefaultUser().UserName + "\\two.img");
    MountResult made = CreateDisk(request);
    ASSERT_EQ(made.NtStatus, 0u);
    const uint64_t volume = made.VolumeHandle;
    ASSERT_EQ(GiveLetter(volume, u'R'), STATUS_SUCCESS);
    const unsigned disk = NumberOfLetter(u'R').DeviceNumber;

    AsUser([&](engineclient::EngineClient& engine) {
        EXPECT_EQ(engine.Format(volume, FILE_SYSTEM_FAT, FORMAT_OPTION_NUMBER_LABELS, "DATA"), STATUS_SUCCESS);
    });
    const std::string whole = m_Folder.File("disk.img");
    CopyDevice(DriveName(disk), size, whole);
    CommandResult dump = RunCommand("sfdisk --dump " + Quote(whole));
    EXPECT_NE(dump.Output.find("start=           1, size=       32767, type=7"), std::string::npos) << dump.Output;
    EXPECT_NE(dump.Output.find("start=       32768, size=       32768, type=7"), std::string::npos) << dump.Output;
    for (unsigned partition = 1; partition <= table.size(); partition++) {
        SCOPED_TRACE("partition " + std::to_string(partition));
        const std::string copy = m_Folder.File("partition.img");
        CopyDevice(Wide("\\Device\\Harddisk" + std::to_string(disk) + "\\Partition" + std::to_string(partition)),
                   (uint64_t)table[partition - 1][2] * 512, copy);
        CommandResult check = RunCommand("fsck.fat -n " + Quote(copy));
        EXPECT_EQ(check.ExitCode, 0) << check.Output;
        auto probe = ParseExport(RunCommand("blkid -p -o export " + Quote(copy)).Output);
        EXPECT_EQ(probe["TYPE"], "vfat");
        EXPECT_EQ(probe["LABEL"], "DATA " + std::to_string(partition));
    }
}

} // namespace
} // namespace disktest
