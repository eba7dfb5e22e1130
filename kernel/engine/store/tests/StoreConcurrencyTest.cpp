// Races on one RAM store: ordinary writes against whole-store operations, and whole-store operations
// against each other.
#include "StoreTestSupport.h"

#include "StoreGate.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace {

constexpr ULONGLONG MiB = 1024 * 1024;

struct OverlapProbe {
    std::atomic<int> Running{0};
    std::atomic<int> Overlaps{0};
    std::atomic<int> Calls{0};
};

NTSTATUS ProbeOverlap(PVOID context, VolumeStore*, PULONG flags, PVOID buffer, ULONG length) {
    auto* probe = static_cast<OverlapProbe*>(context);
    if (probe->Running.fetch_add(1) != 0) probe->Overlaps++;
    probe->Calls++;
    std::memset(buffer, 0, length);
    *flags |= CHUNK_WRITE_BACK;
    std::this_thread::yield();
    probe->Running.fetch_sub(1);
    return STATUS_SUCCESS;
}

TEST_F(StoreTest, WholeStoreOperationsRunOneAtATime) {
    ASSERT_EQ(OpenRam(4 * MiB), STATUS_SUCCESS);
    OverlapProbe probe;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; i++) {
                EXPECT_EQ(TransferStoreChunks(store, TRANSFER_NO_PRE_READ, 0, 0, ProbeOverlap, &probe), STATUS_SUCCESS);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(probe.Calls.load(), 80);
    EXPECT_EQ(probe.Overlaps.load(), 0);
    EXPECT_EQ(store->StoreFlags, STORE_FLAG_MEMORY);
}

TEST_F(StoreTest, OrdinaryWritesNeverOverlapAWipe) {
    // A write either completes before the wipe starts (and is then zeroed) or is turned away while it runs;
    // after the wipe every byte is zero until the writer writes again.
    ASSERT_EQ(OpenRam(2 * MiB), STATUS_SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0}, refused{0};
    std::thread writer([&] {
        std::vector<unsigned char> data(4096, 0x91);
        ULONGLONG offset = 0;
        while (!stop) {
            IO_STATUS_BLOCK iosb{};
            NTSTATUS status = WriteStore(store, 0, data.data(), offset, (ULONG)data.size(), &iosb);
            if (status == STATUS_FILE_LOCK_CONFLICT) refused++;
            else if (NT_SUCCESS(status)) written++;
            else ADD_FAILURE() << std::hex << status;
            offset = (offset + 4096) % (2 * MiB);
        }
    });
    // The wipes start once the writer runs, so they race with it even on a loaded machine.
    while (written.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 30; i++) {
        ASSERT_EQ(TransferStoreChunks(store, TRANSFER_NO_PRE_READ, 0, 0, ZeroFillChunkCallback, nullptr), STATUS_SUCCESS);
    }
    stop = true;
    writer.join();
    EXPECT_GT(written.load(), 0);
    ASSERT_EQ(TransferStoreChunks(store, TRANSFER_NO_PRE_READ, 0, 0, ZeroFillChunkCallback, nullptr), STATUS_SUCCESS);
    auto bytes = ReadAll();
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), (long)bytes.size());
    EXPECT_EQ(store->IoInFlight, 0);
}

} // namespace
