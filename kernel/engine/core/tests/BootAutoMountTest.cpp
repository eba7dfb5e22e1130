// The stored disks at boot: a machine stores definitions, shuts down (IRP_MJ_SHUTDOWN) and boots again
// from its folder; the engine's start then creates the disks while it holds back process creation. Who may
// act on a disk made at boot, and the hold's time limit.
#include "StoredDiskTestSupport.h"

#include "DeviceCalls.h"
#include "DriveLetters.h"
#include "ProcessCreationHold.h"
#include "VolumeObject.h"

#include <sim/HostDrives.h>
#include <sim/Memory.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
constexpr uint64_t MiB = 1ull << 20;

class BootMount : public EngineTest {
protected:
    void SetUp() override {
        m_Folder = fs::temp_directory_path() / ("engine-boot-" + std::to_string(::getpid()));
        fs::remove_all(m_Folder);
        Reboot(m_Folder.string());
        ASSERT_EQ(StartEngineNow(), STATUS_SUCCESS);
        sim::WaitForIdle();
        fs::create_directories(HostImage(""));
    }
    void TearDown() override {
        EngineTest::TearDown();
        Boot(sim::MachineOptions{});
        fs::remove_all(m_Folder);
    }
    // Shutdown of this machine, a new one on the same folder, and the engine's start; the boot mount runs
    // on a system worker thread.
    void NextBoot() {
        sim::WaitForIdle();
        Reboot(m_Folder.string());
        ASSERT_EQ(StartEngineNow(), STATUS_SUCCESS);
    }
    static fs::path HostImage(const std::string& name) { return fs::path(sim::HostDriveFolder('C')) / "images" / name; }
    static std::u16string ImagePath(const std::string& name) {
        std::string text = "\\??\\C:\\images\\" + name;
        return {text.begin(), text.end()};
    }
    static void Store(const StoredDisk& disk) {
        RunAs(Admin(), [&](ControlClient& c) {
            EXPECT_EQ(c.Send(IOCTL_MEMV_ADD_AUTO_VOLUME, disk.Input(), ULONG{0}), STATUS_SUCCESS);
        });
    }
    static void MakeImage(const std::string& name, uint64_t size, uint32_t fileSystem) {
        engineclient::ImageRequest image;
        image.Size = size;
        image.FileSystem = fileSystem;
        image.Label = "IMAGE";
        RunAs(Admin(), [&](ControlClient& c) {
            EXPECT_EQ(c.Send(IOCTL_MEMV_CREATE_IMAGE, engineclient::CreateImageInput(image, ImagePath(name)), 4),
                      STATUS_SUCCESS);
        });
    }
    // The volumes by size, with what the engine reports of them.
    struct Booted {
        uint64_t Handle;
        VolumeInfoReply Info;
    };
    static std::map<uint64_t, Booted> VolumesBySize() {
        std::map<uint64_t, Booted> volumes;
        RunAs(Admin(), [&](ControlClient& c) {
            std::vector<uint64_t> handles;
            ASSERT_EQ(c.Volumes(&handles), STATUS_SUCCESS);
            for (uint64_t h : handles) {
                VolumeInfoReply info{};
                ASSERT_EQ(c.Query(h, &info), STATUS_SUCCESS);
                volumes[info.VolumeSize] = {h, info};
            }
        });
        return volumes;
    }
    static Bytes ReadVolume(uint64_t handle, uint64_t offset, uint32_t length) {
        Bytes data(length);
        RunAs(Admin(), [&](ControlClient& c) {
            std::u16string name;
            ASSERT_EQ(c.DeviceName(handle, &name), STATUS_SUCCESS);
            HANDLE device = nullptr;
            ASSERT_EQ(engineclient::OpenDevice(name, GENERIC_READ, &device), STATUS_SUCCESS);
            EXPECT_EQ(engineclient::ReadFully(device, data.data(), length, (LONGLONG)offset), STATUS_SUCCESS);
            NtClose(device);
        });
        return data;
    }
    static Bytes ReadHostFile(const fs::path& file, uint64_t offset, size_t length) {
        Bytes data(length);
        std::ifstream in(file, std::ios::binary);
        in.seekg((std::streamoff)offset);
        in.read(reinterpret_cast<char*>(data.data()), (std::streamsize)length);
        return data;
    }
    static NTSTATUS SetProperties(const sim::UserIdentity& who, uint64_t handle) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        RunAs(who, [&](ControlClient& c) {
            status =
                c.Send(IOCTL_MEMV_SET_PROPERTIES, engineclient::Bytes(PropertiesRequest{handle, 0x100, 0}), ULONG{0});
        });
        return status;
    }
    // Lets housekeeping destroy what was taken down (its 100 ms passes on the clock).
    static void Settle() {
        for (int pass = 0; pass < 30; pass++) {
            sim::WaitForIdle();
            sim::AdvanceClockMs(100);
        }
        sim::WaitForIdle();
    }

    fs::path m_Folder;
};

constexpr uint64_t kMarkerOffset = 3 * MiB;
const std::string kMarker = "saved before the reboot";

// Three kinds come back: a formatted RAM disk (FAT32 too small for it: FAT12/16), a RAM disk loaded from
// its image (with a file system in its record, yet not formatted over the image) and armed for timed
// saves, and an image-backed disk; a disabled one and one whose image path is a link stay absent.
TEST_F(BootMount, StoredDisksComeBackAfterAReboot) {
    MakeImage("s.img", 8 * MiB, FILE_SYSTEM_FAT);
    MakeImage("t.img", 4 * MiB, FILE_SYSTEM_FAT);
    {
        // What the disk held when its image was last saved.
        std::fstream image(HostImage("s.img"), std::ios::binary | std::ios::in | std::ios::out);
        image.seekp((std::streamoff)(4096 + kMarkerOffset));
        image.write(kMarker.data(), (std::streamsize)kMarker.size());
    }
    fs::create_symlink(HostImage("s.img"), HostImage("link.img"));

    StoredDisk r;
    r.Letter = u'R';
    r.FileSystem = FILE_SYSTEM_FAT32;
    r.Label = "BOOTR";
    r.MountFlags = MEMV_MOUNT_MEMORY | MEMV_MOUNT_ALL_USERS;
    Store(r);
    StoredDisk s;
    s.Letter = u'S';
    s.Path = ImagePath("s.img");
    s.FileSystem = FILE_SYSTEM_FAT;
    s.AutoflushPeriod = 600;
    s.AutoflushFlags = SAVE_FLAG_CHANGED_BLOCKS;
    Store(s);
    StoredDisk t;
    t.Letter = u'T';
    t.MountFlags = 0;
    t.Path = ImagePath("t.img");
    t.AutoflushPeriod = 600;
    Store(t);
    StoredDisk u = r;
    u.Letter = u'U';
    u.Size = 32 * MiB;
    u.MountFlags |= MEMV_MOUNT_AUTO_DISABLED;
    Store(u);
    StoredDisk w = s;
    w.Letter = u'W';
    w.Path = ImagePath("link.img");
    Store(w);

    NextBoot();
    sim::WaitForIdle();
    auto volumes = VolumesBySize();
    ASSERT_EQ(volumes.size(), 3u) << "R, S and T; not the disabled U nor W behind a link";
    ASSERT_TRUE(volumes.count(16 * MiB) && volumes.count(8 * MiB) && volumes.count(4 * MiB));
    const Booted& rv = volumes[16 * MiB];
    const Booted& sv = volumes[8 * MiB];
    const Booted& tv = volumes[4 * MiB];
    EXPECT_TRUE(rv.Info.Flags & VOLUME_FLAG_MEMORY);
    EXPECT_TRUE(sv.Info.Flags & VOLUME_FLAG_MEMORY);
    EXPECT_FALSE(tv.Info.Flags & VOLUME_FLAG_MEMORY) << "image-backed";

    Bytes boot = ReadVolume(rv.Handle, 0, 512);
    EXPECT_EQ(std::string(boot.begin() + 43, boot.begin() + 48), "BOOTR");
    std::string type(boot.begin() + 54, boot.begin() + 62);
    EXPECT_TRUE(type == "FAT16   " || type == "FAT12   ") << type;
    EXPECT_EQ(boot[510], 0x55);

    // The loaded image, untouched: its own file system and the content saved into it.
    EXPECT_EQ(ReadVolume(sv.Handle, 0, 64 * 1024), ReadHostFile(HostImage("s.img"), 4096, 64 * 1024));
    Bytes marker = ReadVolume(sv.Handle, kMarkerOffset, 512);
    EXPECT_EQ(std::string(marker.begin(), marker.begin() + (long)kMarker.size()), kMarker);

    // Timed saves for the RAM disk with an image only.
    EXPECT_EQ(DecodeVolumeHandle(sv.Handle)->AutoflushPeriod, 600u);
    EXPECT_EQ(DecodeVolumeHandle(sv.Handle)->AutoflushFlags, (ULONG)SAVE_FLAG_CHANGED_BLOCKS);
    EXPECT_EQ(DecodeVolumeHandle(tv.Handle)->AutoflushPeriod, 0u);
    EXPECT_EQ(DecodeVolumeHandle(rv.Handle)->AutoflushPeriod, 0u);
}

// Who may change or remove a disk made at boot (its creator is SYSTEM): administrators always; every user
// when its record has MEMV_MOUNT_ALL_USERS or the engine's UserAccess option is set; no one else.
TEST_F(BootMount, TheRecordOrTheUserAccessOptionAdmitsUsersToStoredDisks) {
    StoredDisk open;
    open.Letter = u'O';
    open.Size = 2 * MiB;
    open.MountFlags = MEMV_MOUNT_MEMORY | MEMV_MOUNT_ALL_USERS;
    Store(open);
    StoredDisk closed;
    closed.Letter = u'K'; // C: is the machine's own drive
    closed.Size = 3 * MiB;
    Store(closed);

    const struct {
        bool UserAccess;
        uint64_t Size;
        bool Administrator;
        NTSTATUS Expected;
    } cases[] = {
        {false, 2 * MiB, false, STATUS_SUCCESS}, {false, 3 * MiB, false, STATUS_ACCESS_DENIED},
        {false, 3 * MiB, true, STATUS_SUCCESS},  {true, 3 * MiB, false, STATUS_SUCCESS},
        {true, 2 * MiB, false, STATUS_SUCCESS},  {true, 3 * MiB, true, STATUS_SUCCESS},
    };
    for (bool option : {false, true}) {
        const uint32_t value = option ? 1 : 0;
        ASSERT_EQ(SetRawValue(kOptionsKey, u"UserAccess", REG_DWORD, &value, 4), STATUS_SUCCESS);
        NextBoot();
        sim::WaitForIdle();
        auto volumes = VolumesBySize();
        ASSERT_EQ(volumes.size(), 2u);
        for (const auto& c : cases) {
            if (c.UserAccess != option) continue;
            EXPECT_EQ(SetProperties(c.Administrator ? Admin() : User(), volumes[c.Size].Handle), c.Expected)
                << "option " << option << ", size " << c.Size << ", administrator " << c.Administrator;
        }
    }
    // An ordinary user may unmount the disk open to every user; its letter's removal carries the unmount out.
    auto volumes = VolumesBySize();
    RunAs(User(), [&](ControlClient& c) {
        EXPECT_EQ(c.Unmount(volumes[2 * MiB].Handle, true, true), STATUS_SUCCESS);
        EXPECT_EQ(engineclient::RemoveLetters(c, volumes[2 * MiB].Handle), STATUS_SUCCESS);
    });
    Settle();
    EXPECT_EQ(VolumesBySize().size(), 1u);
}

// A process started while the boot mount opens the stores waits until they are open: here the mount
// waits its ten seconds for a disk bus that does not come (a disk-mode record) before it opens the RAM
// disk's store. Then the disks come, the disk-mode one without its bus skipped.
TEST_F(BootMount, AProcessStartedDuringTheBootMountWaitsUntilTheStoresAreOpen) {
    StoredDisk disk;
    disk.Letter = u'D';
    disk.MountFlags = MEMV_MOUNT_MEMORY | MEMV_MOUNT_DISK_MODE;
    Store(disk);
    StoredDisk ram;
    ram.Letter = u'R';
    ram.Size = 16 * MiB;
    Store(ram);

    NextBoot();
    std::atomic<bool> created{false};
    std::atomic<uint64_t> pagesAtCreation{0};
    std::thread starter([&] {
        sim::UserProcess early("early.exe");
        pagesAtCreation = sim::AllocatedPages();
        created = true;
    });
    sim::WaitForIdle();
    sim::AdvanceClockMs(9000);
    sim::WaitForIdle();
    EXPECT_FALSE(created) << "held while the stores are not open";
    EXPECT_EQ(sim::AllocatedPages(), 0u);
    sim::AdvanceClockMs(1000);
    starter.join();
    EXPECT_GE(pagesAtCreation.load(), 16 * MiB / 4096) << "the RAM disk's store was open when the process started";
    sim::WaitForIdle();
    auto volumes = VolumesBySize();
    EXPECT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes.count(16 * MiB), 1u);
    sim::UserProcess later("later.exe"); // no hold once the mount is done
}

// A stored disk whose setup fails once its volume exists (FAT32 and then FAT12/16 refused on a disk too
// small for either) is taken down and its store freed by the volume itself; the next disk still comes.
TEST_F(BootMount, AVolumeThatFailsAfterItsCreationIsRemovedAndTheOthersStillCome) {
    StoredDisk tiny;
    tiny.Letter = u'A';
    tiny.Size = 4096;
    tiny.FileSystem = FILE_SYSTEM_FAT32;
    Store(tiny);
    StoredDisk next;
    next.Letter = u'B';
    next.Size = 2 * MiB;
    next.FileSystem = FILE_SYSTEM_FAT;
    Store(next);
    const size_t recordsBefore = sim::LivePoolBlocks("VVol").size(); // an earlier machine's stay, as at power-off
    NextBoot();
    Settle();
    auto volumes = VolumesBySize();
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes.count(2 * MiB), 1u);
    EXPECT_EQ(sim::LivePoolBlocks("VVol").size(), recordsBefore + 1) << "the failed volume's record is gone";
    EXPECT_EQ(sim::AllocatedPages(), (2 * MiB + 4096) / 4096) << "only the second disk's pages are held";
}

// The hold on process creation ends at its time limit even when the stores never open.
TEST_F(StartedEngineTest, TheProcessCreationHoldEndsAtItsTimeLimit) {
    sim::WaitForIdle();
    ASSERT_EQ(BeginProcessCreationHold(), STATUS_SUCCESS);
    std::atomic<bool> created{false};
    std::thread starter([&] {
        sim::UserProcess early("early.exe");
        created = true;
    });
    sim::WaitForIdle();
    sim::AdvanceClockMs(PROCESS_HOLD_LIMIT / 10000 - 1);
    sim::WaitForIdle();
    EXPECT_FALSE(created);
    sim::AdvanceClockMs(1);
    starter.join();
    EXPECT_TRUE(created);
    EndProcessCreationHold();
}

} // namespace
