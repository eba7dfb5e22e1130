// Private structures of the simulated kernel, shared by its parts.
#pragma once

#include <wdm.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <vector>

namespace ntos {
struct Kernel;
struct ObjectHeader;
struct HandleTable;
} // namespace ntos

// The dispatcher header comes first, so a thread is a waitable object.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    KIRQL Irql;
    KPROCESSOR_MODE PreviousMode;
    LONG KernelApcDisable;
    KPRIORITY Priority;
    ULONG SpinLocksHeld;
};

struct UserApcRecord {
    void (*NormalRoutine)(PVOID NormalContext, PVOID SystemArgument1, PVOID SystemArgument2);
    PVOID NormalContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID Apc; // the KAPC, handed back to its kernel routine
};

struct _ETHREAD {
    _KTHREAD Tcb;
    PEPROCESS Process;
    HANDLE UniqueThread;
    std::atomic<bool> Terminating{false};
    bool SystemThread = false;
    bool Adopted = false; // a host thread that entered the kernel without being created by it
    std::deque<UserApcRecord> UserApcs;
    bool UserApcPending = false;
    bool Alerted = false;
    PVOID ImpersonationToken = nullptr;
    ULONG ImpersonationLevel = 0;
    NTSTATUS ExitStatus = STATUS_PENDING;
    PEPROCESS AttachedProcess = nullptr; // KeStackAttachProcess: the process whose address space is in use
    ULONG AttachDepth = 0;
    // A thread whose user-mode code runs in another host process: its user APCs' routines go here instead
    // of being called (owned by whoever hosts the thread).
    const std::function<void(PVOID Routine, PVOID Context, PVOID Argument1, PVOID Argument2)>* UserApcSink = nullptr;
    bool CreatedUserThread = false;      // started by NtCreateThreadEx: ends with its process
    std::atomic<bool> InUserWait{false}; // in a wait a user-mode program asked for (NtDelayExecution, ...)
};

struct _KPROCESS {
    DISPATCHER_HEADER Header;
};

struct _EPROCESS {
    _KPROCESS Pcb;
    HANDLE UniqueProcessId;
    ULONG SessionId = 0;
    std::string ImageName;
    std::u16string ImagePath; // the program's file as the machine names it ("C:\Tools\memctl"); empty when unknown
    PVOID Token = nullptr;    // primary token (an object)
    ntos::HandleTable* Handles = nullptr;
    std::atomic<bool> Terminating{false};
    bool SystemProcess = false;
    bool Wow64 = false;                            // a 32-bit process on the 64-bit system
    HANDLE InheritedFromUniqueProcessId = nullptr; // the creating thread's process
    std::mutex ThreadsLock;                        // guards CreatedThreads; ThreadsGone is signalled under it
    std::condition_variable ThreadsGone;
    unsigned CreatedThreads = 0; // threads of NtCreateThreadEx still running
    // User APCs of NtQueueApcThread queued to its threads and not yet run or run down, charged to it as
    // Windows charges them to the process's pool quota.
    std::atomic<unsigned> ChargedUserApcs{0};
    // The program's exit code once it has ended (set by whoever hosts the program), STATUS_PENDING before.
    std::atomic<NTSTATUS> ExitStatus{STATUS_PENDING};
};

namespace ntos {

// One lock and one wake-up for every dispatcher object of a machine: waits are rare enough in the
// simulation that a shared condition keeps the model simple and obviously correct.
struct Dispatcher {
    std::mutex Lock;
    std::condition_variable_any Wake;
    std::vector<PKTIMER> Timers;
    std::deque<PKDPC> Dpcs;
    uint64_t Generation = 0; // bumped by every state change that could satisfy a wait
    // Objects that sleeping waits are waiting for, with the number of such waits: signalling an object
    // nobody sleeps on wakes nobody (an I/O completion event would otherwise wake every parked thread).
    std::unordered_map<const void*, unsigned> Sleepers;
    // Counted threads asleep in a wait. A state change counts them as running again before it wakes them,
    // so that the machine never looks idle between the wake-up and the moment they run (WaitForIdle).
    unsigned CountedSleepers = 0;
    uint64_t WakeEpoch = 0;                  // bumped by every SignalChanged
    std::atomic<int64_t>* Running = nullptr; // the machine's running-thread count
    std::atomic<bool> DpcRunning{false};     // the DPC thread is in a routine (set under Lock)
};

struct Clock {
    std::atomic<bool> Manual{false};
    std::atomic<uint64_t> ManualInterruptTime{0};
    std::chrono::steady_clock::time_point RealStart;
    uint64_t RealOffset = 0;    // interrupt time at RealStart
    int64_t SystemTimeBase = 0; // system time at interrupt time 0
};

// Returns the machine that is running, stopping when there is none.
Kernel& K();
Kernel* CurrentKernel();

// Current thread: adopts a host thread as a kernel-mode thread of the System process on first use.
PETHREAD CurrentThread();

uint64_t InterruptTime();
// Converts a Windows timeout (negative relative, positive absolute system time) to an interrupt-time deadline.
uint64_t DeadlineFromTimeout(const LARGE_INTEGER* timeout);

// Wakes waiters after a change of signal state; call with the dispatcher lock held.
void SignalChanged(Dispatcher& d);

} // namespace ntos
