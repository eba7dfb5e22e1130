// The stored disks at boot: a machine stores definitions, shuts down (IRP_MJ_SHUTDOWN) and boots again
// from its folder; the engine's start then creates the disks while it holds back process creation. Who may
// act on a disk made at boot, and the hold's time limit.
#include "StoredDiskTestSupport.h"

#include "CheckerTools.h"
#include "DeviceCalls.h"
#include "DriveLetters.h"
#include "LetterReport.h"
#include "ProcessCreationHold.h"
#include "VolumeCopy.h"
#include "VolumeObject.h"

#include <mountdev.h>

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
    // BeforeEngine runs on the new machine before the engine starts.
    void NextBoot(const std::function<void()>& beforeEngine = {}) {
        sim::WaitForIdle();
        Reboot(m_Folder.string());
        if (beforeEngine) beforeEngine();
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
    static void WriteVolume(uint64_t handle, uint64_t offset, const std::string& text) {
        RunAs(Admin(), [&](ControlClient& c) {
            std::u16string name;
            ASSERT_EQ(c.DeviceName(handle, &name), STATUS_SUCCESS);
            HANDLE device = nullptr;
            ASSERT_EQ(engineclient::OpenDevice(name, GENERIC_READ | GENERIC_WRITE, &device), STATUS_SUCCESS);
            Bytes sector(512, 0);
            std::memcpy(sector.data(), text.data(), text.size());
            EXPECT_EQ(engineclient::WriteFully(device, sector.data(), 512, (LONGLONG)offset), STATUS_SUCCESS);
            NtClose(device);
        });
    }
    static std::string TextAt(uint64_t handle, uint64_t offset, size_t length) {
        Bytes data = ReadVolume(handle, offset, 512);
        return std::string(data.begin(), data.begin() + (long)length);
    }
    static std::u16string DeviceNameOf(uint64_t handle) {
        std::u16string name;
        RunAs(Admin(), [&](ControlClient& c) { EXPECT_EQ(c.DeviceName(handle, &name), STATUS_SUCCESS); });
        return name;
    }
    // The volume's bytes in a host file, read through its device once its file system is flushed.
    static void CopyOut(uint64_t handle, uint64_t size, const std::string& file) {
        RunAs(Admin(), [&](ControlClient& c) {
            std::u16string name;
            ASSERT_EQ(c.DeviceName(handle, &name), STATUS_SUCCESS);
            HANDLE device = nullptr;
            ASSERT_EQ(engineclient::OpenDevice(name, GENERIC_READ | GENERIC_WRITE, &device), STATUS_SUCCESS);
            IO_STATUS_BLOCK iosb{};
            EXPECT_EQ(NtFlushBuffersFile(device, &iosb), STATUS_SUCCESS);
            FILE* out = std::fopen(file.c_str(), "wb");
            std::string error;
            EXPECT_TRUE(engineclient::CopyVolume(device, size, out, &error)) << error;
            std::fclose(out);
            NtClose(device);
        });
    }
    // The id the volume device answers to IOCTL_MOUNTDEV_QUERY_UNIQUE_ID.
    static Bytes AnsweredId(uint64_t handle) {
        Bytes id;
        RunAs(Admin(), [&](ControlClient& c) {
            std::u16string name;
            ASSERT_EQ(c.DeviceName(handle, &name), STATUS_SUCCESS);
            HANDLE device = nullptr;
            ASSERT_EQ(engineclient::OpenDevice(name, FILE_READ_ATTRIBUTES, &device), STATUS_SUCCESS);
            Bytes answer(512);
            ULONG_PTR returned = 0;
            EXPECT_EQ(engineclient::DeviceControl(device, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, nullptr, 0, answer.data(),
                                                  (ULONG)answer.size(), &returned),
                      STATUS_SUCCESS);
            size_t length = answer[0] | (answer[1] << 8);
            id.assign(answer.begin() + 2, answer.begin() + 2 + (long)length);
            NtClose(device);
        });
        return id;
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
    EXPECT_EQ(VolumeOfHandle(sv.Handle)->AutoflushPeriod, 600u);
    EXPECT_EQ(VolumeOfHandle(sv.Handle)->AutoflushFlags, (ULONG)SAVE_FLAG_CHANGED_BLOCKS);
    EXPECT_EQ(VolumeOfHandle(tv.Handle)->AutoflushPeriod, 0u);
    EXPECT_EQ(VolumeOfHandle(rv.Handle)->AutoflushPeriod, 0u);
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
    // The boot mount holds process creation from its start; the process comes once it has begun.
    sim::WaitForIdle();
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

// What the machine holds, read by the kernel: a link's target ("" when there is no such link) and a value
// of the mount manager's database.
std::u16string LinkTarget(const std::u16string& link) { return engineclient::KernelLinkTarget(link).value_or(u""); }
std::u16string GlobalLink(char16_t letter) { return std::u16string(u"\\GLOBAL??\\") + letter + u":"; }
std::u16string DosDevicesName(char16_t letter) { return std::u16string(u"\\DosDevices\\") + letter + u":"; }
const std::u16string kMountedDevices = u"\\Registry\\Machine\\System\\MountedDevices";

// Stored disks come back with their letters: each letter's global link names the volume's device, the
// volume reports them, and the mount manager's database maps each letter to the id the volume answers.
// A stored letter that another device holds at boot fails that disk alone. The database is kept on disk:
// before the next boot's engine starts, the values are there with the same bytes.
TEST_F(BootMount, StoredDisksComeBackWithTheirLetters) {
    StoredDisk r;
    r.Letter = u'R';
    Store(r);
    StoredDisk q;
    q.Letter = u'Q';
    q.Size = 2 * MiB;
    Store(q);
    StoredDisk p;
    p.Letter = u'P';
    p.Size = 4 * MiB;
    Store(p);

    const std::u16string elsewhere = u"\\Device\\SomethingElse";
    NextBoot([&] {
        const std::u16string name = GlobalLink(u'Q');
        UNICODE_STRING link = Counted16(name), target = Counted16(elsewhere);
        ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    });
    sim::WaitForIdle();
    auto volumes = VolumesBySize();
    ASSERT_EQ(volumes.size(), 2u) << "R and P; not Q, whose letter was taken";
    ASSERT_TRUE(volumes.count(16 * MiB) && volumes.count(4 * MiB));
    EXPECT_EQ(LinkTarget(GlobalLink(u'Q')), elsewhere) << "the other device keeps its letter";

    const struct {
        uint64_t Size;
        char16_t Letter;
    } disks[] = {{16 * MiB, u'R'}, {4 * MiB, u'P'}};
    std::map<char16_t, Bytes> values;
    for (const auto& d : disks) {
        SCOPED_TRACE((char)d.Letter);
        const Booted& v = volumes[d.Size];
        const Bytes id = AnsweredId(v.Handle);
        ASSERT_FALSE(id.empty());
        EXPECT_TRUE(v.Info.Flags & VOLUME_FLAG_LINKED);
        EXPECT_EQ(v.Info.DriveLetter, d.Letter);
        EXPECT_TRUE(LinkTarget(GlobalLink(d.Letter)) == DeviceNameOf(v.Handle));
        RawValue value = ReadRawValue(kMountedDevices, DosDevicesName(d.Letter));
        ASSERT_EQ(value.Status, STATUS_SUCCESS);
        EXPECT_EQ(value.Type, (ULONG)REG_BINARY);
        EXPECT_EQ(value.Data, id);
        values[d.Letter] = value.Data;
    }
    EXPECT_NE(values[u'R'], values[u'P']);
    EXPECT_EQ(ReadRawValue(kMountedDevices, DosDevicesName(u'Q')).Status, STATUS_OBJECT_NAME_NOT_FOUND);

    NextBoot([&] {
        for (const auto& [letter, bytes] : values) {
            RawValue value = ReadRawValue(kMountedDevices, DosDevicesName(letter));
            EXPECT_EQ(value.Status, STATUS_SUCCESS) << (char)letter;
            EXPECT_EQ(value.Data, bytes) << (char)letter;
        }
    });
    sim::WaitForIdle();
    volumes = VolumesBySize();
    ASSERT_EQ(volumes.size(), 3u) << "Q's letter is free on this boot";
    EXPECT_EQ(LinkTarget(GlobalLink(u'Q')), DeviceNameOf(volumes[2 * MiB].Handle));
    EXPECT_EQ(ReadRawValue(kMountedDevices, DosDevicesName(u'R')).Data, AnsweredId(volumes[16 * MiB].Handle));
}

// A stored disk in disk mode comes back with all its letters: the letter on its first partition, the
// additional one on the second, as the volume reports them.
TEST_F(BootMount, AStoredDiskInDiskModeGetsItsAdditionalLetters) {
    // Two NTFS-type partitions in the image's table.
    Bytes table(512, 0);
    const uint32_t entries[2][3] = {{0x07, 1, 16383}, {0x07, 16384, 16384}};
    for (int i = 0; i < 2; i++) {
        uint8_t* e = table.data() + 446 + i * 16;
        e[4] = (uint8_t)entries[i][0];
        std::memcpy(e + 8, &entries[i][1], 4);
        std::memcpy(e + 12, &entries[i][2], 4);
    }
    table[510] = 0x55;
    table[511] = 0xAA;
    {
        std::ofstream out(HostImage("two.img"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(table.data()), (std::streamsize)table.size());
        out.seekp((std::streamoff)(16 * MiB - 1));
        out.put(0);
    }
    StoredDisk disk;
    disk.Letter = u'R';
    disk.AdditionalLetters.push_back(u'S');
    disk.MountFlags = MEMV_MOUNT_MEMORY | MEMV_MOUNT_DISK_MODE | MEMV_MOUNT_RAW_IMAGE;
    disk.Path = ImagePath("two.img");
    Store(disk);

    NextBoot([] {
        EXPECT_EQ(SendToDevice(u"\\Device\\QuillbarrowDisk", IOCTL_FAKEBUS_ANNOUNCE_BUS, nullptr, 0, nullptr, 0),
                  STATUS_SUCCESS);
    });
    sim::WaitForIdle();
    auto volumes = VolumesBySize();
    ASSERT_EQ(volumes.size(), 1u);
    const VolumeInfoReply& info = volumes.begin()->second.Info;
    EXPECT_TRUE(info.Flags & VOLUME_FLAG_LINKED);
    EXPECT_EQ(info.DriveLetter, u'R');
    ASSERT_EQ(info.AdditionalLetterCount, 1u);
    EXPECT_EQ(info.AdditionalLetters[0], u'S');
    const std::u16string first = LinkTarget(GlobalLink(u'R')), second = LinkTarget(GlobalLink(u'S'));
    EXPECT_NE(first, u"");
    EXPECT_NE(second, u"") << "the second partition's letter";
    EXPECT_NE(first, second);
}

// Stored disks with initial folders on each file system: the volume's bytes pass the file system's own
// checker and its lister shows every level; the NTFS one with MEMV_MOUNT_COMPRESS has a compressed root.
TEST_F(BootMount, StoredDisksGetTheirFoldersOnEachFileSystem) {
    RequireCheckers();
    struct Case {
        const char* Name;
        char16_t Letter;
        uint64_t Size;
        uint32_t FileSystem;
        uint32_t MountFlags;
        const char* Checker;
        const char* Lister; // FILE, then a folder ("" for the root); fls lists the whole tree with full paths
    };
    const Case cases[] = {
        {"FAT", u'F', 16 * MiB, FILE_SYSTEM_FAT, 0, "fsck.fat -n", "mdir -b -i %s ::/%s"},
        {"exFAT", u'E', 24 * MiB, FILE_SYSTEM_EXFAT, 0, "fsck.exfat -n", "fls -r -p %s %.0s"},
        {"NTFS", u'N', 32 * MiB, FILE_SYSTEM_NTFS, MEMV_MOUNT_COMPRESS, "ntfsfix -n", "ntfsls %s -p /%s"},
    };
    for (const Case& c : cases) {
        StoredDisk disk;
        disk.Letter = c.Letter;
        disk.Size = c.Size;
        disk.FileSystem = c.FileSystem;
        disk.MountFlags = MEMV_MOUNT_MEMORY | c.MountFlags;
        disk.Folders = {u"\\maps\\north\\hills", u"\\logs"};
        Store(disk);
    }
    NextBoot();
    sim::WaitForIdle();
    auto volumes = VolumesBySize();
    ASSERT_EQ(volumes.size(), std::size(cases));
    TemporaryFolder scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(volumes.count(c.Size));
        const std::string file = scratch.File(std::string(c.Name) + ".img");
        CopyOut(volumes[c.Size].Handle, c.Size, file);
        CommandResult check = RunCommand(std::string(c.Checker) + " " + Quote(file));
        EXPECT_EQ(check.ExitCode, 0) << check.Output;
        auto list = [&](const char* folder) {
            char command[512];
            std::snprintf(command, sizeof(command), c.Lister, Quote(file).c_str(), folder);
            CommandResult listed = RunCommand(command);
            EXPECT_EQ(listed.ExitCode, 0) << command << "\n" << listed.Output;
            return listed.Output;
        };
        const std::string top = list(""), north = list("maps/north");
        EXPECT_NE(top.find("maps"), std::string::npos) << top;
        EXPECT_NE(top.find("logs"), std::string::npos) << top;
        EXPECT_NE(north.find("hills"), std::string::npos) << north;
        if (std::string(c.Lister).rfind("fls", 0) == 0) {
            EXPECT_NE(top.find("maps/north/hills"), std::string::npos) << top;
        }
        if (c.MountFlags & MEMV_MOUNT_COMPRESS) {
            CommandResult info = RunCommand("ntfsinfo -F / " + Quote(file));
            size_t standard = info.Output.find("$STANDARD_INFORMATION");
            size_t attributes = info.Output.find("File attributes:", standard);
            ASSERT_NE(attributes, std::string::npos) << info.Output;
            EXPECT_NE(
                info.Output.substr(attributes, info.Output.find('\n', attributes) - attributes).find("COMPRESSED"),
                std::string::npos)
                << info.Output;
        }
    }
}

// A RAM disk loaded from its image keeps what was saved into the image, whichever way it was saved: on
// request, by the autosave timer on the machine's clock, or at shutdown (VOLUME_PROPERTY_SAVE_ON_SHUTDOWN);
// what was written after the last save of a disk without the shutdown save is gone after the reboot.
TEST_F(BootMount, WhatWasSavedIntoTheImageComesBackAfterTheReboot) {
    MakeImage("s.img", 8 * MiB, FILE_SYSTEM_FAT);
    MakeImage("t.img", 4 * MiB, FILE_SYSTEM_FAT);
    StoredDisk s;
    s.Letter = u'S';
    s.Path = ImagePath("s.img");
    s.AutoflushPeriod = 60;
    Store(s);
    StoredDisk t;
    t.Letter = u'T';
    t.Path = ImagePath("t.img");
    t.Properties = VOLUME_PROPERTY_SAVE_ON_SHUTDOWN;
    Store(t);
    NextBoot();
    sim::WaitForIdle();
    auto volumes = VolumesBySize();
    ASSERT_TRUE(volumes.count(8 * MiB) && volumes.count(4 * MiB));
    const uint64_t sv = volumes[8 * MiB].Handle, tv = volumes[4 * MiB].Handle;

    const struct {
        uint64_t Handle;
        uint64_t Offset;
        std::string Text;
        bool Kept;
    } markers[] = {
        {sv, 1 * MiB, "saved on request", true},
        {sv, 2 * MiB, "saved by the timer", true},
        {sv, 3 * MiB, "written after the last save", false},
        {tv, 1 * MiB, "saved at shutdown", true},
    };
    WriteVolume(sv, markers[0].Offset, markers[0].Text);
    RunAs(Admin(), [&](ControlClient& c) {
        EXPECT_EQ(c.Send(IOCTL_MEMV_SAVE_IMAGE, engineclient::SaveImageInput(sv, 0), ULONG{0}), STATUS_SUCCESS);
    });
    WriteVolume(sv, markers[1].Offset, markers[1].Text);
    sim::WaitForIdle();
    sim::AdvanceClockMs(61 * 1000);
    sim::WaitForIdle();
    Bytes saved = ReadHostFile(HostImage("s.img"), 4096 + markers[1].Offset, markers[1].Text.size());
    EXPECT_EQ(std::string(saved.begin(), saved.end()), markers[1].Text) << "the timed save ran";
    WriteVolume(sv, markers[2].Offset, markers[2].Text);
    WriteVolume(tv, markers[3].Offset, markers[3].Text);

    NextBoot();
    sim::WaitForIdle();
    volumes = VolumesBySize();
    ASSERT_TRUE(volumes.count(8 * MiB) && volumes.count(4 * MiB));
    for (const auto& m : markers) {
        const uint64_t handle = volumes[m.Handle == sv ? 8 * MiB : 4 * MiB].Handle;
        EXPECT_EQ(TextAt(handle, m.Offset, m.Text.size()) == m.Text, m.Kept) << m.Text;
    }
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
