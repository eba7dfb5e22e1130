// A hard disk removed by force, wiped, while programs read it through its letter and through its physical
// drive: every read gives the disk's bytes or a status saying the device is gone, no read succeeds on a
// handle after one has failed on it, and afterwards the bus's child, the partition's volume, the drive and
// the letter are gone and neither pages nor pool blocks are left (the lookaside lists may keep theirs).
// Also run under ThreadSanitizer and AddressSanitizer.
#include "DiskModeMachine.h"

#include "PoolTags.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace disktest {
namespace {

constexpr uint64_t kDiskSize = 8 * MiB;
constexpr ULONG kChunk = 64 * 1024;
constexpr ULONG kSector = 512;

// The bytes of disk sector N in this round: eight-byte words that name the sector and the round.
uint64_t Word(uint64_t sector, int round) { return (sector * 0x9E3779B97F4A7C15ull) ^ (uint64_t)(round + 1); }

void FillSectors(uint8_t* buffer, uint64_t firstSector, ULONG length, int round) {
    for (ULONG at = 0; at < length; at += sizeof(uint64_t)) {
        uint64_t word = Word(firstSector + at / kSector, round);
        std::memcpy(buffer + at, &word, sizeof(word));
    }
}

bool HoldsSectors(const uint8_t* buffer, uint64_t firstSector, ULONG length, int round) {
    for (ULONG at = 0; at < length; at += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, buffer + at, sizeof(word));
        if (word != Word(firstSector + at / kSector, round)) return false;
    }
    return true;
}

// What a read or an open may answer once the disk is on its way out.
const std::set<NTSTATUS> kGone = {
    STATUS_NO_SUCH_DEVICE,        STATUS_DEVICE_DOES_NOT_EXIST, STATUS_DELETE_PENDING,
    STATUS_VOLUME_DISMOUNTED,     STATUS_DEVICE_NOT_CONNECTED,  STATUS_DEVICE_NOT_READY,
    STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND, STATUS_DEVICE_REMOVED,
};

std::string Hex(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", (unsigned)status);
    return text;
}

// One reader: through the letter or the drive, on one handle kept open or a new handle for every read.
struct Reader {
    bool ThroughLetter;
    bool KeepsHandle;
};

struct ReaderState {
    std::atomic<int> Reads{0};
    std::atomic<bool> Ended{false}; // refused for good (or stopped)
    std::string Fault;              // set by the reader's own thread, read after it ended
};

class DiskModeRemoval : public DiskModeMachine {};

TEST_F(DiskModeRemoval, ReadsThroughLetterAndDriveMeetTheRemoval) {
    const Reader readers[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    // The pool as it was before any disk: what the rounds allocate must all go again.
    std::set<std::tuple<const void*, ULONG, uint64_t>> before;
    for (const sim::PoolBlockInfo& block : sim::LivePoolBlocks()) before.insert({block.Address, block.Tag, block.Size});
    const uint64_t pagesBefore = sim::AllocatedPages();
    // The support library's lookaside lists and the I/O manager's IRP lists keep freed blocks for reuse.
    const std::set<ULONG> lookasideTags = {TAG_HOLDER_POOL, TAG_MAPPING_POOL, TAG_CHAIN_POOL, MakePoolTag("Irp ")};

    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        MountResult made = CreateDisk(HardDisk(kDiskSize));
        ASSERT_EQ(made.NtStatus, 0u);
        const uint64_t volume = made.VolumeHandle;
        ASSERT_EQ(GiveLetter(volume, u'R'), STATUS_SUCCESS);
        STORAGE_DEVICE_NUMBER number = NumberOfLetter(u'R');
        ASSERT_EQ(number.PartitionNumber, 1u);
        const unsigned disk = number.DeviceNumber;
        const std::u16string partitionVolume = LinkTarget(u"\\GLOBAL??\\R:");
        ASSERT_FALSE(partitionVolume.empty());
        ASSERT_EQ(BusChildren().size(), 1u);

        // The pattern, written through the drive behind the master boot record.
        AsUser([&](engineclient::EngineClient&) {
            HANDLE drive = nullptr;
            ASSERT_EQ(engineclient::OpenDevice(DriveName(disk), GENERIC_READ | GENERIC_WRITE, &drive), STATUS_SUCCESS);
            std::vector<uint8_t> chunk(MiB - kSector);
            FillSectors(chunk.data(), 1, (ULONG)chunk.size(), round);
            ASSERT_EQ(engineclient::WriteFully(drive, chunk.data(), (ULONG)chunk.size(), kSector), STATUS_SUCCESS);
            chunk.resize(MiB);
            for (uint64_t at = MiB; at < kDiskSize; at += MiB) {
                FillSectors(chunk.data(), at / kSector, MiB, round);
                ASSERT_EQ(engineclient::WriteFully(drive, chunk.data(), MiB, (LONGLONG)at), STATUS_SUCCESS);
            }
            NtClose(drive);
        });

        sim::UserProcess program("readers.exe", sim::DefaultUser());
        std::atomic<bool> stop{false};
        ReaderState states[std::size(readers)];
        std::vector<std::thread> threads;
        for (size_t r = 0; r < std::size(readers); r++) {
            threads.emplace_back([&, r] {
                program.Run([&] {
                    const Reader& reader = readers[r];
                    ReaderState& state = states[r];
                    const std::u16string name = reader.ThroughLetter ? LetterName(u'R') : DriveName(disk);
                    // The letter's volume starts one sector into the disk.
                    const uint64_t base = reader.ThroughLetter ? 0 : kSector;
                    const uint64_t span = kDiskSize - kSector - kChunk;
                    std::vector<uint8_t> buffer(kChunk);
                    HANDLE handle = nullptr;
                    int refusals = 0; // of reads on the kept handle
                    uint64_t seed = 0x1234567 + r;
                    auto fault = [&](const std::string& text) {
                        if (state.Fault.empty()) state.Fault = text;
                    };
                    // A kept handle is read until it has been refused three times; a reader that opens the
                    // device for every read goes on until the open fails.
                    while (!stop && refusals < 3) {
                        if (!handle) {
                            NTSTATUS opened = engineclient::OpenDevice(name, GENERIC_READ, &handle);
                            if (!NT_SUCCESS(opened)) {
                                handle = nullptr;
                                if (!kGone.count(opened)) fault("an open answered " + Hex(opened));
                                break;
                            }
                        }
                        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                        const uint64_t offset = base + (seed >> 20) % span / kSector * kSector;
                        std::memset(buffer.data(), 0xEE, buffer.size());
                        ULONG_PTR count = 0;
                        NTSTATUS status = engineclient::ReadAt(handle, buffer.data(), kChunk, (LONGLONG)offset, &count);
                        if (NT_SUCCESS(status)) {
                            if (refusals) fault("a read succeeded after one failed on its handle");
                            if (count != kChunk) fault("a read moved " + std::to_string(count) + " bytes");
                            const uint64_t sector = offset / kSector + (reader.ThroughLetter ? 1 : 0);
                            if (!HoldsSectors(buffer.data(), sector, kChunk, round))
                                fault("a read of sector " + std::to_string(sector) + " gave other bytes");
                            state.Reads++;
                        } else {
                            if (!kGone.count(status)) fault("a read answered " + Hex(status));
                            if (reader.KeepsHandle) refusals++;
                        }
                        if (!reader.KeepsHandle) {
                            NtClose(handle);
                            handle = nullptr;
                        }
                    }
                    state.Ended = true;
                    if (handle) NtClose(handle);
                });
            });
        }

        // Every reader is under way before the disk goes.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        auto allRead = [&] {
            for (ReaderState& s : states)
                if (s.Reads < 5 && !s.Ended) return false;
            return true;
        };
        while (!allRead() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (size_t r = 0; r < std::size(readers); r++) EXPECT_GE(states[r].Reads.load(), 5) << "reader " << r;

        // As memctl /del /force does it: the unmount, forced and wiped, carried out by the removal of the letter.
        AsUser([&](engineclient::EngineClient& engine) {
            EXPECT_EQ(engine.Unmount(volume, true, true), STATUS_SUCCESS);
            EXPECT_EQ(engineclient::RemoveLetters(engine, volume), STATUS_SUCCESS);
        });
        // The readers run on until each has been refused; the engine's housekeeping goes by the clock.
        auto allEnded = [&] {
            for (ReaderState& s : states)
                if (!s.Ended) return false;
            return true;
        };
        while (!allEnded() && std::chrono::steady_clock::now() < deadline) {
            sim::AdvanceClockMs(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(allEnded()) << "a reader was never refused";
        stop = true;
        for (std::thread& t : threads) t.join();
        for (size_t r = 0; r < std::size(readers); r++) EXPECT_EQ(states[r].Fault, "") << "reader " << r;

        // Nothing of the disk is left.
        EXPECT_TRUE(WaitForVolumesGone());
        EXPECT_TRUE(BusChildren().empty());
        EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\R:"), u"");
        EXPECT_EQ(LinkTarget(u"\\GLOBAL??\\PhysicalDrive" + Wide(std::to_string(disk))), u"");
        AsUser([&](engineclient::EngineClient& engine) {
            HANDLE device = nullptr;
            for (const std::u16string& name : {partitionVolume, DriveName(disk), LetterName(u'R')}) {
                NTSTATUS status = engineclient::OpenDevice(name, FILE_READ_ATTRIBUTES, &device);
                EXPECT_FALSE(NT_SUCCESS(status)) << engineclient::Narrow(name);
                if (NT_SUCCESS(status)) NtClose(device);
            }
            std::vector<uint64_t> volumes;
            EXPECT_EQ(engine.Volumes(&volumes), STATUS_SUCCESS);
            EXPECT_TRUE(volumes.empty());
        });
    }
    sim::WaitForIdle();
    EXPECT_EQ(sim::AllocatedPages(), pagesBefore);
    std::string left;
    for (const sim::PoolBlockInfo& block : sim::LivePoolBlocks()) {
        if (before.count({block.Address, block.Tag, block.Size}) || lookasideTags.count(block.Tag)) continue;
        left += " '" + sim::TagText(block.Tag) + "' " + std::to_string(block.Size);
    }
    EXPECT_EQ(left, "") << "pool blocks left by the disks";
}

} // namespace
} // namespace disktest
