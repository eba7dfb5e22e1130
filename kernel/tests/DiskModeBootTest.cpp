// Stored "At Startup" hard disks at boot, on the real bus: the engine makes them when it starts, each with
// its letter on the disk's first partition and a sound file system there; and a disk loaded from its image
// and saved into it at shutdown keeps, across reboots, a folder made through its letter.
#include "DiskModeMachine.h"

#include <sim/HostDrives.h>
#include <sim/Process.h>

#include <filesystem>
#include <map>

namespace disktest {
namespace {

namespace fs = std::filesystem;

// An "At Startup" definition as the managers send it (IOCTL_MEMV_ADD_AUTO_VOLUME).
std::vector<uint8_t> StoredDisk(char16_t letter, uint32_t mountFlags, uint32_t properties, uint64_t size,
                                uint32_t fileSystem, const std::string& label, const std::u16string& path) {
    AutoVolumeRecord record{};
    record.DriveLetter = letter;
    record.MountFlags = mountFlags;
    record.Properties = properties;
    record.VolumeSize = size;
    record.FileSystem = fileSystem;
    record.LabelLength = (uint16_t)label.size();
    record.PathLength = (uint16_t)(path.size() * 2);
    std::vector<uint8_t> bytes = engineclient::Bytes(record);
    engineclient::Append(bytes, label.data(), label.size());
    engineclient::Append(bytes, path.data(), path.size() * 2);
    return bytes;
}

// Opens (or makes) a folder through a letter, as an administrator's program.
NTSTATUS OpenFolder(const std::u16string& path, ULONG disposition) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    sim::UserIdentity admin{"admin"};
    admin.Administrator = true;
    sim::UserProcess program("explorer.exe", admin);
    program.Run([&] {
        UNICODE_STRING name{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), const_cast<PWCHAR>(path.data())};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        HANDLE folder = nullptr;
        status = NtCreateFile(&folder, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &iosb, nullptr,
                              FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              disposition, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (NT_SUCCESS(status)) NtClose(folder);
    });
    return status;
}

class DiskModeBoot : public DiskModeMachine {
protected:
    static void Store(const std::vector<uint8_t>& definition) {
        AsAdmin([&](engineclient::EngineClient& engine) {
            EXPECT_EQ(engine.Send(IOCTL_MEMV_ADD_AUTO_VOLUME, definition), STATUS_SUCCESS);
        });
    }
    // The engine's volumes, by letter.
    static std::map<char16_t, VolumeInfoReply> VolumesByLetter() {
        std::map<char16_t, VolumeInfoReply> volumes;
        AsAdmin([&](engineclient::EngineClient& engine) {
            std::vector<uint64_t> handles;
            ASSERT_EQ(engine.Volumes(&handles), STATUS_SUCCESS);
            for (uint64_t handle : handles) {
                VolumeInfoReply info{};
                ASSERT_EQ(engine.Query(handle, &info), STATUS_SUCCESS);
                volumes[(char16_t)info.DriveLetter] = info;
            }
        });
        return volumes;
    }
};

TEST_F(DiskModeBoot, StoredHardDisksComeUpWithTheirLettersOnTheirPartitions) {
    RequireCheckers();
    const struct {
        char16_t Letter;
        uint32_t FileSystem;
        uint64_t Size;
        const char* Checker;
        const char* Type; // blkid's
    } cases[] = {
        {u'R', FILE_SYSTEM_FAT32, 64 * MiB, "fsck.fat -n", "vfat"},
        {u'S', FILE_SYSTEM_EXFAT, 32 * MiB, "fsck.exfat -n", "exfat"},
        {u'T', FILE_SYSTEM_NTFS, 32 * MiB, "ntfsfix -n", "ntfs"},
    };
    for (const auto& c : cases) Store(StoredDisk(c.Letter, kHardDiskFlags, 0, c.Size, c.FileSystem, "BOOT", u""));
    Reboot();

    std::map<char16_t, VolumeInfoReply> volumes = VolumesByLetter();
    EXPECT_EQ(volumes.size(), std::size(cases));
    EXPECT_EQ(BusChildren().size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, (char)c.Letter));
        ASSERT_TRUE(volumes.count(c.Letter));
        const uint64_t volumeSize = volumes[c.Letter].VolumeSize; // a packed field: copied, not bound
        EXPECT_EQ(volumeSize, c.Size);
        STORAGE_DEVICE_NUMBER number = NumberOfLetter(c.Letter);
        EXPECT_EQ(number.PartitionNumber, 1u);
        const std::u16string partition =
            LinkTarget(Wide("\\Device\\Harddisk" + std::to_string(number.DeviceNumber) + "\\Partition1"));
        EXPECT_FALSE(partition.empty());
        EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\" + std::u16string(1, c.Letter) + u":"), partition)
            << "the letter leads to the disk's first partition";

        const std::string copy = m_Folder.File("partition.img");
        CopyDevice(LetterName(c.Letter), c.Size - 512, copy);
        CommandResult check = RunCommand(std::string(c.Checker) + " " + Quote(copy));
        EXPECT_EQ(check.ExitCode, 0) << check.Output;
        auto probe = ParseExport(RunCommand("blkid -p -o export " + Quote(copy)).Output);
        EXPECT_EQ(probe["TYPE"], c.Type);
        EXPECT_EQ(probe["LABEL"], "BOOT");
    }
}

TEST_F(DiskModeBoot, AFolderMadeThroughTheLetterIsSavedIntoTheImageAtShutdown) {
    RequireCheckers();
    const uint64_t size = 16 * MiB;
    const fs::path images = fs::path(sim::HostDriveFolder('C')) / "images";
    fs::create_directories(images);
    const std::u16string path = u"\\??\\C:\\images\\disk.img";
    AsAdmin([&](engineclient::EngineClient& engine) {
        engineclient::ImageRequest image;
        image.Kind = IMAGE_KIND_DISK;
        image.Size = size;
        image.FileSystem = FILE_SYSTEM_FAT;
        image.Label = "SAVED";
        uint8_t answer[4] = {};
        EXPECT_EQ(
            engine.Send(IOCTL_MEMV_CREATE_IMAGE, engineclient::CreateImageInput(image, path), answer, sizeof(answer)),
            STATUS_SUCCESS);
    });
    // A RAM disk loaded from its image at boot, saved back into it at shutdown.
    Store(StoredDisk(u'R', kHardDiskFlags, VOLUME_PROPERTY_SAVE_ON_SHUTDOWN, 0, FILE_SYSTEM_NONE, "", path));
    Reboot();
    ASSERT_EQ(VolumesByLetter().count(u'R'), 1u);
    EXPECT_EQ(NumberOfLetter(u'R').PartitionNumber, 1u);
    ASSERT_EQ(OpenFolder(u"\\??\\R:\\Kept", FILE_CREATE), STATUS_SUCCESS);

    // The image holds the folder once the machine has shut down: its data begins after the 4096-byte
    // header, the partition one sector into the data.
    Reboot();
    const std::string image = (images / "disk.img").string();
    CommandResult listed = RunCommand("mdir -b -i " + Quote(image + "@@4608") + " ::/");
    EXPECT_EQ(listed.ExitCode, 0) << listed.Output;
    EXPECT_NE(listed.Output.find("Kept"), std::string::npos) << listed.Output;
    const std::string part = m_Folder.File("partition.img");
    CommandResult cut = RunCommand("dd status=none bs=512 skip=9 count=" + std::to_string(size / 512 - 1) +
                                   " if=" + Quote(image) + " of=" + Quote(part));
    ASSERT_EQ(cut.ExitCode, 0) << cut.Output;
    CommandResult check = RunCommand("fsck.fat -n " + Quote(part));
    EXPECT_EQ(check.ExitCode, 0) << check.Output;
    // And the disk loaded from it at this boot has the folder.
    ASSERT_EQ(VolumesByLetter().count(u'R'), 1u);
    EXPECT_EQ(OpenFolder(u"\\??\\R:\\Kept", FILE_OPEN), STATUS_SUCCESS);
}

} // namespace
} // namespace disktest
