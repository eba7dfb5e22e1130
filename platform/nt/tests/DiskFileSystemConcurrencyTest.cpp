// First opens of an unmounted disk racing each other: one mount, one volume device, every open served.
// Reads passed down to the disk racing a dismount and the disk's destruction: the dismount waits for those
// under way and refuses new ones, so the disk's driver is never entered once its owner destroyed it.
#include "MemoryDisk.h"

#include <sim/Machine.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>

namespace {

TEST(DiskFileSystemRaces, ConcurrentFirstOpensMountOnce) {
    sim::Machine machine;
    ASSERT_EQ(machine.LoadDriver(ECHO_DRIVER_PATH, u"MemoryDisk"), STATUS_SUCCESS);
    std::string image = "/tmp/fs-race-" + std::to_string(getpid()) + ".img";
    MemoryDisk disk;
    disk.Bytes = MemoryDisk::MakeImage("mkfs.fat -C -F 12 %s 1024", image);
    std::remove(image.c_str());
    ASSERT_FALSE(disk.Bytes.empty());
    ASSERT_EQ(disk.Create(machine.Driver(u"MemoryDisk"), u"\\Device\\RaceDisk"), STATUS_SUCCESS);
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    NTSTATUS status[kThreads];
    HANDLE handles[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            std::u16string text = disk.Name();
            UNICODE_STRING name{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
            OBJECT_ATTRIBUTES oa;
            InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
            IO_STATUS_BLOCK iosb{};
            start.arrive_and_wait();
            status[i] =
                ZwCreateFile(&handles[i], FILE_READ_DATA | SYNCHRONIZE, &oa, &iosb, nullptr, 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        });
    }
    for (auto& t : threads) t.join();
    PDEVICE_OBJECT volume = disk.Device()->Vpb->DeviceObject;
    ASSERT_NE(volume, nullptr);
    int volumeDevices = 0;
    for (PDEVICE_OBJECT d = volume->DriverObject->DeviceObject; d; d = d->NextDevice) volumeDevices++;
    EXPECT_EQ(volumeDevices, 2) << "the file system's control device and one volume device";
    for (int i = 0; i < kThreads; i++) {
        EXPECT_EQ(status[i], STATUS_SUCCESS) << i;
        if (handles[i]) ZwClose(handles[i]);
    }
    disk.Delete();
}

// RAW leaves a disk at its last close, so that the next open looks for a file system again: an open on its
// way to the RAW volume when another handle's last close comes keeps the volume, and one that comes after
// mounts afresh; none fails. Two threads open and close a disk no file system knows, each open the only one
// or nearly.
TEST(DiskFileSystemRaces, OpensOfARawDiskRacingItsLastClosesAllSucceed) {
    sim::Machine machine;
    ASSERT_EQ(machine.LoadDriver(ECHO_DRIVER_PATH, u"MemoryDisk"), STATUS_SUCCESS);
    MemoryDisk disk;
    disk.Bytes.assign(1 << 20, 0);
    ASSERT_EQ(disk.Create(machine.Driver(u"MemoryDisk"), u"\\Device\\RawDisk"), STATUS_SUCCESS);
    constexpr int kThreads = 2, kOpens = 3000;
    std::latch start(kThreads);
    std::atomic<int> failed{0};
    NTSTATUS failure = STATUS_SUCCESS;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&] {
            UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\RawDisk");
            OBJECT_ATTRIBUTES oa;
            InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
            start.arrive_and_wait();
            for (int n = 0; n < kOpens; n++) {
                IO_STATUS_BLOCK iosb{};
                HANDLE handle = nullptr;
                NTSTATUS status = ZwCreateFile(&handle, FILE_READ_DATA | SYNCHRONIZE, &oa, &iosb, nullptr, 0,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                               FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
                if (NT_SUCCESS(status)) {
                    ZwClose(handle);
                } else if (failed++ == 0) {
                    failure = status;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0) << "the first failure: " << std::hex << failure;
    disk.Delete();
}

// A FAT disk of the test driver, with opens and reads of its volume from any thread.
class DiskDrain : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(machine.LoadDriver(ECHO_DRIVER_PATH, u"MemoryDisk"), STATUS_SUCCESS);
        std::string path = "/tmp/fs-drain-" + std::to_string(getpid()) + ".img";
        image = MemoryDisk::MakeImage("mkfs.fat -C -F 12 %s 1024", path);
        std::remove(path.c_str());
        ASSERT_FALSE(image.empty());
    }
    std::unique_ptr<MemoryDisk> MakeDisk() {
        auto disk = std::make_unique<MemoryDisk>();
        disk->Bytes = image;
        EXPECT_EQ(disk->Create(machine.Driver(u"MemoryDisk"), u"\\Device\\DrainDisk"), STATUS_SUCCESS);
        return disk;
    }
    static HANDLE Open() {
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\DrainDisk");
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        HANDLE handle = nullptr;
        EXPECT_EQ(ZwCreateFile(&handle, FILE_READ_DATA | SYNCHRONIZE, &oa, &iosb, nullptr, 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
                  STATUS_SUCCESS);
        return handle;
    }
    static NTSTATUS Read(HANDLE handle) {
        uint8_t sector[512];
        IO_STATUS_BLOCK iosb{};
        LARGE_INTEGER at{};
        return ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, sector, sizeof sector, &at, nullptr);
    }
    static NTSTATUS Dismount(HANDLE handle) {
        IO_STATUS_BLOCK iosb{};
        return ZwFsControlFile(handle, nullptr, nullptr, nullptr, &iosb, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0);
    }

    sim::Machine machine;
    std::vector<uint8_t> image;
};

// The disk's read entry held open by the test: one read stays in the disk until it is let go.
std::atomic<bool> g_HoldNextRead{false}, g_ReadHeld{false}, g_LetGo{false};
PDRIVER_DISPATCH g_DiskRead = nullptr;

NTSTATUS HeldRead(PDEVICE_OBJECT device, PIRP irp) {
    if (g_HoldNextRead.exchange(false)) {
        g_ReadHeld = true;
        while (!g_LetGo) std::this_thread::yield();
    }
    return g_DiskRead(device, irp);
}

TEST_F(DiskDrain, DismountWaitsForReadsInTheDiskAndRefusesNewOnes) {
    auto disk = MakeDisk();
    PDRIVER_OBJECT driver = machine.Driver(u"MemoryDisk");
    g_ReadHeld = g_LetGo = false;
    g_DiskRead = driver->MajorFunction[IRP_MJ_READ];
    driver->MajorFunction[IRP_MJ_READ] = HeldRead;
    HANDLE reader = Open(), other = Open(), dismounter = Open();
    g_HoldNextRead = true;
    NTSTATUS held = STATUS_PENDING;
    std::thread read([&] { held = Read(reader); });
    while (!g_ReadHeld) std::this_thread::yield();

    std::atomic<bool> dismounted{false};
    NTSTATUS dismount = STATUS_PENDING;
    std::thread fsctl([&] {
        dismount = Dismount(dismounter);
        dismounted = true;
    });
    // Once the dismount has begun, reads are refused without reaching the disk, while it still waits.
    NTSTATUS refused;
    while ((refused = Read(other)) == STATUS_SUCCESS) std::this_thread::yield();
    EXPECT_EQ(refused, STATUS_VOLUME_DISMOUNTED);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(dismounted) << "the dismount returned with a read still in the disk";
    g_LetGo = true;
    read.join();
    fsctl.join();
    EXPECT_EQ(held, STATUS_SUCCESS);
    EXPECT_EQ(dismount, STATUS_SUCCESS);
    EXPECT_EQ(Read(reader), STATUS_VOLUME_DISMOUNTED);
    for (HANDLE h : {reader, other, dismounter}) ZwClose(h);
    driver->MajorFunction[IRP_MJ_READ] = g_DiskRead;
    disk->Delete();
}

// Readers keep going while the disk's owner dismounts the volume (forced: their handles stay open), then
// deletes the disk device and frees what its driver reads through (a late read would find neither).
TEST_F(DiskDrain, ReadsRaceAForcedDismountAndTheDisksDestruction) {
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        auto disk = MakeDisk();
        constexpr int kReaders = 4;
        std::atomic<int> served{0}, refused{0};
        std::atomic<bool> stop{false};
        std::latch opened(kReaders + 1);
        std::vector<std::thread> readers;
        for (int t = 0; t < kReaders; t++) {
            readers.emplace_back([&] {
                HANDLE handle = Open();
                opened.arrive_and_wait();
                while (!stop) {
                    NTSTATUS status = Read(handle);
                    if (status == STATUS_SUCCESS)
                        served++;
                    else if (status == STATUS_VOLUME_DISMOUNTED)
                        refused++;
                    else
                        ADD_FAILURE() << std::hex << status;
                }
                ZwClose(handle);
            });
        }
        opened.arrive_and_wait();
        while (served < 50) std::this_thread::yield();
        HANDLE owner = Open();
        EXPECT_EQ(Dismount(owner), STATUS_SUCCESS);
        ZwClose(owner);
        *static_cast<MemoryDisk**>(disk->Device()->DeviceExtension) = nullptr;
        disk->Delete();
        disk.reset();
        int before = refused;
        while (refused < before + 100) std::this_thread::yield();
        stop = true;
        for (auto& r : readers) r.join();
    }
}

} // namespace
