// memfuzz: fuzzes the volume engine on a simulated machine.
//
//   memfuzz [--seed N] [--iterations N] [--seconds N] [--threads N] [--epoch N] [--answer-seconds N]
//           [--skip CLASS]... [--verbose]
//
// Each thread runs as three programs, of the ordinary users alice and bob and of an administrator, and
// sends requests to the control device and the volume devices (see Fuzzer.h); every answer is checked.
// Every --epoch requests per thread the threads meet: every volume is checked against the model, then
// unmounted, and no pool block or RAM page may be left. The run ends after --iterations requests per
// thread or --seconds (10 when neither is given); then the machine shuts down with no report. A request
// unanswered after --answer-seconds (30) fails the run.
//
// The seed fixes each thread's requests. With one thread and --iterations a run is repeatable: the same
// seed sends the same requests (--verbose prints a digest of them; handle values differ, as the engine
// draws its handle cookie at each start), so a failure shows again at the same request. --seconds ends the
// same sequence wherever the time runs out. What the machine does on its own clock between requests
// (housekeeping destroying unmounted volumes) is not fixed, so a check of it at a checkpoint may pass in
// one run and fail in the next. With several threads each thread's choices are fixed, but how they
// interleave is not, nor the answers that depend on it: a failure found so may need several runs to show.
//
// Exit 0 when every check passed; 1 on a failure (the check, the failing request and the last requests of
// every thread are printed); 2 on bad usage.
#include "Fuzzer.h"

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace memfuzz;

const char Usage[] =
    "usage: memfuzz [--seed N] [--iterations N] [--seconds N] [--threads N] [--epoch N] [--answer-seconds N] "
    "[--skip malformed|buffers|access|replies|data|leaks]... [--verbose]\n";

bool ParseNumber(const char* text, uint64_t* value) {
    char* end = nullptr;
    if (!text || !*text || *text == '-') return false;
    *value = std::strtoull(text, &end, 10);
    return end && *end == 0;
}

bool ParseCommandLine(int argc, char** argv, FuzzOptions* options, std::vector<bool>* skipped) {
    skipped->assign(CHECK_CLASS_COUNT, false);
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        if (argument == "--verbose") {
            options->Verbose = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        uint64_t number = 0;
        if (argument == "--skip") {
            int check = CheckClassByName(value);
            if (check < 0) return false;
            (*skipped)[check] = true;
            continue;
        }
        if (!ParseNumber(value, &number)) return false;
        if (argument == "--seed") {
            options->Seed = number;
        } else if (argument == "--iterations") {
            options->Iterations = number;
        } else if (argument == "--seconds") {
            options->Seconds = number;
        } else if (argument == "--threads" && number >= 1 && number <= 64) {
            options->Threads = (int)number;
        } else if (argument == "--answer-seconds" && number >= 1) {
            options->AnswerSeconds = number;
        } else if (argument == "--epoch" && number >= 1) {
            options->EpochRequests = number;
        } else {
            return false;
        }
    }
    if (!options->Iterations && !options->Seconds) options->Seconds = 10;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    FuzzOptions options;
    std::vector<bool> skipped;
    if (!ParseCommandLine(argc, argv, &options, &skipped)) {
        std::fputs(Usage, stderr);
        return 2;
    }
    RunLog log(options.Seed, options.Threads, skipped);
    log.InstallCrashHandlers();
    std::printf("memfuzz: seed %llu, %d thread(s)\n", (unsigned long long)options.Seed, options.Threads);
    std::fflush(stdout);

    log.StartWatchdog(std::chrono::seconds(options.AnswerSeconds));
    FuzzMachine machine;
    if (!machine.Boot()) return 1;
    uint64_t reports = MachineReports();
    std::set<const void*> baseline;
    for (const PoolBlock& block : EnginePoolBlocks()) baseline.insert(block.Address);

    VolumeModel model;
    MutatedStores stores;
    FuzzShared shared{options, model, log, baseline, stores};
    auto started = std::chrono::steady_clock::now();
    auto deadline = started + std::chrono::seconds(options.Seconds);
    uint64_t requests = 0;
    {
        std::vector<std::unique_ptr<FuzzThread>> threads;
        for (int i = 0; i < options.Threads; i++) threads.push_back(std::make_unique<FuzzThread>(i, shared));
        std::atomic<bool> stop{false};
        std::barrier meet(options.Threads);
        uint64_t epochs = 0;
        auto body = [&](int index) {
            FuzzThread& thread = *threads[index];
            for (;;) {
                if (!thread.RunEpoch(deadline)) stop = true;
                thread.CloseVolumeHandles();
                meet.arrive_and_wait();
                bool last = stop;
                if (index == 0) {
                    thread.Checkpoint(last);
                    epochs++;
                    if (options.Verbose) std::printf("memfuzz: checkpoint %llu passed\n", (unsigned long long)epochs);
                }
                meet.arrive_and_wait();
                if (last) break;
            }
        };
        std::vector<std::thread> hosts;
        for (int i = 0; i < options.Threads; i++) hosts.emplace_back(body, i);
        for (std::thread& host : hosts) host.join();
        for (const auto& thread : threads) {
            requests += thread->Requests();
            if (options.Verbose)
                std::printf("memfuzz: thread sent %llu requests (%llu disk-mode volumes made), digest %016llx\n",
                            (unsigned long long)thread->Requests(), (unsigned long long)thread->DisksMade(),
                            (unsigned long long)thread->Digest());
        }
    }
    // The programs have ended: every handle they held is closed.
    FuzzMachine::Settle(5);
    std::string left = LeftBehind(EnginePoolBlocks(), baseline);
    if (!left.empty()) log.Fail(nullptr, CHECK_LEAKS, "pool blocks left after the run:" + left);
    log.StopWatchdog();
    machine.Shutdown();
    if (MachineReports() != reports)
        log.Fail(nullptr, CHECK_LEAKS,
                 "the machine reported " + std::to_string(MachineReports() - reports) + " problem(s) (printed above)");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("memfuzz: %llu requests in %.1f s, every check passed", (unsigned long long)requests, seconds);
    if (log.SkippedFailures())
        std::printf(" (%llu failures of skipped checks)", (unsigned long long)log.SkippedFailures());
    std::printf("\n");
    return 0;
}
