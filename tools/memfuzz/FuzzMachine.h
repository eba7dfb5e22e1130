// The fuzzer's one seam to the simulated machine: booting it with the engine on it, the users whose
// programs send requests, the requests themselves, and the machine's own accounts (pool, pages, reports).
// Everything else in memfuzz reaches the machine only through this file, so that pointing it at another
// client library changes this file alone.
#pragma once

#include "EngineProtocol.h"

#include <sim/Process.h>
#include <sim/User.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace machine {
class BootedMachine;
}

namespace memfuzz {

// The callers the fuzzer runs as. Alice and Bob are ordinary users; Admin is an elevated administrator.
enum CallerKind : int { CALLER_ALICE = 0, CALLER_BOB = 1, CALLER_ADMIN = 2, CALLER_COUNT = 3 };
const char* CallerName(int caller);
inline bool CallerIsAdmin(int caller) { return caller == CALLER_ADMIN; }

// A machine booted from a fresh folder, the disk bus memdbus and the engine started from its registry. The clock is manual; a ticker thread moves
// it on in small steps while the machine runs, so that the engine's timed waits (lock retries of an
// unmount, housekeeping passes) end without the fuzzing threads driving it.
class FuzzMachine {
public:
    FuzzMachine();
    ~FuzzMachine();
    FuzzMachine(const FuzzMachine&) = delete;
    FuzzMachine& operator=(const FuzzMachine&) = delete;

    // Boots the machine; false (and a message on stderr) when its set-up or a driver start fails.
    bool Boot();
    // Stops the ticker and shuts the machine down (IRP_MJ_SHUTDOWN, drivers unloaded, pool reported).
    void Shutdown();

    // Moves the clock on and waits for the machine to be idle, the given number of 100 ms steps.
    static void Settle(int steps);

private:
    std::unique_ptr<machine::BootedMachine> m_Machine;
    std::atomic<bool> m_Ticking{false};
    std::thread m_Ticker;
};

// One program of a caller: its own process, so the handles it opens are its own.
class CallerProcess {
public:
    CallerProcess(int caller, const std::string& imageName);
    int Caller() const { return m_Caller; }
    // Runs the function on a user-mode thread of the process and waits for it.
    void Run(const std::function<void()>& body);

private:
    int m_Caller;
    std::unique_ptr<sim::UserProcess> m_Process;
};

// ---- Requests of a user-mode thread (the calling thread must be one of a CallerProcess's Run) ----

struct Answer {
    NTSTATUS Status = 0;
    uint64_t Information = 0;
};

// Opens by NT name, synchronous, shared for read and write; the answer's Information is the create's.
Answer OpenByName(const std::u16string& path, ACCESS_MASK access, HANDLE* handle);
void CloseHandle(HANDLE handle);
// NtDeviceIoControlFile and NtFsControlFile with the caller's buffers as given.
Answer DeviceControl(HANDLE device, uint32_t code, const void* input, uint32_t inputLength, void* output,
                     uint32_t outputLength);
Answer FsControl(HANDLE volume, uint32_t code, const void* input, uint32_t inputLength, void* output,
                 uint32_t outputLength);
Answer ReadAt(HANDLE volume, uint64_t offset, void* buffer, uint32_t length);
Answer WriteAt(HANDLE volume, uint64_t offset, const void* buffer, uint32_t length);

// ---- The machine's accounts ----

struct PoolBlock {
    const void* Address;
    uint64_t Size;
    std::string Tag;
};
// The machine's live pool blocks that stay only while something is in use: every block but those the
// lookaside caches keep for reuse.
std::vector<PoolBlock> EnginePoolBlocks();
// Of the blocks that are not in the set, the ones left behind: what the caches may hold is not counted.
std::string LeftBehind(const std::vector<PoolBlock>& blocks, const std::set<const void*>& baseline);
uint64_t AllocatedPages();
uint64_t MachineReports();
// The simulated machine's RAM budget in bytes: a RAM volume larger than this cannot be backed.
uint64_t MachineMemoryBytes();

} // namespace memfuzz
