/*
 * Turns fatal kernel conditions into a printed stop code followed by an abort of the process, and
 * routes verifier reports to a handler the caller sets or to stderr. Every report is counted
 * atomically, whichever handler receives it. The handler is swapped under a mutex and copied out
 * before it is called, so a handler may itself call SetReportHandler or Report without deadlocking
 * on the non-recursive lock.
 */
#include <sim/Verifier.h>

#include <wdm.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace sim {
namespace {
std::mutex g_ReportLock;
ReportHandler g_ReportHandler;
std::atomic<uint64_t> g_ReportCount{0};
} // namespace

void Stop(uint32_t code, uint64_t parameter, const std::string& text) {
    std::fprintf(stderr, "*** STOP: 0x%08X (0x%llX) %s\n", code, (unsigned long long)parameter, text.c_str());
    std::fflush(stderr);
    std::abort();
}

void SetReportHandler(ReportHandler handler) {
    std::lock_guard<std::mutex> guard(g_ReportLock);
    g_ReportHandler = std::move(handler);
}

void Report(const std::string& text) {
    g_ReportCount++;
    ReportHandler handler;
    {
        std::lock_guard<std::mutex> guard(g_ReportLock);
        handler = g_ReportHandler;
    }
    if (handler) {
        handler(text);
    } else {
        std::fprintf(stderr, "verifier: %s\n", text.c_str());
    }
}

uint64_t ReportCount() { return g_ReportCount.load(); }

} // namespace sim

extern "C" void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR, ULONG_PTR, ULONG_PTR) {
    sim::Stop(BugCheckCode, P1, "bug check");
}

extern "C" void KeBugCheck(ULONG BugCheckCode) { sim::Stop(BugCheckCode, 0, "bug check"); }

extern "C" void __fastfail(ULONG Code) { sim::Stop(Code, 0, "fail fast"); }

// Returns quietly at PASSIVE_LEVEL or APC_LEVEL. Above that it stops with IRQL_NOT_LESS_OR_EQUAL,
// passing the current IRQL as the parameter.
extern "C" VOID VfCheckPagedCode(PCSTR Routine) {
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > APC_LEVEL) {
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, irql, std::string("pageable code called above APC_LEVEL: ") + Routine);
    }
}
