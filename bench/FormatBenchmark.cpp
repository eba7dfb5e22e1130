// The NTFS formatter against mkntfs on sparse image files of 1, 16 and 256 GiB, in the same run.
//
// Each iteration formats a fresh sparse file (created outside the timing). The formatter writes
// through plain pwrite calls, every byte it produces, zeros included; mkntfs runs as "mkntfs -f -q -F".
// The ratio lines at the end divide mkntfs's time by the formatter's (above 1.0: the formatter is
// faster). The files go to $NTFS_BENCH_DIR, or the system's temporary folder.
#include "NtfsFormatter.h"
#include "LibraryState.h"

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
        const char* folder = std::getenv("NTFS_BENCH_DIR");
        path = (std::filesystem::path(folder ? folder : std::filesystem::temp_directory_path().string()) /
                ("ntfs-bench-" + std::to_string(getpid()) + ".img"))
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

NTSTATUS WriteFile(SectorWriterContext* context, PVOID buffer, ULONG length, ULONGLONG offset, UCHAR readFlag) {
    int descriptor = (int)(intptr_t)context->Store;
    ssize_t moved = readFlag ? pread(descriptor, buffer, length, (off_t)(context->BaseOffset + offset))
                             : pwrite(descriptor, buffer, length, (off_t)(context->BaseOffset + offset));
    return moved == (ssize_t)length ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
}

void BM_FormatNtfs(benchmark::State& state) {
    Environment& env = Env();
    uint64_t bytes = (uint64_t)state.range(0) * GiB;
    for (auto _ : state) {
        state.PauseTiming();
        if (!MakeSparseFile(env.path, bytes)) {
            state.SkipWithError("cannot create the image file");
            break;
        }
        state.ResumeTiming();
        int descriptor = open(env.path.c_str(), O_RDWR);
        SectorWriterContext context{(PVOID)(intptr_t)descriptor, 0, bytes, &WriteFile};
        NTSTATUS status = FormatNtfs(512, 0, &context, bytes, "Bench");
        fsync(descriptor);
        close(descriptor);
        if (status != STATUS_SUCCESS) {
            state.SkipWithError("FormatNtfs failed");
            break;
        }
    }
}

void BM_Mkntfs(benchmark::State& state) {
    Environment& env = Env();
    uint64_t bytes = (uint64_t)state.range(0) * GiB;
    for (auto _ : state) {
        state.PauseTiming();
        if (!MakeSparseFile(env.path, bytes)) {
            state.SkipWithError("cannot create the image file");
            break;
        }
        state.ResumeTiming();
        char* arguments[] = {(char*)"mkntfs", (char*)"-f",    (char*)"-q",     (char*)"-F",
                             (char*)"-L",     (char*)"Bench", env.path.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t child = 0;
        int spawned = posix_spawnp(&child, "mkntfs", &actions, nullptr, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("mkntfs failed or is missing (Debian package ntfs-3g)");
            break;
        }
    }
}

BENCHMARK(BM_FormatNtfs)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Mkntfs)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The console output, and afterwards one ratio line per size.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            std::string name = run.benchmark_name();
            size_t slash = name.find('/');
            std::string size = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
            (name.rfind("BM_FormatNtfs", 0) == 0 ? m_Formatter : m_Mkntfs)[size] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [size, formatter] : m_Formatter) {
            auto other = m_Mkntfs.find(size);
            if (other == m_Mkntfs.end() || formatter <= 0) continue;
            std::printf("%4s GiB: FormatNtfs %8.2f ms, mkntfs %8.2f ms, mkntfs / FormatNtfs = %.2f\n", size.c_str(),
                        formatter, other->second, other->second / formatter);
        }
    }

private:
    std::map<std::string, double> m_Formatter;
    std::map<std::string, double> m_Mkntfs;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
