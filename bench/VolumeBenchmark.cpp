// Reads and writes of a 1 GiB RAM volume through IRP_MJ_READ and IRP_MJ_WRITE from user-mode threads,
// printed beside memcpy of the same sizes over plain memory and beside pread/pwrite of a file on /dev/shm,
// all measured in the same run.
//
// Cases: sequential 64 KiB and 1 MiB transfers over the whole volume, and 4 KiB transfers at random aligned
// offsets from 1 and 4 threads. The limit a path that copies can reach is a memcpy of the transfer plus the
// machine's own cost of a request (a read or write the driver completes at once, without copying, through
// the same device and I/O manager): each case prints the volume's rate over that limit's. Each figure is the best of a few rounds, in MB/s (10^6 bytes per second)
// summed over the threads; the paths take turns round by round. On a loaded machine the threads of a case
// wait for processors, so the volume and store paths are also given per CPU second of their threads, times
// the threads (the rate with a processor for each): that of 4 threads falls below 4 times that of one only
// by what they share.
#include "BenchMachine.h"
#include "EngineState.h"
#include "KeyedTable.h"
#include "LookasidePool.h"
#include "OwnedUnicodeString.h"
#include "StoreIo.h"
#include "StoreOpen.h"
#include "VolumeDevice.h"
#include "VolumeEntry.h"
#include "VolumeLifecycle.h"

#include <sim/User.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
constexpr uint64_t kVolumeBytes = GiB;
uint64_t kRandomOpsPerThread = 100000; // VOLUME_BENCH_OPS changes it
int kRounds = 5;                       // VOLUME_BENCH_ROUNDS changes it

NTSTATUS Dispatch(PDEVICE_OBJECT Device, PIRP Irp) {
    NTSTATUS status = DispatchVolumeRequest(Device, Irp);
    if (status == STATUS_PENDING) return status;
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// The three ways of moving one transfer: the volume device, plain memory, the /dev/shm file.
// Store: ReadStore/WriteStore called directly, the volume's copy without the I/O manager around it.
// Null: the volume device with a driver that completes each read and write at once without copying.
enum class Path { Volume, Memcpy, Shm, Store, Null };
const char* PathName(Path path) {
    return path == Path::Volume   ? "volume"
           : path == Path::Memcpy ? "memcpy"
           : path == Path::Shm    ? "pread/pwrite"
           : path == Path::Store  ? "store"
                                  : "null request";
}

// The driver's read and write for the null path: the whole length done, nothing moved.
NTSTATUS CompleteWithoutCopy(PDEVICE_OBJECT, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information =
        stack->MajorFunction == IRP_MJ_READ ? stack->Parameters.Read.Length : stack->Parameters.Write.Length;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// The volume driver's read and write entries while the null path runs (the paths take turns, never at once).
struct NullDriver {
    NullDriver() {
        DriverObject->MajorFunction[IRP_MJ_READ] = CompleteWithoutCopy;
        DriverObject->MajorFunction[IRP_MJ_WRITE] = CompleteWithoutCopy;
    }
    ~NullDriver() {
        DriverObject->MajorFunction[IRP_MJ_READ] = HandleVolumeReadIrp;
        DriverObject->MajorFunction[IRP_MJ_WRITE] = HandleVolumeWriteIrp;
    }
};

// What a case runs against. Each thread of a case opens the volume and the /dev/shm file for itself, as
// separate jobs of a load generator do, so neither path shares one open between its threads.
struct Target {
    std::u16string VolumeName; // the volume device
    VolumeStore* Store = nullptr;
    unsigned char* Memory = nullptr;   // kVolumeBytes of touched anonymous memory
    std::vector<std::string> ShmPaths; // a kVolumeBytes file on /dev/shm for each thread
};

// One thread's opens of the volume (from user mode) and of the /dev/shm file.
struct Opens {
    HANDLE Volume = nullptr;
    int Shm = -1;
};

HANDLE OpenVolume(const std::u16string& name) {
    UNICODE_STRING text{(USHORT)(name.size() * 2), (USHORT)(name.size() * 2), const_cast<PWCHAR>(name.c_str())};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    HANDLE handle = nullptr;
    NTSTATUS status = NtCreateFile(&handle, GENERIC_READ | GENERIC_WRITE, &oa, &iosb, nullptr, 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "volume not opened: 0x%08X\n", (unsigned)status);
        std::exit(1);
    }
    return handle;
}

// A thread's own file: writers of one tmpfs file would wait for each other on its lock, which the volume's
// threads do not.
Opens OpenFor(Path path, const Target& target, int thread) {
    Opens opens;
    if (path == Path::Volume || path == Path::Null) opens.Volume = OpenVolume(target.VolumeName);
    if (path == Path::Shm) {
        opens.Shm = open(target.ShmPaths[(size_t)thread].c_str(), O_RDWR);
        if (opens.Shm < 0) {
            std::perror("/dev/shm file");
            std::exit(1);
        }
    }
    return opens;
}

void CloseOpens(const Opens& opens) {
    if (opens.Volume) NtClose(opens.Volume);
    if (opens.Shm >= 0) close(opens.Shm);
}

struct Case {
    const char* Name;
    bool Write;
    uint64_t Size;
    bool Random;
    int Threads;
};

// One thread's share of a case; returns the bytes moved.
uint64_t RunShare(const Case& c, Path path, const Target& target, const Opens& opens, int thread,
                  unsigned char* buffer) {
    uint64_t ops = c.Random ? kRandomOpsPerThread : kVolumeBytes / c.Size / c.Threads;
    std::mt19937_64 random(0x9E3779B97F4A7C15ull + thread);
    const uint64_t slots = kVolumeBytes / c.Size;
    for (uint64_t i = 0; i < ops; i++) {
        uint64_t offset = c.Random ? (random() % slots) * c.Size : ((uint64_t)thread * ops + i) * c.Size;
        switch (path) {
        case Path::Null:
        case Path::Volume: {
            IO_STATUS_BLOCK iosb{};
            LARGE_INTEGER at;
            at.QuadPart = (LONGLONG)offset;
            NTSTATUS status =
                c.Write
                    ? NtWriteFile(opens.Volume, nullptr, nullptr, nullptr, &iosb, buffer, (ULONG)c.Size, &at, nullptr)
                    : NtReadFile(opens.Volume, nullptr, nullptr, nullptr, &iosb, buffer, (ULONG)c.Size, &at, nullptr);
            if (status != STATUS_SUCCESS || iosb.Information != c.Size) {
                std::fprintf(stderr, "volume transfer failed: 0x%08X\n", (unsigned)status);
                std::exit(1);
            }
            break;
        }
        case Path::Store: {
            IO_STATUS_BLOCK iosb{};
            NTSTATUS status = c.Write ? WriteStore(target.Store, 0, buffer, offset, (ULONG)c.Size, &iosb)
                                      : ReadStore(target.Store, buffer, offset, (ULONG)c.Size, &iosb);
            if (status != STATUS_SUCCESS) std::exit(1);
            break;
        }
        case Path::Memcpy:
            if (c.Write)
                std::memcpy(target.Memory + offset, buffer, c.Size);
            else
                std::memcpy(buffer, target.Memory + offset, c.Size);
            break;
        case Path::Shm: {
            ssize_t done = c.Write ? pwrite(opens.Shm, buffer, c.Size, (off_t)offset)
                                   : pread(opens.Shm, buffer, c.Size, (off_t)offset);
            if (done != (ssize_t)c.Size) {
                std::perror("shm transfer");
                std::exit(1);
            }
            break;
        }
        }
    }
    return ops * c.Size;
}

double ThreadCpuSeconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

// One round's MB/s: by the clock, and per CPU second of the threads times the threads.
struct Rates {
    double Wall = 0, Cpu = 0;
};

// One round of the case over the path. Volume and store transfers run on user-mode threads of the process.
Rates MeasureRound(const Case& c, Path path, const Target& target, sim::UserProcess& process) {
    {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::atomic<uint64_t> bytes{0};
        std::vector<std::chrono::steady_clock::time_point> ends(c.Threads);
        std::vector<double> cpu(c.Threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < c.Threads; t++) {
            threads.emplace_back([&, t] {
                auto body = [&] {
                    std::vector<unsigned char> buffer(c.Size + 4096);
                    unsigned char* aligned = (unsigned char*)(((uintptr_t)buffer.data() + 4095) & ~(uintptr_t)4095);
                    std::memset(aligned, 0x5A + t, c.Size);
                    Opens opens = OpenFor(path, target, t);
                    ready++;
                    while (!go) std::this_thread::yield();
                    double cpuStart = ThreadCpuSeconds();
                    bytes += RunShare(c, path, target, opens, t, aligned);
                    ends[t] = std::chrono::steady_clock::now();
                    cpu[t] = ThreadCpuSeconds() - cpuStart;
                    CloseOpens(opens);
                };
                if (path == Path::Volume || path == Path::Store || path == Path::Null)
                    process.Run(body);
                else
                    body();
            });
        }
        while (ready < c.Threads) std::this_thread::yield();
        auto start = std::chrono::steady_clock::now();
        go = true;
        for (auto& thread : threads) thread.join();
        auto end = *std::max_element(ends.begin(), ends.end());
        double seconds = std::chrono::duration<double>(end - start).count();
        double cpuSeconds = 0;
        for (double share : cpu) cpuSeconds += share;
        return {bytes / seconds / 1e6, bytes / cpuSeconds * c.Threads / 1e6};
    }
}

// The best round of each path. The paths take turns round by round, so that a slower or faster stretch of
// the machine falls on all of them alike and the ratios stay fair.
std::vector<Rates> Measure(const Case& c, const std::vector<Path>& paths, const Target& target,
                           sim::UserProcess& process) {
    std::vector<Rates> best(paths.size());
    for (int round = 0; round < kRounds; round++) {
        for (size_t i = 0; i < paths.size(); i++) {
            std::unique_ptr<NullDriver> null;
            if (paths[i] == Path::Null) null = std::make_unique<NullDriver>();
            Rates rates = MeasureRound(c, paths[i], target, process);
            best[i].Wall = std::max(best[i].Wall, rates.Wall);
            best[i].Cpu = std::max(best[i].Cpu, rates.Cpu);
        }
    }
    return best;
}

} // namespace

// Arguments (for profiling): a part of a case name selects the cases; "volume" measures only that path.
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const bool volumeOnly = argc > 2 && std::string(argv[2]) == "volume";
    if (const char* ops = std::getenv("VOLUME_BENCH_OPS")) kRandomOpsPerThread = std::strtoull(ops, nullptr, 10);
    if (const char* rounds = std::getenv("VOLUME_BENCH_ROUNDS")) kRounds = std::atoi(rounds);
    BenchMachine bench(4 * GiB);
    if (!bench.LoadEngine(VOLUME_BENCH_DRIVER)) return 1;
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL})
        DriverObject->MajorFunction[major] = Dispatch;
    DriverObject->MajorFunction[IRP_MJ_READ] = HandleVolumeReadIrp;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = HandleVolumeWriteIrp;

    VolumeObject* volume = bench.CreateRamVolume(kVolumeBytes, MEMV_MOUNT_ALL_USERS);
    if (!volume) return 1;
    VolumeStore* store = volume->Store;
    SetVolumeFlags(volume, VOLUME_FLAG_LINKED);

    Target target;
    target.Store = store;
    target.Memory =
        (unsigned char*)mmap(nullptr, kVolumeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::memset(target.Memory, 1, kVolumeBytes);
    constexpr int kMostThreads = 4;
    for (int t = 0; t < kMostThreads; t++) {
        target.ShmPaths.push_back("/dev/shm/volume_bench." + std::to_string(getpid()) + "." + std::to_string(t));
        int shm = open(target.ShmPaths.back().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (shm < 0 || ftruncate(shm, (off_t)kVolumeBytes) != 0) {
            std::perror("/dev/shm file");
            return 1;
        }
        close(shm);
    }

    sim::UserProcess process("bench.exe");
    target.VolumeName.assign(volume->DeviceName->String.Buffer, volume->DeviceName->String.Length / sizeof(WCHAR));
    // One open for the whole run keeps the volume's file system mounted between cases.
    HANDLE held = nullptr;
    process.Run([&] { held = OpenVolume(target.VolumeName); });

    // The first pass writes every page of all three, so no case pays for first touches.
    const Case warm{"warm-up", true, MiB, false, 1};
    for (Path path : {Path::Volume, Path::Memcpy}) {
        if (!volumeOnly || path == Path::Volume) MeasureRound(warm, path, target, process);
    }
    if (!volumeOnly) {
        std::vector<unsigned char> buffer(MiB, 1);
        for (int t = 0; t < kMostThreads; t++) {
            Opens opens = OpenFor(Path::Shm, target, t);
            for (uint64_t at = 0; at < kVolumeBytes; at += MiB) {
                if (pwrite(opens.Shm, buffer.data(), MiB, (off_t)at) != (ssize_t)MiB) std::exit(1);
            }
            CloseOpens(opens);
        }
    }

    const Case cases[] = {
        {"seq read 64 KiB", false, 64 * 1024, false, 1}, {"seq read 1 MiB", false, MiB, false, 1},
        {"seq write 64 KiB", true, 64 * 1024, false, 1}, {"seq write 1 MiB", true, MiB, false, 1},
        {"rand read 4 KiB x1", false, 4096, true, 1},    {"rand read 4 KiB x4", false, 4096, true, 4},
        {"rand write 4 KiB x1", true, 4096, true, 1},    {"rand write 4 KiB x4", true, 4096, true, 4},
    };
    // The limit: a request's time is at least the memcpy's plus the null request's, so its rate is
    // 1 / (1 / memcpy + 1 / null); /limit is the volume's rate over it, by the clock and by CPU time.
    std::printf("%-22s %12s %12s %12s %10s %10s %12s %12s %12s %12s %10s %10s\n", "case (MB/s)", PathName(Path::Volume),
                PathName(Path::Memcpy), PathName(Path::Shm), "/memcpy", "/pread", PathName(Path::Store),
                PathName(Path::Null), "volume/cpu", "null/cpu", "/limit", "/limit cpu");
    auto limit = [](double copy, double request) { return 1 / (1 / copy + 1 / request); };
    for (const Case& c : cases) {
        if (std::string(c.Name).find(only) == std::string::npos) continue;
        std::vector<Path> paths = {Path::Volume, Path::Store};
        if (!volumeOnly) paths.insert(paths.end(), {Path::Memcpy, Path::Shm, Path::Null});
        std::vector<Rates> rates = Measure(c, paths, target, process);
        double volumeRate = rates[0].Wall, storeRate = rates[1].Wall;
        if (volumeOnly) {
            std::printf("%-22s %12.0f %12s %12s %10s %10s %12.0f %12s %12.0f\n", c.Name, volumeRate, "", "", "", "",
                        storeRate, "", rates[0].Cpu);
            continue;
        }
        const Rates& copy = rates[2];
        const Rates& null = rates[4];
        std::printf("%-22s %12.0f %12.0f %12.0f %10.2f %10.2f %12.0f %12.0f %12.0f %12.0f %10.2f %10.2f\n", c.Name,
                    volumeRate, copy.Wall, rates[3].Wall, volumeRate / copy.Wall, volumeRate / rates[3].Wall, storeRate,
                    null.Wall, rates[0].Cpu, null.Cpu, volumeRate / limit(copy.Wall, null.Wall),
                    rates[0].Cpu / limit(copy.Cpu, null.Cpu));
    }

    process.Run([&] { NtClose(held); });
    for (const std::string& path : target.ShmPaths) unlink(path.c_str());
    munmap(target.Memory, kVolumeBytes);
    ClearVolumeFlags(volume, VOLUME_FLAG_ONLINE);
    RequestVolumeRemoval(volume, FALSE, FALSE);
    ReleasedVolumes released{nullptr};
    KeWaitForSingleObject(&GlobalMutex, Executive, KernelMode, FALSE, nullptr);
    TableEnumerate(VolumeTable, ReleaseIdleVolumeCallback, &released);
    KeReleaseMutex(&GlobalMutex, FALSE);
    DestroyReleasedVolumes(&released);
    DestroyTable(&VolumeTable);
    return 0;
}
