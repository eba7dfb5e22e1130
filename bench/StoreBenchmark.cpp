// RAM store throughput against plain memory operations on the same sizes, measured in the same run.
//
// Each store benchmark has a baseline next to it (memset for creation and zeroing, memcpy for transfers);
// the ratio line printed at the end divides baseline time by store time (1.0: as fast as the baseline).
#include "LibraryState.h"
#include "LookasidePool.h"
#include "MountFlags.h"
#include "StoreIo.h"
#include "StoreOpen.h"

#include <sim/Machine.h>
#include <sim/Memory.h>

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint64_t MiB = 1 << 20, GiB = 1ull << 30;

// One machine for the whole run: poisoning of unzeroed pages is a debugging aid and is off, as a
// production kernel does not poison.
struct Environment {
    Environment() {
        sim::MachineOptions options;
        options.Memory.NodePages = {(10 * GiB) / 4096};
        options.Memory.PoisonUnzeroedPages = false;
        machine = std::make_unique<sim::Machine>(options);
        PoolAllocateRoutine = AllocatePoolBlock;
        PoolFreeRoutine = FreePoolBlock;
        CreateLookasidePools();
    }
    std::unique_ptr<sim::Machine> machine;
};

Environment& Env() {
    static Environment environment;
    return environment;
}

// Fresh anonymous memory for the baseline, so both sides pay for first touches of new pages.
struct FreshMemory {
    explicit FreshMemory(uint64_t bytes) : Bytes(bytes) {
        Address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    ~FreshMemory() { munmap(Address, Bytes); }
    uint64_t Bytes;
    void* Address;
};

void BM_CreateStore(benchmark::State& state) {
    Env();
    uint64_t bytes = (uint64_t)state.range(0) * GiB;
    for (auto _ : state) {
        VolumeStore* store = nullptr;
        ULONG imageStatus;
        if (!NT_SUCCESS(OpenStore(MEMV_MOUNT_MEMORY, 0, bytes, nullptr, &store, &imageStatus))) {
            state.SkipWithError("store not created");
            break;
        }
        state.PauseTiming();
        DestroyStore(&store, FALSE);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

void BM_MemsetBaseline(benchmark::State& state) {
    uint64_t bytes = (uint64_t)state.range(0) * GiB;
    for (auto _ : state) {
        state.PauseTiming();
        auto memory = std::make_unique<FreshMemory>(bytes + 4096);
        state.ResumeTiming();
        std::memset(memory->Address, 0, bytes + 4096);
        benchmark::ClobberMemory();
        state.PauseTiming();
        memory.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

// Transfers: sequential 1 MiB requests over a 256 MiB store, and 4 KiB requests at random offsets.
constexpr uint64_t kTransferStore = 256 * MiB;

struct TransferStore {
    TransferStore() {
        Env();
        ULONG imageStatus;
        OpenStore(MEMV_MOUNT_MEMORY, 0, kTransferStore, nullptr, &store, &imageStatus);
        plain.resize(kTransferStore, 1);
        buffer.resize(MiB, 2);
        std::mt19937_64 random(7);
        for (auto& offset : offsets) offset = (random() % (kTransferStore / 4096)) * 4096;
    }
    VolumeStore* store = nullptr;
    std::vector<unsigned char> plain, buffer;
    uint64_t offsets[4096];
};

TransferStore& Transfer() {
    static TransferStore transfer;
    return transfer;
}

// range(0): request bytes; range(1): 0 sequential, 1 random; range(2): 0 read, 1 write.
void BM_StoreTransfer(benchmark::State& state) {
    TransferStore& t = Transfer();
    ULONG size = (ULONG)state.range(0);
    bool random = state.range(1), write = state.range(2);
    uint64_t i = 0;
    for (auto _ : state) {
        uint64_t offset = random ? t.offsets[i % 4096] : (i * size) % kTransferStore;
        IO_STATUS_BLOCK iosb;
        if (write) WriteStore(t.store, 0, t.buffer.data(), offset, size, &iosb);
        else ReadStore(t.store, t.buffer.data(), offset, size, &iosb);
        benchmark::DoNotOptimize(iosb.Information);
        i++;
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * size));
}

void BM_MemcpyBaseline(benchmark::State& state) {
    TransferStore& t = Transfer();
    ULONG size = (ULONG)state.range(0);
    bool random = state.range(1), write = state.range(2);
    uint64_t i = 0;
    for (auto _ : state) {
        uint64_t offset = random ? t.offsets[i % 4096] : (i * size) % kTransferStore;
        if (write) std::memcpy(t.plain.data() + offset, t.buffer.data(), size);
        else std::memcpy(t.buffer.data(), t.plain.data() + offset, size);
        benchmark::ClobberMemory();
        i++;
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * size));
}

void TransferArguments(benchmark::internal::Benchmark* b) {
    for (int write : {0, 1}) {
        b->Args({(int64_t)MiB, 0, write});
        b->Args({4096, 1, write});
    }
}

BENCHMARK(BM_CreateStore)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MemsetBaseline)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StoreTransfer)->Apply(TransferArguments);
BENCHMARK(BM_MemcpyBaseline)->Apply(TransferArguments);

// Prints store/baseline ratios from the run's results.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            std::string name = run.benchmark_name();
            times_[name] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ratio = [&](const std::string& store, const std::string& baseline) {
            if (!times_.count(store) || !times_.count(baseline)) return;
            std::printf("ratio %-40s %.2f of %s\n", store.c_str(), times_[baseline] / times_[store], baseline.c_str());
        };
        for (const char* size : {"1", "4"}) {
            ratio(std::string("BM_CreateStore/") + size + "/iterations:3", std::string("BM_MemsetBaseline/") + size + "/iterations:3");
        }
        for (const char* args : {"1048576/0/0", "4096/1/0", "1048576/0/1", "4096/1/1"}) {
            ratio(std::string("BM_StoreTransfer/") + args, std::string("BM_MemcpyBaseline/") + args);
        }
    }

private:
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Give everything back, so the machine's shutdown finds nothing left.
    DestroyStore(&Transfer().store, FALSE);
    DeleteLookasidePools();
    Env().machine.reset();
    return 0;
}
