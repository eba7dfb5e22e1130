// The end of the session: every top-level window is asked whether the session may end, then told that it
// ends, and waited for; a program that does not answer within its bound is passed over.
#include "WindowManager.h"

#include <unordered_map>

namespace ntos {
namespace win32k {
namespace {

constexpr ULONG kQueryEndSession = 0x0011; // WM_QUERYENDSESSION
constexpr ULONG kEndSession = 0x0016;      // WM_ENDSESSION

struct Asked {
    size_t Record;
    std::shared_ptr<SentMessage> Sent;
};

// What the windows of a process say of the shutdown: whether one holds a block reason, the reason of the
// last such window, and when the process last removed one.
struct ProcessBlock {
    bool Blocks = false;
    std::u16string Reason;
    uint64_t ClearedAt = 0;
};

// The block state of every process with a window, by process id, in one walk of the windows (with the lock
// held): a pass over the windows waited for looks each one's process up here.
std::unordered_map<HANDLE, ProcessBlock> ProcessBlocks(WindowState& s) {
    std::unordered_map<HANDLE, ProcessBlock> blocks;
    for (auto& [handle, window] : s.Windows) {
        ProcessBlock& block = blocks[PsGetProcessId(window.Process)];
        block.ClearedAt = std::max(block.ClearedAt, window.BlockReasonClearedAt);
        if (window.HasBlockReason) {
            block.Blocks = true;
            block.Reason = window.BlockReason;
        }
    }
    return blocks;
}

// Sends the message to the windows whose records say so, and waits until each has answered, gone, or
// passed its bound, which is measured from the sending on the machine's clock. Each pass takes time in
// proportion to the windows: the windows still waited for are kept in place, and only the records that
// changed are copied to the progress the machine shows.
void AskAll(WindowState& s, std::vector<sim::SessionEndWindow>& records, ULONG message, ULONG_PTR wParam,
            LONG_PTR lParam, bool query, const sim::SessionEndTimes& times) {
    uint64_t start = KeQueryInterruptTime();
    std::vector<Asked> asked;
    for (size_t i = 0; i < records.size(); i++) {
        sim::SessionAnswer& answer = query ? records[i].Query : records[i].End;
        if (answer != sim::SessionAnswer::Pending) continue;
        auto sent = QueueSentMessage(records[i].Window, message, wParam, lParam);
        if (sent) {
            asked.push_back({i, std::move(sent)});
        } else {
            answer = sim::SessionAnswer::Gone;
        }
    }
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        s.Records = records;
    }
    const ProcessBlock none;
    while (!asked.empty()) {
        uint64_t next = UINT64_MAX;
        {
            std::lock_guard<std::mutex> guard(s.Lock);
            uint64_t now = KeQueryInterruptTime();
            uint64_t elapsedMs = (now - start) / 10000;
            std::unordered_map<HANDLE, ProcessBlock> blocks = ProcessBlocks(s);
            size_t kept = 0;
            for (size_t i = 0; i < asked.size(); i++) {
                Asked& at = asked[i];
                sim::SessionEndWindow& record = records[at.Record];
                sim::SessionAnswer& answer = query ? record.Query : record.End;
                auto found = blocks.find(record.ProcessId);
                const ProcessBlock& block = found != blocks.end() ? found->second : none;
                bool changed = false;
                if (block.Blocks && (!record.Blocked || record.BlockReason != block.Reason)) {
                    record.Blocked = true;
                    record.BlockReason = block.Reason;
                    changed = true;
                }
                // Blocked: the cap from the sending. Otherwise the hung-program bound, from the sending or from
                // the program's removal of its reason if that came later: the time it was allowed while it
                // blocked is not held against it between removing the reason and answering.
                uint64_t from = block.Blocks ? start : std::max(start, block.ClearedAt);
                uint64_t boundMs = block.Blocks ? times.BlockedTimeoutMs : times.HungAppTimeoutMs;
                bool passed = (now - from) / 10000 >= boundMs;
                bool done = at.Sent->Done;
                if (done || passed) {
                    answer = done ? (at.Sent->Answered ? sim::SessionAnswer::Answered : sim::SessionAnswer::Gone)
                                  : sim::SessionAnswer::PassedOver;
                    if (query) {
                        record.QueryResult = at.Sent->Answered ? at.Sent->Result : 0;
                        record.QueryMs = elapsedMs;
                    } else {
                        record.EndMs = elapsedMs;
                    }
                    s.Records[at.Record] = record;
                    continue;
                }
                if (changed) s.Records[at.Record] = record;
                next = std::min(next, from + boundMs * 10000);
                if (kept != i) asked[kept] = std::move(at);
                kept++;
            }
            asked.resize(kept);
        }
        if (asked.empty()) break;
        uint64_t now = KeQueryInterruptTime();
        LARGE_INTEGER timeout;
        timeout.QuadPart = -(LONGLONG)(next > now ? next - now : 1);
        KeWaitForSingleObject(&s.Progress, Executive, KernelMode, FALSE, &timeout);
    }
}

} // namespace
} // namespace win32k
} // namespace ntos

using namespace ntos;
using namespace ntos::win32k;

namespace sim {

std::vector<SessionEndWindow> EndSession(const SessionEndTimes& times, LONG_PTR lParam) {
    WindowState& s = State();
    std::lock_guard<std::mutex> round(s.RoundLock);
    std::vector<SessionEndWindow> records;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        s.SessionEnded = true;
        for (auto& [handle, window] : s.Windows) {
            if (window.MessageOnly) continue;
            SessionEndWindow record;
            record.Window = handle;
            record.ProcessId = PsGetProcessId(window.Process);
            record.ImageName = window.Process->ImageName;
            records.push_back(record);
        }
        s.Records = records;
    }
    if (records.empty()) return records;
    AskAll(s, records, kQueryEndSession, 0, lParam, true, times);
    // A program that hung on the question is not told: it would only hang again.
    for (SessionEndWindow& record : records) {
        if (record.Query == SessionAnswer::PassedOver || record.Query == SessionAnswer::Gone)
            record.End = SessionAnswer::NotAsked;
    }
    AskAll(s, records, kEndSession, TRUE, lParam, false, times);
    std::lock_guard<std::mutex> guard(s.Lock);
    s.Records = records;
    return records;
}

std::vector<SessionEndWindow> SessionEndProgress() {
    WindowState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    return s.Records;
}

bool SessionEnded() {
    WindowState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    return s.SessionEnded;
}

} // namespace sim
