// The machine as it boots for its users, from a folder of its own (so that it can reboot): the disk bus
// memdbus with the storage stack on it and the engine memve. The disk-mode tests act on it as programs do:
// disks made and removed through the engine's control device, the disk a letter lies on, devices opened
// and read; and look at the kernel's side (links, the bus's children, pool and pages) from the test.
#pragma once

#include "BootedMachine.h"
#include "CheckerTools.h"
#include "DeviceCalls.h"
#include "DriveLetters.h"
#include "EngineClient.h"
#include "EngineRequests.h"
#include "VolumeCopy.h"
#include "VolumesGone.h"

#include <ntddstor.h>

#include <sim/Machine.h>
#include <sim/Memory.h>
#include <sim/PlugPlay.h>
#include <sim/Pool.h>
#include <sim/User.h>
#include <sim/Verifier.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace disktest {

constexpr uint64_t MiB = 1ull << 20;

// A hard-disk volume as the managers ask for it.
constexpr uint32_t kHardDiskFlags = MEMV_MOUNT_MEMORY | MEMV_MOUNT_DISK_MODE | MEMV_MOUNT_STRIP_EXTRA_LETTERS |
                                    MEMV_MOUNT_DISK_HIDDEN | MEMV_MOUNT_DISK_SILENT_INSTALL;

inline std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
// Built from its characters: GCC 12 at -O2 takes the concatenation of a literal for an overrun (array-bounds).
inline std::u16string LetterName(char16_t letter) { return std::u16string{u'\\', u'?', u'?', u'\\', letter, u':'}; }
inline std::u16string DriveName(unsigned disk) { return Wide("\\??\\PhysicalDrive" + std::to_string(disk)); }

// What a symbolic link names (from kernel mode, so in the global namespace); empty when there is no link.
inline std::u16string LinkTarget(const std::u16string& link) {
    UNICODE_STRING name{(USHORT)(link.size() * 2), (USHORT)(link.size() * 2), const_cast<PWSTR>(link.data())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(ZwOpenSymbolicLinkObject(&handle, GENERIC_READ, &attributes))) return {};
    char16_t buffer[256];
    UNICODE_STRING target{0, sizeof(buffer), reinterpret_cast<PWSTR>(buffer)};
    ULONG returned = 0;
    NTSTATUS status = ZwQuerySymbolicLinkObject(handle, &target, &returned);
    ZwClose(handle);
    return NT_SUCCESS(status) ? std::u16string(buffer, target.Length / 2) : std::u16string();
}

// The disk and partition numbers the device answers to IOCTL_STORAGE_GET_DEVICE_NUMBER, from a program.
inline NTSTATUS DeviceNumberOf(const std::u16string& name, STORAGE_DEVICE_NUMBER* number) {
    HANDLE device = nullptr;
    NTSTATUS status = engineclient::OpenDevice(name, FILE_READ_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) return status;
    status = engineclient::DeviceControl(device, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, number, sizeof(*number));
    NtClose(device);
    return status;
}

class DiskModeMachine : public ::testing::Test {
protected:
    void SetUp() override {
        m_Options.Folder = m_Folder.File("machine");
        m_Booted = std::make_unique<machine::BootedMachine>(m_Options);
        ASSERT_TRUE(m_Booted->Started());
        sim::WaitForIdle();
        m_Reports = sim::ReportCount();
        m_BlocksAtBoot = engineclient::VolumeBlocks();
    }
    void TearDown() override {
        if (!m_Booted) return;
        // Whatever a test leaves is taken down; the machine must not report anything at its shutdown.
        AsAdmin([](engineclient::EngineClient& engine) {
            std::vector<uint64_t> volumes;
            engine.Volumes(&volumes);
            for (uint64_t volume : volumes) {
                engine.Unmount(volume, true, true);
                engineclient::RemoveLetters(engine, volume);
            }
        });
        WaitForVolumesGone();
        m_Booted->Shutdown();
        EXPECT_EQ(sim::ReportCount(), m_Reports) << "the machine reported something";
        m_Booted.reset();
    }

    // Shuts the machine down (the drivers' shutdown notices) and boots it again from its folder.
    void Reboot() {
        ASSERT_TRUE(m_Booted->Reboot());
        ASSERT_TRUE(m_Booted->Started());
        sim::WaitForIdle();
        m_Reports = sim::ReportCount();
        m_BlocksAtBoot = engineclient::VolumeBlocks();
    }

    // Lets housekeeping destroy the unmounted volumes (its passes go by the machine's clock, moved here in
    // 100 ms steps): TRUE once no volume block of this boot and no page is left.
    bool WaitForVolumesGone() { return engineclient::WaitForVolumesGone(true, m_BlocksAtBoot); }

    // A program of the standard user "user" (or an administrator) with the engine's control device open.
    static void AsUser(const std::function<void(engineclient::EngineClient&)>& body) {
        RunProgram(sim::DefaultUser(), body);
    }
    static void AsAdmin(const std::function<void(engineclient::EngineClient&)>& body) {
        sim::UserIdentity admin{"admin"};
        admin.Administrator = true;
        RunProgram(admin, body);
    }
    static void RunProgram(const sim::UserIdentity& who, const std::function<void(engineclient::EngineClient&)>& body) {
        sim::UserProcess program("disktest.exe", who);
        program.Run([&] {
            engineclient::EngineClient engine;
            ASSERT_EQ(engine.OpenStatus, STATUS_SUCCESS);
            body(engine);
        });
    }

    // A hard disk made by the user: the engine's answer.
    static MountResult CreateDisk(const engineclient::VolumeRequest& request) {
        MountResult result{};
        AsUser([&](engineclient::EngineClient& engine) {
            EXPECT_EQ(engine.CreateVolume(engineclient::CreateVolumeInput(request), &result), STATUS_SUCCESS);
        });
        return result;
    }
    static engineclient::VolumeRequest HardDisk(uint64_t size, uint32_t fileSystem = FILE_SYSTEM_NONE,
                                                const std::string& label = {}) {
        engineclient::VolumeRequest request;
        request.Size = size;
        request.MountFlags = kHardDiskFlags | MEMV_MOUNT_DISK_INITIALIZE;
        request.FileSystem = fileSystem;
        request.Label = label;
        return request;
    }
    static NTSTATUS GiveLetter(uint64_t volume, char16_t letter) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        AsUser([&](engineclient::EngineClient& engine) {
            status = engineclient::GiveLetter(engine, volume, letter, false, 0);
        });
        return status;
    }

    // Copies a device the user opens (a letter, a drive) into a host file.
    static void CopyDevice(const std::u16string& name, uint64_t size, const std::string& file) {
        AsUser([&](engineclient::EngineClient&) {
            HANDLE device = nullptr;
            ASSERT_EQ(engineclient::OpenDevice(name, GENERIC_READ, &device), STATUS_SUCCESS);
            FILE* out = std::fopen(file.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            std::string error;
            EXPECT_TRUE(engineclient::CopyVolume(device, size, out, &error)) << error;
            std::fclose(out);
            NtClose(device);
        });
    }

    // Where the letter leads as the user sees it: its disk and partition.
    static STORAGE_DEVICE_NUMBER NumberOfLetter(char16_t letter) {
        STORAGE_DEVICE_NUMBER number{};
        AsUser([&](engineclient::EngineClient&) {
            EXPECT_EQ(DeviceNumberOf(LetterName(letter), &number), STATUS_SUCCESS);
        });
        return number;
    }

    // The bus device the machine's set-up made, and the child disks it reports.
    static std::vector<PDEVICE_OBJECT> BusChildren() {
        sim::WaitForPlugPlay();
        PDEVICE_OBJECT bus = sim::RootDevice(u"Root\\MEMD\\0000");
        EXPECT_NE(bus, nullptr);
        return bus ? sim::DeviceChildren(bus) : std::vector<PDEVICE_OBJECT>{};
    }

    TemporaryFolder m_Folder;
    sim::MachineOptions m_Options;
    std::unique_ptr<machine::BootedMachine> m_Booted;
    uint64_t m_Reports = 0;
    std::set<const void*> m_BlocksAtBoot;
};

} // namespace disktest
