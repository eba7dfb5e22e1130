/*
 * Keeps each fuzzing thread's last requests in a fixed ring and turns a failed check, a stalled
 * request or a fatal signal into a report of those rings before the process ends. A thread calls
 * ThreadLog::Begin before sending a request and End with its answer, and Begin also folds the
 * request's shape into a running digest. RunLog owns every ThreadLog and decides from the skipped
 * classes whether a failure ends the run or is only counted. It also runs a watchdog thread that
 * polls each log's Waiting, and the crash handler finds the run only through a global pointer set
 * by InstallCrashHandlers.
 */
#include "RequestLog.h"

#include "FuzzMachine.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace memfuzz {

namespace {

// Indexed by CheckClass, so the order must match the enum's; CheckClassByName maps names back
// through the same order.
const char* const kCheckNames[CHECK_CLASS_COUNT] = {"malformed", "buffers", "access", "replies", "data", "leaks"};

// The run whose rings a crash prints: a signal handler has no other way to find them.
RunLog* g_CrashLog = nullptr;

// Reads and writes show the offset and InputLength as the transfer length, other kinds show both
// buffer lengths; a code of 0 is left out.
void PrintRecord(FILE* out, const RequestRecord& record) {
    std::fprintf(out, "  #%llu %s as %s: %s", (unsigned long long)record.Sequence, record.What.c_str(),
                 CallerName(record.Caller), record.Name.c_str());
    if (record.Code) std::fprintf(out, " code 0x%08X", record.Code);
    if (record.What == "read" || record.What == "write") {
        std::fprintf(out, " offset %llu length %u", (unsigned long long)record.Offset, record.InputLength);
    } else {
        std::fprintf(out, " input %u output %u", record.InputLength, record.OutputLength);
    }
    if (record.Answered) {
        std::fprintf(out, " -> 0x%08X information %llu\n", record.Status, (unsigned long long)record.Information);
    } else {
        std::fprintf(out, " -> (no answer yet)\n");
    }
    if (!record.Input.empty()) std::fprintf(out, "     input: %s\n", Hex(record.Input, record.InputLength).c_str());
}

// After printing, the default action is restored and the signal raised again, so the process still
// ends by that signal rather than returning into the fault.
void OnCrash(int signal) {
    if (g_CrashLog) {
        std::fprintf(stderr, "memfuzz: the process ends on signal %d; the last requests:\n", signal);
        g_CrashLog->PrintAll(stderr);
        std::fflush(stderr);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

// A class outside the table gives "?" instead of indexing past it.
const char* CheckClassName(int check) { return check >= 0 && check < CHECK_CLASS_COUNT ? kCheckNames[check] : "?"; }

int CheckClassByName(const std::string& name) {
    for (int i = 0; i < CHECK_CLASS_COUNT; i++) {
        if (name == kCheckNames[i]) return i;
    }
    return -1;
}

// Two digits per kept byte, with a space before every fourth byte after the first; when the
// request was longer than what was kept, the full length follows. Bytes {1,2,3,4,5} with total 200
// give "01020304 05 ... (200 bytes)".
std::string Hex(const std::vector<uint8_t>& bytes, size_t total) {
    std::string text;
    char digits[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        std::snprintf(digits, sizeof(digits), "%02x", bytes[i]);
        if (i && i % 4 == 0) text += ' ';
        text += digits;
    }
    if (total > bytes.size()) text += " ... (" + std::to_string(total) + " bytes)";
    return text;
}

// The slot is m_Count modulo kRingSize, so Sequence 32 overwrites Sequence 0; the slot is reset
// first so no field of the overwritten record survives. The returned reference stays this
// request's only until kRingSize more Begins.
RequestRecord& ThreadLog::Begin(int caller, const std::string& what, const std::string& name, uint32_t code,
                                const void* input, uint32_t inputLength, uint32_t outputLength, uint64_t offset) {
    std::lock_guard<std::mutex> guard(m_Lock);
    RequestRecord& record = m_Ring[m_Count % kRingSize];
    record = RequestRecord{};
    record.Sequence = m_Count++;
    record.Caller = caller;
    record.What = what;
    record.Name = name;
    record.Code = code;
    record.Offset = offset;
    record.InputLength = inputLength;
    record.OutputLength = outputLength;
    record.Sent = std::chrono::steady_clock::now();
    // Only who, the kind (its length and first character), code, lengths and offset enter the
    // digest, so runs that differ in handles or answers still give the same digest.
    for (uint64_t word : {(uint64_t)caller, (uint64_t)what.size(), (uint64_t)what[0], (uint64_t)code,
                          (uint64_t)inputLength, (uint64_t)outputLength, offset}) {
        m_Digest = (m_Digest ^ word) * 0x100000001B3ull;
    }
    // At most kInputBytesKept bytes are copied: a 300-byte input keeps 128, and Hex later prints
    // the 300 after them.
    if (input && inputLength) {
        size_t kept = std::min<size_t>(inputLength, kInputBytesKept);
        record.Input.assign(static_cast<const uint8_t*>(input), static_cast<const uint8_t*>(input) + kept);
    }
    return record;
}

// Answers the newest record, so a thread must End a request before it Begins the next; with
// nothing begun it does nothing.
void ThreadLog::End(uint32_t status, uint64_t information) {
    std::lock_guard<std::mutex> guard(m_Lock);
    if (!m_Count) return;
    RequestRecord& record = m_Ring[(m_Count - 1) % kRingSize];
    record.Answered = true;
    record.Status = status;
    record.Information = information;
}

const RequestRecord* ThreadLog::Current() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Count ? &m_Ring[(m_Count - 1) % kRingSize] : nullptr;
}

// Zero when nothing was sent or the newest request is answered, which the watchdog takes as not
// waiting.
std::chrono::steady_clock::duration ThreadLog::Waiting() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    if (!m_Count) return {};
    const RequestRecord& record = m_Ring[(m_Count - 1) % kRingSize];
    if (record.Answered) return {};
    return std::chrono::steady_clock::now() - record.Sent;
}

void ThreadLog::Print(FILE* out) const {
    // try_lock: a crash may come while this thread holds the lock.
    std::unique_lock<std::mutex> guard(m_Lock, std::try_to_lock);
    // With 40 requests sent, first is 8 and slots for sequences 8 to 39 print oldest first.
    uint64_t first = m_Count > kRingSize ? m_Count - kRingSize : 0;
    std::fprintf(out, "last %llu requests of thread %d (oldest first):\n", (unsigned long long)(m_Count - first),
                 m_Thread);
    for (uint64_t i = first; i < m_Count; i++) PrintRecord(out, m_Ring[i % kRingSize]);
}

RunLog::RunLog(uint64_t seed, int threads, const std::vector<bool>& skipped)
    : m_Seed(seed), m_Threads(threads), m_Skipped(skipped) {
    // Pads a shorter skip list with false so that Enabled can index every class.
    m_Skipped.resize(CHECK_CLASS_COUNT, false);
}

ThreadLog& RunLog::AddThread(int thread) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Logs.push_back(std::make_unique<ThreadLog>(thread));
    return *m_Logs.back();
}

// A skipped class is counted under the lock and returns; otherwise the lock is kept until _exit,
// so a second failing thread blocks instead of mixing its report into this one.
void RunLog::Fail(const ThreadLog* log, int check, const std::string& message) {
    if (!Enabled(check)) {
        // The first few of each class are told, so that a skip shows what it hides.
        std::lock_guard<std::mutex> guard(m_Lock);
        m_SkippedFailures++;
        if (++m_SkippedByClass[check] <= 3)
            std::fprintf(stderr, "memfuzz: skipped [%s] %s\n", CheckClassName(check), message.c_str());
        return;
    }
    std::unique_lock<std::mutex> guard(m_Lock);
    std::fprintf(stderr, "memfuzz: FAILED [%s] %s\n", CheckClassName(check), message.c_str());
    std::fprintf(stderr, "memfuzz: run: --seed %llu --threads %d\n", (unsigned long long)m_Seed, m_Threads);
    if (log && log->Current()) {
        std::fprintf(stderr, "failing request (thread %d):\n", log->Thread());
        PrintRecord(stderr, *log->Current());
    }
    // Every thread's ring is printed, the failing thread's included.
    for (const auto& each : m_Logs) each->Print(stderr);
    std::fflush(stderr);
    std::fflush(stdout);
    // The machine may be in any state now: no destructor runs.
    _exit(1);
}

void RunLog::StartWatchdog(std::chrono::seconds limit) {
    m_Watching = true;
    // Log pointers are copied under the lock and checked without it, because Fail takes m_Lock
    // itself; the ThreadLogs stay at their addresses since each is held by a unique_ptr.
    m_Watchdog = std::thread([this, limit] {
        while (m_Watching) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::vector<ThreadLog*> logs;
            {
                std::lock_guard<std::mutex> guard(m_Lock);
                for (const auto& each : m_Logs) logs.push_back(each.get());
            }
            for (ThreadLog* log : logs) {
                // Fail ends the run unless replies are skipped; then the same stalled request is
                // counted again on each poll while it waits.
                if (log->Waiting() > limit) {
                    Fail(log, CHECK_REPLIES,
                         "a request has waited more than " + std::to_string(limit.count()) + " s for its answer");
                }
            }
        }
    });
}

void RunLog::StopWatchdog() {
    // The loop sees the cleared flag only after its current sleep, so the join may wait up to
    // about 200 ms.
    m_Watching = false;
    if (m_Watchdog.joinable()) m_Watchdog.join();
}

void RunLog::PrintAll(FILE* out) const {
    for (const auto& each : m_Logs) each->Print(out);
}

void RunLog::InstallCrashHandlers() {
    // The handlers reach the run only through this pointer, so it must be set before a crash is to
    // be reported.
    g_CrashLog = this;
    // A stop of the machine and a sanitizer's report end in abort. Under AddressSanitizer the sanitizer
    // keeps the other signals, so that its own report of a bad access is printed.
    std::signal(SIGABRT, OnCrash);
#ifndef __SANITIZE_ADDRESS__
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(signal, OnCrash);
#endif
}

} // namespace memfuzz
