// Fixtures of the store tests: a machine with the support library's allocator and pools, and nothing of the
// store's left behind at the end (pool blocks, pages, mappings).
#pragma once

#include "ChunkTransfer.h"
#include "DirtyBitmap.h"
#include "EngineProtocol.h"
#include "LibraryState.h"
#include "LookasidePool.h"
#include "StoreIo.h"
#include "StoreMapping.h"
#include "StoreOpen.h"

#include <sim/Machine.h>
#include <sim/Memory.h>
#include <sim/Pool.h>
#include <sim/Version.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Joins the tag text and size of every block still live under any of the four tag prefixes. An
// empty string therefore means nothing was left, and a failing check names each block that was.
inline std::string DescribeLeftBlocks() {
    std::ostringstream text;
    for (const auto& prefix : {"X", "VV", "Vhdr", "Mdl"}) {
        for (const auto& block : sim::LivePoolBlocks(prefix))
            text << " '" << sim::TagText(block.Tag) << "' " << block.Size;
    }
    return text.str();
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { Boot(sim::MachineOptions{}); }

    void Boot(sim::MachineOptions options) {
        // A second Boot within one test deletes the lookaside pools of the old machine before that
        // machine is reset and replaced.
        if (machine_) DeleteLookasidePools();
        machine_.reset();
        machine_ = std::make_unique<sim::Machine>(options);
        // The support library allocates through these two routines, so they are pointed at the new
        // machine's pool before the lookaside pools are created from it.
        PoolAllocateRoutine = AllocatePoolBlock;
        PoolFreeRoutine = FreePoolBlock;
        ASSERT_EQ(CreateLookasidePools(), STATUS_SUCCESS);
    }

    void TearDown() override {
        // The store is destroyed before the pools it draws from. Faults are cleared and the
        // default version restored so that no test's settings reach the next one.
        DestroyStore(&store, FALSE);
        sim::ClearMemoryFaults();
        sim::ClearPoolFaults();
        sim::SetWindowsVersion(10, 0, 19045);
        DeleteLookasidePools();
        // The leak checks run only after the lookaside pools are deleted, so blocks cached in
        // those lists are freed before anything is counted.
        EXPECT_EQ(DescribeLeftBlocks(), "") << "pool left behind";
        EXPECT_EQ(sim::AllocatedPages(), 0u);
        EXPECT_EQ(sim::LiveMappings(), 0u);
        machine_.reset();
    }

    // A RAM store of the given length, without an image.
    NTSTATUS OpenRam(ULONGLONG length, ULONG flags = 0, ULONG node = 0) {
        // imageStatus only gives OpenStore somewhere to write. The store is always mounted as
        // memory, with any extra flags added.
        ULONG imageStatus = 0;
        return OpenStore(MEMV_MOUNT_MEMORY | flags, node, length, nullptr, &store, &imageStatus);
    }

    NTSTATUS Write(ULONGLONG offset, const void* data, ULONG length, ULONG options = 0, ULONG_PTR* count = nullptr) {
        IO_STATUS_BLOCK iosb{};
        // WriteStore takes a non-const buffer. The optional count receives iosb.Information
        // whatever status comes back.
        NTSTATUS status = WriteStore(store, options, const_cast<void*>(data), offset, length, &iosb);
        if (count) *count = iosb.Information;
        return status;
    }

    NTSTATUS Read(ULONGLONG offset, void* data, ULONG length, ULONG_PTR* count = nullptr) {
        IO_STATUS_BLOCK iosb{};
        NTSTATUS status = ReadStore(store, data, offset, length, &iosb);
        if (count) *count = iosb.Information;
        return status;
    }

    std::vector<unsigned char> ReadAll() {
        // Sized to the whole store and filled in one ReadStoreMemory call, bypassing the Read
        // helper.
        std::vector<unsigned char> bytes(store->StoreLength);
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(ReadStoreMemory(store, bytes.data(), 0, (ULONG)bytes.size(), &iosb), STATUS_SUCCESS);
        return bytes;
    }

    std::vector<ULONGLONG> DirtySectors() {
        std::vector<ULONGLONG> sectors;
        // Tests each of the bitmap's BitCount sectors, so the result lists the dirty sectors in
        // ascending order.
        for (ULONGLONG n = 0; n < store->DirtyBitmap->BitCount; n++) {
            if (IsSectorDirty(store->DirtyBitmap, n)) sectors.push_back(n);
        }
        return sectors;
    }

    VolumeStore* store = nullptr;

private:
    std::unique_ptr<sim::Machine> machine_;
};

// Collects the pieces a transfer hands to its callback.
struct Piece {
    ULONGLONG Offset;
    ULONG Length;
};
