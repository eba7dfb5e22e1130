// Fixtures of the volume tests: a machine with a driver object standing in for the engine's, with the
// engine's dispatch table, the engine state the volume code uses, RAM volumes, and nothing of the engine left behind at the end.
#pragma once

#include "DeviceCalls.h"
#include "DeviceExtensionHeader.h"
#include "EngineDispatch.h"
#include "EngineState.h"
#include "Housekeeping.h"
#include "IrpQueue.h"
#include "KeyedTable.h"
#include "LibraryState.h"
#include "LookasidePool.h"
#include "OwnedUnicodeString.h"
#include "StoreOpen.h"
#include "VolumeDevice.h"
#include "VolumeEntry.h"
#include "VolumeLifecycle.h"

#include <sim/Machine.h>
#include <sim/Memory.h>
#include <sim/Pool.h>
#include <sim/User.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

inline std::string DescribeLeftBlocks() {
    std::ostringstream text;
    for (const auto& prefix : {"X", "VV", "Vhdr", "Mdl"}) {
        for (const auto& block : sim::LivePoolBlocks(prefix))
            text << " '" << sim::TagText(block.Tag) << "' " << block.Size;
    }
    return text.str();
}

constexpr ULONGLONG MiB = 1024 * 1024;

class VolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = std::make_unique<sim::Machine>();
        PoolAllocateRoutine = AllocatePoolBlock;
        PoolFreeRoutine = FreePoolBlock;
        ASSERT_EQ(CreateLookasidePools(), STATUS_SUCCESS);
        ASSERT_EQ(machine_->LoadDriver(VOLUME_TEST_DRIVER, u"MEMVEngine"), STATUS_SUCCESS);
        DriverObject = machine_->Driver(u"MEMVEngine");
        DeviceExtensionSize = VOLUME_DEVICE_EXTENSION_SIZE;
        SetEngineDispatchTable(DriverObject); // the engine driver's own table
        KeInitializeMutex(&GlobalMutex, 0);
        KeInitializeEvent(&HousekeepingEvent, SynchronizationEvent, FALSE);
        VolumeHandles = {0x5A5A1234C3C30000ull, 0};
        ASSERT_EQ(CreateTable(&VolumeTable, FALSE, nullptr), STATUS_SUCCESS);
    }

    void TearDown() override {
        for (VolumeObject* volume : volumes_) Unmount(volume, TRUE, FALSE);
        volumes_.clear();
        sim::WaitForIdle();
        sim::ClearPoolFaults();
        EXPECT_EQ(VolumeTable->List->Count, 0) << "volumes left in the table";
        DestroyTable(&VolumeTable);
        DeleteLookasidePools();
        DriverObject = nullptr;
        EXPECT_EQ(DescribeLeftBlocks(), "") << "pool left behind";
        EXPECT_EQ(sim::AllocatedPages(), 0u);
        machine_.reset();
    }

    // A RAM volume of the given size, optionally formatted; the fixture unmounts it at the end unless the test
    // does.
    VolumeObject* CreateRamVolume(ULONGLONG length, ULONG mountFlags = 0) {
        VolumeStore* store = nullptr;
        ULONG imageStatus = 0;
        EXPECT_EQ(OpenStore(MEMV_MOUNT_MEMORY | mountFlags, 0, length, nullptr, &store, &imageStatus), STATUS_SUCCESS);
        if (!store) return nullptr;
        VolumeObject* volume = nullptr;
        NTSTATUS status = CreateVolumeFromStore(store, MEMV_MOUNT_MEMORY | mountFlags, &volume);
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (!NT_SUCCESS(status)) {
            DestroyStore(&store, FALSE);
            return nullptr;
        }
        volumes_.push_back(volume);
        return volume;
    }

    // Takes the volume offline and lets housekeeping destroy it, as an unmount of a volume without links does.
    NTSTATUS Unmount(VolumeObject* volume, BOOLEAN force, BOOLEAN wipe) {
        Forget(volume);
        ClearVolumeFlags(volume, VOLUME_FLAG_ONLINE);
        NTSTATUS status = RequestVolumeRemoval(volume, force, wipe);
        RunHousekeepingPass();
        return status;
    }

    void Forget(VolumeObject* volume) { std::erase(volumes_, volume); }

    // The volume device's NT name.
    std::u16string DeviceName(VolumeObject* volume) {
        return std::u16string(volume->DeviceName->String.Buffer, volume->DeviceName->String.Length / sizeof(WCHAR));
    }

    BOOLEAN InTable(VolumeObject* volume) {
        BOOLEAN found = ReferenceVolume(volume);
        if (found) DereferenceVolume(volume);
        return found;
    }

    sim::Machine& Machine() { return *machine_; }

private:
    std::unique_ptr<sim::Machine> machine_;
    std::vector<VolumeObject*> volumes_;
};

// Rights that open the volume device itself: an open asking for data rights mounts a file system on the
// volume and belongs to it.
constexpr ACCESS_MASK kDirectOpen = FILE_READ_ATTRIBUTES;

// Opens an NT device name from the calling thread (a user-mode thread of a UserProcess, or a kernel thread),
// and reads, writes and device controls through the handle: the engine client's calls.
using engineclient::DeviceControl;
using engineclient::OpenDevice;
using engineclient::ReadAt;
using engineclient::WriteAt;
