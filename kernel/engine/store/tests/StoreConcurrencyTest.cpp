// Races on one RAM store: ordinary writes against whole-store operations, and whole-store operations
// against each other.
#include "StoreTestSupport.h"

#include "ChunkTransfer.h"
#include "DirtyBitmap.h"
#include "DirtyFlush.h"
#include "ImageFile.h"
#include "ImageFileIo.h"
#include "StoreGate.h"

#include <sim/Process.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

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
            if (status == STATUS_FILE_LOCK_CONFLICT)
                refused++;
            else if (NT_SUCCESS(status))
                written++;
            else
                ADD_FAILURE() << std::hex << status;
            offset = (offset + 4096) % (2 * MiB);
        }
    });
    // The wipes start once the writer runs, so they race with it even on a loaded machine.
    while (written.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 30; i++) {
        ASSERT_EQ(TransferStoreChunks(store, TRANSFER_NO_PRE_READ, 0, 0, ZeroFillChunkCallback, nullptr),
                  STATUS_SUCCESS);
    }
    stop = true;
    writer.join();
    EXPECT_GT(written.load(), 0);
    ASSERT_EQ(TransferStoreChunks(store, TRANSFER_NO_PRE_READ, 0, 0, ZeroFillChunkCallback, nullptr), STATUS_SUCCESS);
    auto bytes = ReadAll();
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), (long)bytes.size());
    EXPECT_EQ(ReadSplitCounterGroup(&store->Counts, &StoreCounts::IoInFlight), 0);
}

TEST_F(StoreTest, AWriteRacingAFlushReachesTheNextChangedBlocksSave) {
    // A RAM store loaded from its image; writer threads write while this one saves the changed blocks.
    const ULONGLONG length = 16 * MiB;
    std::filesystem::path images = std::filesystem::path(sim::HostDriveFolder('C')) / "images";
    std::filesystem::create_directories(images);
    std::u16string text = u"\\??\\C:\\images\\race.img";
    UNICODE_STRING path = {(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
    ASSERT_EQ(CreateImageFile(&path, 1, length, TRUE, &store), STATUS_SUCCESS);
    DestroyStore(&store, FALSE);
    ULONG imageStatus = 0;
    ASSERT_EQ(OpenStore(MEMV_MOUNT_MEMORY, 0, 0, &path, &store, &imageStatus), STATUS_SUCCESS);

    // Three writers, each writing every third 4 KiB of the store once: a write whose mark a save loses is
    // never written again, so the file would keep the old bytes. Halfway through, each writer waits for a
    // save to have ended, so that saves and writes meet however the threads are scheduled.
    std::atomic<int> written{0}, running{3}, saves{0};
    const ULONGLONG half = length / 4096 / 2;
    std::vector<std::thread> writers;
    for (uint32_t w = 0; w < 3; w++) {
        writers.emplace_back([&, w] {
            std::vector<unsigned char> piece(4096);
            // From the end down, so the newest write is the lowest, where a save's scan has already been.
            for (ULONGLONG n = w; n < length / 4096; n += 3) {
                if (n >= half && n < half + 3) {
                    while (saves.load() == 0) std::this_thread::yield();
                }
                ULONGLONG at = length - 4096 * (n + 1);
                std::memset(piece.data(), (int)((at >> 12) & 0xFF) | 1, piece.size());
                std::memcpy(piece.data(), &at, sizeof(at));
                IO_STATUS_BLOCK iosb{};
                NTSTATUS status;
                while ((status = WriteStore(store, 0, piece.data(), at, (ULONG)piece.size(), &iosb)) ==
                       STATUS_FILE_LOCK_CONFLICT) {
                    std::this_thread::yield();
                }
                if (status != STATUS_SUCCESS) {
                    ADD_FAILURE() << std::hex << status;
                    break;
                }
                written++;
            }
            running--;
        });
    }
    // The saves start once a writer runs and go on until every writer is done; the first one always ends
    // (counted even when it fails, so no writer waits for ever), since the writers wait for it.
    while (written.load() == 0 && running.load() > 0) std::this_thread::yield();
    bool saved = true;
    do {
        saved = SetFilePosition(store->ImageHandle, 4096) == STATUS_SUCCESS &&
                FlushDirtyBlocks(store, store->ImageHandle) == STATUS_SUCCESS;
        saves++;
    } while (saved && running.load() > 0);
    for (auto& writer : writers) writer.join();
    ASSERT_TRUE(saved);
    EXPECT_EQ(written.load(), (int)(length / 4096));
    // Every write is either in the file already or still marked: the next save makes the file the store.
    ASSERT_EQ(SetFilePosition(store->ImageHandle, 4096), STATUS_SUCCESS);
    ASSERT_EQ(FlushDirtyBlocks(store, store->ImageHandle), STATUS_SUCCESS);
    std::vector<unsigned char> file(length);
    int fd = open((images / "race.img").c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, file.data(), length, 4096), (ssize_t)length);
    close(fd);
    EXPECT_TRUE(file == ReadAll());
    EXPECT_EQ(ReadSplitCounterGroup(&store->Counts, &StoreCounts::IoInFlight), 0);
}

// A save of a RAM store to its image, the chunk walk writing each piece to the file: while a piece is
// being written, a read and a write of another thread are turned away (or wait until the save is done),
// so the file holds exactly what the store held when the save began.
struct SaveInProgress {
    HANDLE File = nullptr;
    VolumeStore* Store = nullptr;
    std::atomic<NTSTATUS> WriteAnswer{STATUS_PENDING}, ReadAnswer{STATUS_PENDING};
    NTSTATUS WriteSeen = STATUS_PENDING, ReadSeen = STATUS_PENDING; // as they stood while the piece was held
    std::thread Other;
    int Pieces = 0;
};

NTSTATUS WriteWhileSaving(PVOID context, VolumeStore* store, PULONG flags, PVOID buffer, ULONG length) {
    auto* save = static_cast<SaveInProgress*>(context);
    if (save->Pieces++ == 0) {
        save->Other = std::thread([save] {
            std::vector<unsigned char> bytes(4096, 0xAB);
            IO_STATUS_BLOCK iosb{};
            save->WriteAnswer = WriteStore(save->Store, 0, bytes.data(), 8192, (ULONG)bytes.size(), &iosb);
            save->ReadAnswer = ReadStore(save->Store, bytes.data(), 0, (ULONG)bytes.size(), &iosb);
        });
        // A gate that lets them through answers at once; one that makes them wait keeps them pending.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while ((save->WriteAnswer == STATUS_PENDING || save->ReadAnswer == STATUS_PENDING) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        save->WriteSeen = save->WriteAnswer;
        save->ReadSeen = save->ReadAnswer;
    }
    return WriteChunkToImageCallback(save->File, store, flags, buffer, length);
}

TEST_F(StoreTest, ASaveTurnsAwayReadsAndWritesUntilItIsDone) {
    const ULONGLONG length = 16 * MiB;
    std::filesystem::path images = std::filesystem::path(sim::HostDriveFolder('C')) / "images";
    std::filesystem::create_directories(images);
    std::u16string text = u"\\??\\C:\\images\\saving.img";
    UNICODE_STRING path = {(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), text.data()};
    ASSERT_EQ(CreateImageFile(&path, 1, length, TRUE, &store), STATUS_SUCCESS);
    DestroyStore(&store, FALSE);
    ULONG imageStatus = 0;
    ASSERT_EQ(OpenStore(MEMV_MOUNT_MEMORY, 0, 0, &path, &store, &imageStatus), STATUS_SUCCESS);
    std::vector<unsigned char> pattern(length);
    for (ULONGLONG n = 0; n < length; n++) pattern[n] = (unsigned char)(n * 7 + (n >> 12));
    ASSERT_EQ(Write(0, pattern.data(), (ULONG)pattern.size()), STATUS_SUCCESS);
    const std::vector<unsigned char> atStart = ReadAll();

    SaveInProgress save;
    save.File = store->ImageHandle;
    save.Store = store;
    ASSERT_EQ(SetFilePosition(store->ImageHandle, 4096), STATUS_SUCCESS);
    NTSTATUS saved = TransferStoreChunks(store, 0, 0, 0, WriteWhileSaving, &save);
    if (save.Other.joinable()) save.Other.join();
    ASSERT_EQ(saved, STATUS_SUCCESS);
    EXPECT_EQ(save.Pieces, 1);
    for (NTSTATUS seen : {save.WriteSeen, save.ReadSeen}) {
        EXPECT_TRUE(seen == STATUS_FILE_LOCK_CONFLICT || seen == STATUS_PENDING) << std::hex << seen;
    }

    std::vector<unsigned char> file(length);
    int fd = open((images / "saving.img").c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, file.data(), length, 4096), (ssize_t)length);
    close(fd);
    EXPECT_TRUE(file == atStart) << "the file holds the store as it was when the save began";
    EXPECT_EQ(store->StoreFlags & STORE_FLAG_BUSY, 0);
    EXPECT_EQ(ReadSplitCounterGroup(&store->Counts, &StoreCounts::IoInFlight), 0);
}

// Writers mark sectors without the bitmap's lock while a flush clears others of the same bytes under it:
// three threads mark every sector of their own residue (mod 4) one by one, a fourth clears the sectors of
// the last residue. No mark may be lost to a clear of a neighbouring bit, and none of the cleared may stay.
TEST_F(StoreTest, MarksAndClearsOfOneByteDoNotLoseEachOther) {
    DirtyBitmap* bitmap = nullptr;
    ASSERT_EQ(CreateDirtyBitmap(4096 * 512, &bitmap), STATUS_SUCCESS);
    const ULONGLONG bits = bitmap->BitCount;
    ASSERT_EQ(MarkDirtyRange(bitmap, 0, bits), STATUS_SUCCESS);
    std::vector<std::thread> threads;
    for (ULONGLONG residue = 0; residue < 3; residue++) {
        threads.emplace_back([&, residue] {
            for (int pass = 0; pass < 4; pass++) {
                for (ULONGLONG n = residue; n < bits; n += 4) EXPECT_EQ(MarkDirtyRange(bitmap, n, 1), STATUS_SUCCESS);
            }
        });
    }
    threads.emplace_back([&] {
        for (int pass = 0; pass < 4; pass++) {
            for (ULONGLONG n = 3; n < bits; n += 4) {
                ExAcquireFastMutex(&bitmap->Lock);
                ClearDirtyRangeLocked(bitmap, n, 1);
                ExReleaseFastMutex(&bitmap->Lock);
            }
        }
    });
    for (auto& thread : threads) thread.join();
    ULONGLONG wrong = 0;
    for (ULONGLONG n = 0; n < bits; n++) wrong += IsSectorDirty(bitmap, n) != (n % 4 != 3);
    EXPECT_EQ(wrong, 0u);
    FreeDirtyBitmap(&bitmap);
}

} // namespace
