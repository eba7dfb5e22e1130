// RAM store throughput against plain memory and file operations on the same sizes, measured in the same run.
//
// Each store benchmark has a baseline next to it (memset for creation and zeroing, memcpy for transfers, a
// plain copy of a file of the same size for image saves and loads); the ratio line printed at the end
// divides baseline time by store time (1.0: as fast as the baseline). The changed-blocks save is given as a
// share of the full save of the same store.
#include "ChunkTransfer.h"
#include "DirtyBitmap.h"
#include "DirtyFlush.h"
#include "EngineProtocol.h"
#include "HostBuffer.h"
#include "ImageFile.h"
#include "ImageFileIo.h"
#include "LibraryState.h"
#include "LookasidePool.h"
#include "StoreIo.h"
#include "StoreOpen.h"

#include <sim/Process.h>

#include <sim/Machine.h>
#include <sim/Memory.h>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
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
        std::mt19937_64 random(7);
        for (auto& offset : offsets) offset = (random() % (kTransferStore / 4096)) * 4096;
    }
    VolumeStore* store = nullptr;
    // Touched and on page boundaries, as the store's frames and a driver's buffer are.
    HostBuffer plain{kTransferStore, true}, buffer{MiB, true};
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
        if (write)
            WriteStore(t.store, 0, t.buffer.Data(), offset, size, &iosb);
        else
            ReadStore(t.store, t.buffer.Data(), offset, size, &iosb);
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
        if (write)
            std::memcpy(t.plain.Data() + offset, t.buffer.Data(), size);
        else
            std::memcpy(t.buffer.Data(), t.plain.Data() + offset, size);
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

// ---- Image saves and loads ----

// A RAM store of `gib` GiB whose every chunk holds data (so a full save writes it all), and its image file
// on drive C:, saved once.
struct ImageStore {
    explicit ImageStore(uint64_t gib) : Bytes(gib * GiB) {
        Env();
        std::string name = "\\??\\C:\\bench\\store" + std::to_string(gib) + ".img";
        Path.assign(name.begin(), name.end());
        HostPath =
            std::filesystem::path(sim::HostDriveFolder('C')) / "bench" / ("store" + std::to_string(gib) + ".img");
        std::filesystem::create_directories(HostPath.parent_path());
        ULONG imageStatus;
        OpenStore(MEMV_MOUNT_MEMORY, 0, Bytes, nullptr, &store, &imageStatus);
        std::vector<unsigned char> pattern(MiB);
        for (size_t i = 0; i < pattern.size(); i++) pattern[i] = (unsigned char)(i * 131 + 7);
        for (uint64_t at = 0; store && at < Bytes; at += MiB) {
            pattern[0] = (unsigned char)(at >> 20);
            IO_STATUS_BLOCK iosb;
            WriteStore(store, 0, pattern.data(), at, (ULONG)MiB, &iosb);
        }
        VolumeStore* file = nullptr;
        UNICODE_STRING path = Name();
        CreateImageFile(&path, IMAGE_KIND_VOLUME, Bytes, TRUE, &file);
        DestroyStore(&file, FALSE);
        Save();
        // Saved: from here on only later writes are changes.
        if (store) ClearDirtyBitmap(store->DirtyBitmap);
    }
    UNICODE_STRING Name() { return UNICODE_STRING{(USHORT)(Path.size() * 2), (USHORT)(Path.size() * 2), Path.data()}; }
    // The image file opened as a save opens it, positioned at its data.
    HANDLE OpenImage() {
        UNICODE_STRING path = Name();
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &path, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb;
        HANDLE file = nullptr;
        ZwCreateFile(&file, FILE_GENERIC_READ | FILE_GENERIC_WRITE, &attributes, &iosb, nullptr, 0, FILE_SHARE_READ,
                     FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING | FILE_WRITE_THROUGH,
                     nullptr, 0);
        if (file) SetFilePosition(file, 4096);
        return file;
    }
    // A full save: every chunk written at the data's position, then the trailer block.
    bool Save() {
        HANDLE file = OpenImage();
        if (!file) return false;
        NTSTATUS status = TransferStoreChunks(store, 0, 0, 0, WriteChunkToImageCallback, file);
        ImageHeader header{};
        FillImageHeader(&header, Bytes);
        if (NT_SUCCESS(status)) status = WriteImageHeaderBlock(HEADER_BLOCK_TRAILING, file, &header);
        ZwClose(file);
        return NT_SUCCESS(status);
    }
    uint64_t Bytes;
    std::u16string Path;
    std::filesystem::path HostPath;
    VolumeStore* store = nullptr;
};

std::map<uint64_t, std::unique_ptr<ImageStore>>& Images() {
    static std::map<uint64_t, std::unique_ptr<ImageStore>> images;
    return images;
}

ImageStore& Image(uint64_t gib) {
    auto& image = Images()[gib];
    if (!image) image = std::make_unique<ImageStore>(gib);
    return *image;
}

void DropImages() {
    for (auto& [gib, image] : Images()) DestroyStore(&image->store, FALSE);
}

void BM_FullSave(benchmark::State& state) {
    ImageStore& image = Image((uint64_t)state.range(0));
    for (auto _ : state) {
        if (!image.store || !image.Save()) {
            state.SkipWithError("save failed");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * image.Bytes));
}

void BM_ImageLoad(benchmark::State& state) {
    ImageStore& image = Image((uint64_t)state.range(0));
    UNICODE_STRING path = image.Name();
    for (auto _ : state) {
        VolumeStore* loaded = nullptr;
        ULONG imageStatus;
        if (!NT_SUCCESS(OpenStore(MEMV_MOUNT_MEMORY, 0, 0, &path, &loaded, &imageStatus))) {
            state.SkipWithError("load failed");
            break;
        }
        state.PauseTiming();
        DestroyStore(&loaded, FALSE);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * image.Bytes));
}

// The baseline: the image's data copied into a new file (as cp makes one) through a 32 MiB buffer.
void BM_FileCopyBaseline(benchmark::State& state) {
    ImageStore& image = Image((uint64_t)state.range(0));
    std::filesystem::path copy = image.HostPath;
    copy.replace_extension(".copy");
    // On a page boundary: the host copies into a buffer off a cache line at about half its rate.
    constexpr size_t kBuffer = 32 * MiB;
    HostBuffer buffer(kBuffer, true);
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(copy);
        state.ResumeTiming();
        int from = open(image.HostPath.c_str(), O_RDONLY);
        int to = open(copy.c_str(), O_WRONLY | O_CREAT, 0666);
        for (uint64_t at = 0; at < image.Bytes; at += kBuffer) {
            ssize_t got = pread(from, buffer.Data(), kBuffer, (off_t)(4096 + at));
            if (got <= 0 || pwrite(to, buffer.Data(), (size_t)got, (off_t)at) != got) {
                state.SkipWithError("copy failed");
                break;
            }
        }
        close(from);
        close(to);
    }
    std::filesystem::remove(copy);
    state.SetBytesProcessed((int64_t)(state.iterations() * image.Bytes));
}

// 1 MiB of scattered writes (256 of 4 KiB), then a changed-blocks save into the image.
void BM_ChangedBlocksSave(benchmark::State& state) {
    ImageStore& image = Image((uint64_t)state.range(0));
    std::mt19937_64 random(11);
    std::vector<unsigned char> data(4096, 0x5C);
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 256; i++) {
            IO_STATUS_BLOCK iosb;
            WriteStore(image.store, 0, data.data(), (random() % (image.Bytes / 4096)) * 4096, 4096, &iosb);
        }
        HANDLE file = image.OpenImage();
        state.ResumeTiming();
        NTSTATUS status = FlushDirtyBlocks(image.store, file);
        state.PauseTiming();
        ZwClose(file);
        state.ResumeTiming();
        if (!NT_SUCCESS(status)) {
            state.SkipWithError("flush failed");
            break;
        }
    }
}

BENCHMARK(BM_CreateStore)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MemsetBaseline)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StoreTransfer)->Apply(TransferArguments);
BENCHMARK(BM_MemcpyBaseline)->Apply(TransferArguments);
BENCHMARK(BM_FullSave)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ImageLoad)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FileCopyBaseline)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChangedBlocksSave)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(10);

// Prints store/baseline ratios from the run's results.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            std::string name = run.benchmark_name();
            times_[name] = run.GetAdjustedRealTime();
            cpu_[name] = run.GetAdjustedCPUTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ratio = [&](const std::string& store, const std::string& baseline) {
            if (!times_.count(store) || !times_.count(baseline)) return;
            std::printf("ratio %-40s %.2f of %s (CPU time: %.2f)\n", store.c_str(), times_[baseline] / times_[store],
                        baseline.c_str(), cpu_[baseline] / cpu_[store]);
        };
        for (const char* size : {"1", "4"}) {
            ratio(std::string("BM_CreateStore/") + size + "/iterations:3",
                  std::string("BM_MemsetBaseline/") + size + "/iterations:3");
        }
        for (const char* args : {"1048576/0/0", "4096/1/0", "1048576/0/1", "4096/1/1"}) {
            ratio(std::string("BM_StoreTransfer/") + args, std::string("BM_MemcpyBaseline/") + args);
        }
        for (const char* size : {"1", "4"}) {
            ratio(std::string("BM_FullSave/") + size + "/iterations:3",
                  std::string("BM_FileCopyBaseline/") + size + "/iterations:3");
        }
        ratio("BM_ImageLoad/1/iterations:3", "BM_FileCopyBaseline/1/iterations:3");
        const std::string changed = "BM_ChangedBlocksSave/4/iterations:10", full = "BM_FullSave/4/iterations:3";
        if (times_.count(changed) && times_.count(full)) {
            std::printf("share %-40s %.2f%% of %s (CPU time: %.2f%%)\n", changed.c_str(),
                        100.0 * times_[changed] / times_[full], full.c_str(), 100.0 * cpu_[changed] / cpu_[full]);
        }
    }

private:
    std::map<std::string, double> times_, cpu_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Give everything back, so the machine's shutdown finds nothing left.
    DestroyStore(&Transfer().store, FALSE);
    DropImages();
    DeleteLookasidePools();
    Env().machine.reset();
    return 0;
}
