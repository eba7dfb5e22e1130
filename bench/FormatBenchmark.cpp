// The engine's formatters against the system's own format programs, on sparse image files, in the same run:
// NTFS against mkntfs (1, 16 and 256 GiB), FAT32 against mkfs.fat (1 and 16 GiB), exFAT against mkfs.exfat
// (1, 16 and 256 GiB).
//
// Each iteration formats a fresh sparse file (created outside the timing). A formatter writes through plain
// pwrite calls, every byte it produces, zeros included, and the file is synced as the programs sync theirs.
// The ratio lines at the end divide the program's time by the formatter's (above 1.0: the formatter is
// faster). The files go to $FORMAT_BENCH_DIR, or the system's temporary folder.
#include "ExFatFormatter.h"
#include "FatFormatter.h"
#include "LibraryState.h"
#include "NtfsFormatter.h"

#include <sim/Machine.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr uint64_t GiB = 1ull << 30;

struct Environment {
    Environment() {
        sim::MachineOptions options;
        options.ManualClock = false;
        machine = std::make_unique<sim::Machine>(options);
        PoolAllocateRoutine = AllocatePoolBlock;
        PoolFreeRoutine = FreePoolBlock;
        const char* folder = std::getenv("FORMAT_BENCH_DIR");
        path = (std::filesystem::path(folder ? folder : std::filesystem::temp_directory_path().string()) /
                ("format-bench-" + std::to_string(getpid()) + ".img"))
                   .string();
    }
    ~Environment() { unlink(path.c_str()); }
    std::unique_ptr<sim::Machine> machine;
    std::string path;
};

Environment& Env() {
    static Environment environment;
    return environment;
}

// A fresh sparse file of the given size.
bool MakeSparseFile(const std::string& path, uint64_t bytes) {
    int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (descriptor < 0) return false;
    bool made = ftruncate(descriptor, (off_t)bytes) == 0;
    close(descriptor);
    return made;
}

// A fresh sparse image for one iteration, made outside the timing; false (and the run marked) when it fails.
bool FreshImage(benchmark::State& state, const Environment& env, uint64_t bytes) {
    state.PauseTiming();
    bool made = MakeSparseFile(env.path, bytes);
    if (!made) state.SkipWithError("cannot create the image file");
    state.ResumeTiming();
    return made;
}

NTSTATUS WriteFile(SectorWriterContext* context, PVOID buffer, ULONG length, ULONGLONG offset, UCHAR readFlag) {
    int descriptor = (int)(intptr_t)context->Store;
    ssize_t moved = readFlag ? pread(descriptor, buffer, length, (off_t)(context->BaseOffset + offset))
                             : pwrite(descriptor, buffer, length, (off_t)(context->BaseOffset + offset));
    return moved == (ssize_t)length ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
}

// One file system: the engine's formatter and the program it is measured against, with its arguments before
// the file's path.
struct FileSystem {
    const char* Name;
    NTSTATUS (*Format)(SectorWriterContext* context, ULONGLONG bytes);
    std::vector<const char*> Program;
};

const FileSystem kFileSystems[] = {
    {"NTFS",
     [](SectorWriterContext* c, ULONGLONG bytes) { return FormatNtfs(512, 0, c, bytes, "Bench"); },
     {"mkntfs", "-f", "-q", "-F", "-L", "Bench"}},
    {"FAT32",
     [](SectorWriterContext* c, ULONGLONG bytes) { return FormatFat32(512, 0, c, bytes, "BENCH"); },
     {"mkfs.fat", "-F", "32", "-n", "BENCH"}},
    {"exFAT",
     [](SectorWriterContext* c, ULONGLONG bytes) { return FormatExFat(512, 0, c->WriterRoutine, c, bytes, "Bench"); },
     {"mkfs.exfat", "-n", "Bench"}},
};

void BM_Formatter(benchmark::State& state) {
    Environment& env = Env();
    const FileSystem& fs = kFileSystems[state.range(0)];
    uint64_t bytes = (uint64_t)state.range(1) * GiB;
    for (auto _ : state) {
        if (!FreshImage(state, env, bytes)) break;
        int descriptor = open(env.path.c_str(), O_RDWR);
        SectorWriterContext context{(PVOID)(intptr_t)descriptor, 0, bytes, &WriteFile};
        NTSTATUS status = fs.Format(&context, bytes);
        fsync(descriptor);
        close(descriptor);
        if (status != STATUS_SUCCESS) {
            state.SkipWithError("the formatter failed");
            break;
        }
    }
}

void BM_Program(benchmark::State& state) {
    Environment& env = Env();
    const FileSystem& fs = kFileSystems[state.range(0)];
    uint64_t bytes = (uint64_t)state.range(1) * GiB;
    std::vector<char*> arguments;
    for (const char* argument : fs.Program) arguments.push_back(const_cast<char*>(argument));
    arguments.push_back(env.path.data());
    arguments.push_back(nullptr);
    for (auto _ : state) {
        if (!FreshImage(state, env, bytes)) break;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t child = 0;
        int spawned = posix_spawnp(&child, arguments[0], &actions, nullptr, arguments.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the program failed or is missing (Debian packages ntfs-3g, dosfstools, exfatprogs)");
            break;
        }
    }
}

// Arguments: the file system's index in kFileSystems, the size in GiB.
void Sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {1, 16, 256}) b->Args({0, size});
    for (int64_t size : {1, 16}) b->Args({1, size});
    for (int64_t size : {1, 16, 256}) b->Args({2, size});
}

BENCHMARK(BM_Formatter)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Program)->Apply(Sizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The console output, and afterwards one ratio line per file system and size.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            std::string name = run.benchmark_name();
            // "BM_Formatter/<index>/<size>/..."
            size_t first = name.find('/');
            size_t second = name.find('/', first + 1);
            int index = std::stoi(name.substr(first + 1, second - first - 1));
            int size = std::stoi(name.substr(second + 1));
            (name.rfind("BM_Formatter", 0) == 0 ? m_Formatter : m_Program)[{index, size}] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [key, formatter] : m_Formatter) {
            auto other = m_Program.find(key);
            if (other == m_Program.end() || formatter <= 0) continue;
            const FileSystem& fs = kFileSystems[key.first];
            std::printf("%-5s %4d GiB: formatter %8.2f ms, %-10s %8.2f ms, %s / formatter = %.2f\n", fs.Name,
                        key.second, formatter, fs.Program[0], other->second, fs.Program[0], other->second / formatter);
        }
    }

private:
    std::map<std::pair<int, int>, double> m_Formatter;
    std::map<std::pair<int, int>, double> m_Program;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
