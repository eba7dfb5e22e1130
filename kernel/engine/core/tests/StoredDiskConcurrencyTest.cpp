// Stored disks changed and listed by several programs at once: two administrators store a disk for the same
// letter, each with its own size and label, and delete them all in between, while a user lists them.
#include "EngineTestSupport.h"
#include "StoredDiskTestSupport.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace {

struct Variant {
    uint64_t Size;
    std::string Label;
};

// The records of a listing, each checked to be one of the variants whole; an empty text when they all are.
std::string CheckListing(const Bytes& reply, const Variant* variants, size_t variantCount) {
    if (reply.size() < 4) return "short reply";
    uint32_t count;
    std::memcpy(&count, reply.data(), 4);
    size_t offset = 4;
    for (uint32_t i = 0; i < count; i++) {
        AutoVolumeRecord record;
        if (reply.size() - offset < sizeof(record)) return "record cut";
        std::memcpy(&record, reply.data() + offset, sizeof(record));
        offset += sizeof(record);
        if (reply.size() - offset < record.LabelLength) return "label cut";
        std::string label(reinterpret_cast<const char*>(reply.data() + offset), record.LabelLength);
        offset += record.LabelLength + record.PathLength + record.FoldersLength;
        bool whole = false;
        for (size_t v = 0; v < variantCount; v++)
            whole |= record.VolumeSize == variants[v].Size && label == variants[v].Label;
        if (!whole) return "a record no request wrote: size " + std::to_string(record.VolumeSize) + ", label " + label;
    }
    return count <= 1 ? "" : "more records than letters";
}

TEST_F(StartedEngineTest, StoredDiskChangesAndListingsSeeWholeRecords) {
    const Variant variants[] = {{2ull << 20, "FIRST"}, {6ull << 20, "SECOND-LABEL"}};
    constexpr int kRounds = 150;
    std::mutex lock;
    std::vector<std::string> faults;
    auto fault = [&](std::string text) {
        std::lock_guard<std::mutex> guard(lock);
        if (faults.size() < 8) faults.push_back(std::move(text));
    };
    std::atomic<int> writersLeft{2};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; w++) {
        threads.emplace_back([&, w] {
            RunAs(Admin(), [&](ControlClient& c) {
                StoredDisk disk;
                disk.Size = variants[w].Size;
                disk.Label = variants[w].Label;
                const Bytes input = disk.Input();
                for (int round = 0; round < kRounds; round++) {
                    NTSTATUS status = c.Send(IOCTL_MEMV_ADD_AUTO_VOLUME, input, ULONG{0});
                    if (status != STATUS_SUCCESS) fault("add: " + std::to_string(status));
                    if (w == 0) {
                        status = c.Send(IOCTL_MEMV_DELETE_ALL_AUTO_VOLUMES, Bytes{}, ULONG{0});
                        if (status != STATUS_SUCCESS) fault("delete all: " + std::to_string(status));
                    }
                }
            });
            writersLeft--;
        });
    }
    threads.emplace_back([&] {
        RunAs(User(), [&](ControlClient& c) {
            // Room for every record there can be: the listing is never refused as too small.
            Bytes reply;
            do {
                reply.assign(4096, 0xEE);
                ULONG_PTR returned = 0;
                NTSTATUS status =
                    c.Send(IOCTL_MEMV_GET_AUTO_VOLUMES, nullptr, 0, reply.data(), (ULONG)reply.size(), &returned);
                if (status != STATUS_SUCCESS) {
                    fault("list: " + std::to_string(status));
                    continue;
                }
                reply.resize(returned);
                std::string problem = CheckListing(reply, variants, 2);
                if (!problem.empty()) fault("list: " + problem);
            } while (writersLeft > 0);
        });
    });
    for (auto& t : threads) t.join();
    for (const auto& f : faults) ADD_FAILURE() << f;

    // What is left is one add's record, whole.
    Bytes reply;
    RunAs(User(), [&](ControlClient& c) { ASSERT_EQ(GetStoredDisks(c, &reply), STATUS_SUCCESS); });
    EXPECT_EQ(CheckListing(reply, variants, 2), "");
}

} // namespace
