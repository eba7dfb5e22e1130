// First opens of an unmounted disk racing each other: one mount, one volume device, every open served.
#include "MemoryDisk.h"

#include <sim/Machine.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <latch>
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
            status[i] = ZwCreateFile(&handles[i], FILE_READ_DATA | SYNCHRONIZE, &oa, &iosb, nullptr, 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
                                     nullptr, 0);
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

} // namespace
