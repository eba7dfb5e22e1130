#include "FuzzMachine.h"

#include "BootedMachine.h"
#include "DeviceCalls.h"

#include <sim/Memory.h>
#include <sim/Pool.h>
#include <sim/Verifier.h>

#include <chrono>
#include <filesystem>
#include <cstdio>

namespace memfuzz {

namespace {

struct CallerEntry {
    const char* Name;
    bool Administrator;
};

const CallerEntry kCallers[CALLER_COUNT] = {{"alice", false}, {"bob", false}, {"admin", true}};

// Blocks the lookaside caches keep for reuse; they stay while the engine runs.
bool IsCacheTag(const std::string& tag) { return tag == "Xvld" || tag == "Xmmh" || tag == "Xmdh"; }

} // namespace

const char* CallerName(int caller) { return caller >= 0 && caller < CALLER_COUNT ? kCallers[caller].Name : "?"; }

// The machine's RAM: room for the volumes the fuzzer keeps (at most 8 of 8 MiB at once) many times over,
// and small enough that a create that tries to take all of it costs little.
constexpr uint64_t kMachinePages = (256ull << 20) / 4096;

FuzzMachine::FuzzMachine() = default;

FuzzMachine::~FuzzMachine() { Shutdown(); }

bool FuzzMachine::Boot() {
    // A fresh machine folder, set up and booted as the machine process boots it: the drivers its registry
    // configures start (the disk bus stand-in, then the engine).
    sim::MachineOptions options;
    options.ManualClock = true;
    options.Memory.NodePages = {kMachinePages};
    m_Machine = std::make_unique<machine::BootedMachine>(options);
    if (!NT_SUCCESS(m_Machine->SetUpStatus())) {
        std::fprintf(stderr, "memfuzz: set up the machine: 0x%08X\n", (unsigned)m_Machine->SetUpStatus());
    }
    for (const sim::DriverStart& start : m_Machine->Drivers()) {
        if (NT_SUCCESS(start.Status)) continue;
        std::fprintf(stderr, "memfuzz: start %s: 0x%08X\n", engineclient::Narrow(start.Service).c_str(),
                     (unsigned)start.Status);
    }
    if (!m_Machine->Started()) return false;
    // Each user's folder for image files.
    for (const CallerEntry& caller : kCallers) {
        std::error_code error;
        std::filesystem::create_directories(
            std::filesystem::path(sim::HostDriveFolder('C')) / "Users" / caller.Name / "images", error);
    }
    sim::WaitForIdle();
    m_Ticking = true;
    m_Ticker = std::thread([this] {
        // 50 ms of machine time per millisecond: a lock retry of 500 ms passes in about 10 ms.
        while (m_Ticking) {
            sim::AdvanceClockMs(50);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    return true;
}

void FuzzMachine::Shutdown() {
    m_Ticking = false;
    if (m_Ticker.joinable()) m_Ticker.join();
    if (m_Machine) {
        sim::WaitForIdle();
        m_Machine->Shutdown();
        m_Machine.reset();
    }
}

void FuzzMachine::Settle(int steps) {
    for (int i = 0; i < steps; i++) {
        sim::WaitForIdle();
        sim::AdvanceClockMs(100);
    }
    sim::WaitForIdle();
}

CallerProcess::CallerProcess(int caller, const std::string& imageName) : m_Caller(caller) {
    sim::UserIdentity identity;
    identity.UserName = kCallers[caller].Name;
    identity.Administrator = kCallers[caller].Administrator;
    m_Process = std::make_unique<sim::UserProcess>(imageName, identity);
}

void CallerProcess::Run(const std::function<void()>& body) { m_Process->Run(body); }

Answer OpenByName(const std::u16string& path, ACCESS_MASK access, HANDLE* handle) {
    *handle = nullptr;
    ULONG_PTR information = 0;
    NTSTATUS status = engineclient::OpenDevice(path, access, handle, &information);
    return {status, information};
}

void CloseHandle(HANDLE handle) {
    if (handle) NtClose(handle);
}

Answer DeviceControl(HANDLE device, uint32_t code, const void* input, uint32_t inputLength, void* output,
                     uint32_t outputLength) {
    ULONG_PTR returned = 0;
    NTSTATUS status = engineclient::DeviceControl(device, code, input, inputLength, output, outputLength, &returned);
    return {status, returned};
}

// The engine client sends no file system control; the fuzzer's own call, with the caller's buffers as given.
Answer FsControl(HANDLE volume, uint32_t code, const void* input, uint32_t inputLength, void* output,
                 uint32_t outputLength) {
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = NtFsControlFile(volume, nullptr, nullptr, nullptr, &iosb, code, const_cast<void*>(input),
                                      inputLength, output, outputLength);
    return {status, iosb.Information};
}

Answer ReadAt(HANDLE volume, uint64_t offset, void* buffer, uint32_t length) {
    ULONG_PTR count = 0;
    NTSTATUS status = engineclient::ReadAt(volume, buffer, length, (LONGLONG)offset, &count);
    return {status, count};
}

Answer WriteAt(HANDLE volume, uint64_t offset, const void* buffer, uint32_t length) {
    ULONG_PTR count = 0;
    NTSTATUS status = engineclient::WriteAt(volume, buffer, length, (LONGLONG)offset, &count);
    return {status, count};
}

std::vector<PoolBlock> EnginePoolBlocks() {
    std::vector<PoolBlock> blocks;
    for (const auto& block : sim::LivePoolBlocks()) {
        std::string tag = sim::TagText(block.Tag);
        if (!IsCacheTag(tag)) blocks.push_back({block.Address, block.Size, tag});
    }
    return blocks;
}

std::string LeftBehind(const std::vector<PoolBlock>& blocks, const std::set<const void*>& baseline) {
    // The I/O manager keeps up to 8 IRP blocks per processor for reuse.
    constexpr size_t kCachedIrpBlocks = 64 * 8;
    std::string left;
    size_t irps = 0;
    for (const PoolBlock& block : blocks) {
        if (baseline.count(block.Address)) continue;
        if (block.Tag == "Irp " && ++irps <= kCachedIrpBlocks) continue;
        left += " '" + block.Tag + "' " + std::to_string(block.Size);
    }
    return left;
}

uint64_t AllocatedPages() { return sim::AllocatedPages(); }
uint64_t MachineReports() { return sim::ReportCount(); }
uint64_t MachineMemoryBytes() { return kMachinePages * 4096; }

} // namespace memfuzz
