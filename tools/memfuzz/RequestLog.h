// What the fuzzer sent: a ring of each thread's last requests, printed when a check fails or the machine
// stops, and the failure report itself.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace memfuzz {

// Classes of checks; each can be left out with --skip NAME for debugging, none is by default.
enum CheckClass : int {
    CHECK_MALFORMED, // a request the protocol calls malformed fails, with the protocol's status
    CHECK_BUFFERS,   // Information within the output; bytes beyond it and the guard area untouched
    CHECK_ACCESS,    // who may do what
    CHECK_REPLIES,   // replies agree with each other and with what the fuzzer did
    CHECK_DATA,      // reads return what was written
    CHECK_LEAKS,     // no pool block, page or machine report left
    CHECK_CLASS_COUNT
};
const char* CheckClassName(int check);
int CheckClassByName(const std::string& name); // -1 when unknown

struct RequestRecord {
    uint64_t Sequence = 0;
    int Caller = -1;
    std::string What; // "control", "volume ioctl", "fsctl", "read", "write", "open", "close"
    std::string Name; // the code's name or the path
    uint32_t Code = 0;
    uint64_t Offset = 0;
    uint32_t InputLength = 0;
    uint32_t OutputLength = 0;
    std::vector<uint8_t> Input; // at most kInputBytesKept
    std::chrono::steady_clock::time_point Sent;
    bool Answered = false;
    uint32_t Status = 0;
    uint64_t Information = 0;
};

constexpr size_t kInputBytesKept = 128;
constexpr size_t kRingSize = 32;

class ThreadLog {
public:
    explicit ThreadLog(int thread) : m_Thread(thread) {}
    int Thread() const { return m_Thread; }
    // Starts a record; the returned one is filled in with the answer.
    RequestRecord& Begin(int caller, const std::string& what, const std::string& name, uint32_t code, const void* input,
                         uint32_t inputLength, uint32_t outputLength, uint64_t offset = 0);
    void End(uint32_t status, uint64_t information);
    const RequestRecord* Current() const;
    // How long the current request has waited for its answer (zero when answered).
    std::chrono::steady_clock::duration Waiting() const;
    void Print(FILE* out) const;
    // A digest of every request sent (who, what, code, lengths, offset; not handles or answers), to tell
    // that two runs sent the same requests.
    uint64_t Digest() const { return m_Digest; }

private:
    mutable std::mutex m_Lock;
    int m_Thread;
    uint64_t m_Count = 0;
    uint64_t m_Digest = 0xCBF29CE484222325ull;
    std::array<RequestRecord, kRingSize> m_Ring;
};

// The logs of every thread, the run's parameters and the classes of checks in force.
class RunLog {
public:
    RunLog(uint64_t seed, int threads, const std::vector<bool>& skipped);
    ThreadLog& AddThread(int thread);
    bool Enabled(int check) const { return !m_Skipped[check]; }
    // Prints the failure, the failing request and the rings of every thread, and ends the process with 1
    // (unless the class is skipped: then only counted).
    void Fail(const ThreadLog* log, int check, const std::string& message);
    uint64_t SkippedFailures() const { return m_SkippedFailures; }
    // Prints every ring; also called when the machine stops (abort) or a signal ends the process.
    void PrintAll(FILE* out) const;
    // Sends a stop of the machine (which aborts) and fatal signals through PrintAll first.
    void InstallCrashHandlers();
    // Fails the run when a request waits longer than the limit for its answer (checked every second
    // until the run stops it).
    void StartWatchdog(std::chrono::seconds limit);
    void StopWatchdog();

private:
    uint64_t m_Seed;
    int m_Threads;
    std::vector<bool> m_Skipped;
    std::mutex m_Lock;
    std::vector<std::unique_ptr<ThreadLog>> m_Logs;
    uint64_t m_SkippedFailures = 0;
    uint64_t m_SkippedByClass[CHECK_CLASS_COUNT] = {};
    std::atomic<bool> m_Watching{false};
    std::thread m_Watchdog;
};

std::string Hex(const std::vector<uint8_t>& bytes, size_t total);

} // namespace memfuzz
