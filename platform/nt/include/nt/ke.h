// Kernel core: IRQL, spin locks, dispatcher objects, waits, timers, DPCs, time, bug checks.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>
#include "interlocked.h"

// PASSIVE_LEVEL and LOW_LEVEL are both 0; APC_LEVEL 1 and DISPATCH_LEVEL 2 lie below HIGH_LEVEL
// 15.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

// Thread priorities run from 0 to HIGH_PRIORITY 31, with 16 and up the real-time range.
// MAXIMUM_PRIORITY 32 is one past the highest priority, a count rather than a usable value.
#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
#define MAXIMUM_PRIORITY 32

// Priority increments passed as the Increment argument of KeSetEvent and KeReleaseSemaphore;
// IO_NO_INCREMENT 0 adds nothing.
#define IO_NO_INCREMENT 0
#define IO_DISK_INCREMENT 1
#define EVENT_INCREMENT 1
#define SEMAPHORE_INCREMENT 1

typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PRKTHREAD;
typedef struct _ETHREAD* PETHREAD;
typedef struct _KPROCESS* PKPROCESS;
typedef struct _KPROCESS* PRKPROCESS;
typedef struct _EPROCESS* PEPROCESS;

// The Wr values repeat the first seven in the same order, so WrExecutive is Executive 0 plus 7,
// and WrUserRequest is 13.
typedef enum _KWAIT_REASON {
    Executive = 0,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
    WrFreePage,
    WrPageIn,
    WrPoolAllocation,
    WrDelayExecution,
    WrSuspended,
    WrUserRequest,
} KWAIT_REASON;

typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
// KernelModeValue is 0 and UserModeValue 1; MaximumMode 2 counts the modes.
typedef enum _MODE { KernelModeValue, UserModeValue, MaximumMode } MODE;

// Object types of the dispatcher header.
#define DISPATCH_EVENT_NOTIFICATION 0
// The values line up with the enums above: DISPATCH_EVENT_NOTIFICATION + SynchronizationEvent is
// 1, and DISPATCH_TIMER_NOTIFICATION + SynchronizationTimer is 9. Values 4 and 7 are unused.
#define DISPATCH_EVENT_SYNCHRONIZATION 1
#define DISPATCH_MUTANT 2
#define DISPATCH_PROCESS 3
#define DISPATCH_SEMAPHORE 5
#define DISPATCH_THREAD 6
#define DISPATCH_TIMER_NOTIFICATION 8
#define DISPATCH_TIMER_SYNCHRONIZATION 9

// First member of KEVENT, KSEMAPHORE, KMUTANT and KTIMER, so a pointer to any of them also points
// to its header and can go to the wait routines as a PVOID. Type holds one of the DISPATCH_
// values.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Signalling;
    UCHAR Size;
    UCHAR Reserved;
    volatile LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    // Highest count the semaphore may reach, set together with the initial count by
    // KeInitializeSemaphore.
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

// KMUTEX and its pointer types name this same struct, so the KMUTEX routines and
// KeWaitForMutexObject operate on a KMUTANT.
typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    LIST_ENTRY MutantListEntry;
    PKTHREAD OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _FAST_MUTEX {
    volatile LONG Count;
    PKTHREAD Owner;
    ULONG Contention;
    KEVENT Event;
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

struct _KDPC;
// The routine receives DeferredContext as given to KeInitializeDpc and the two system arguments as
// given to KeInsertQueueDpc.
typedef VOID KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData; // non-null while queued
} KDPC, *PKDPC, *PRKDPC;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime; // interrupt time at which it fires
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    LONG Period; // milliseconds, 0 for a one-shot timer
    BOOLEAN Inserted;
} KTIMER, *PKTIMER, *PRKTIMER;

// IRQL.
NTKERNELAPI KIRQL KeGetCurrentIrql(VOID);
// KeRaiseIrql writes the previous level to OldIrql; pass it back to KeLowerIrql so nested raises
// unwind in order. KeRaiseIrqlToDpcLevel returns the previous level instead.
NTKERNELAPI VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
NTKERNELAPI VOID KeLowerIrql(KIRQL NewIrql);
NTKERNELAPI KIRQL KeRaiseIrqlToDpcLevel(VOID);

// Pageable code: a routine that must run at PASSIVE_LEVEL or APC_LEVEL starts with PAGED_CODE(); the
// verifier stops the machine when it runs above APC_LEVEL, as a checked build of Windows asserts.
NTKERNELAPI VOID VfCheckPagedCode(PCSTR Routine);
// __func__ is the enclosing function's name, so the check reports the routine that ran at too high
// an IRQL.
#define PAGED_CODE() VfCheckPagedCode(__func__)

// Spin locks.
NTKERNELAPI VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// KeAcquireSpinLock saves the IRQL it raised from in OldIrql for KeReleaseSpinLock. The AtDpcLevel
// pair leaves IRQL unchanged and is for callers already at DISPATCH_LEVEL.
NTKERNELAPI VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
NTKERNELAPI VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
NTKERNELAPI VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock);

// Events, semaphores, mutexes.
NTKERNELAPI VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
NTKERNELAPI LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI LONG KeResetEvent(PRKEVENT Event);
NTKERNELAPI VOID KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG KeReadStateEvent(PRKEVENT Event);
NTKERNELAPI VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
NTKERNELAPI LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
NTKERNELAPI VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
NTKERNELAPI LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
NTKERNELAPI LONG KeReadStateMutex(PRKMUTEX Mutex);
NTKERNELAPI VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex);

// Waits.
#define MAXIMUM_WAIT_OBJECTS 64
// KeWaitForMultipleObjects needs a caller-supplied WaitBlockArray when Count exceeds
// THREAD_WAIT_OBJECTS (3), and Count may reach MAXIMUM_WAIT_OBJECTS (64).
#define THREAD_WAIT_OBJECTS 3
typedef struct _KWAIT_BLOCK {
    PVOID Object;
} KWAIT_BLOCK, *PKWAIT_BLOCK;
NTKERNELAPI NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                           BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTKERNELAPI NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                              KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                              PKWAIT_BLOCK WaitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject
// A negative Interval is relative, so -10000 is 1 ms in 100 ns units; a positive one is an
// absolute system time.
NTKERNELAPI NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

// Critical regions (kernel APC disabling).
NTKERNELAPI VOID KeEnterCriticalRegion(VOID);
NTKERNELAPI VOID KeLeaveCriticalRegion(VOID);
NTKERNELAPI BOOLEAN KeAreApcsDisabled(VOID);
NTKERNELAPI BOOLEAN KeAreAllApcsDisabled(VOID);

// DPCs and timers.
NTKERNELAPI VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
NTKERNELAPI BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
NTKERNELAPI BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
NTKERNELAPI VOID KeFlushQueuedDpcs(VOID);
NTKERNELAPI VOID KeInitializeTimer(PKTIMER Timer);
NTKERNELAPI VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
NTKERNELAPI BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
// A nonzero Period in milliseconds repeats the timer after its first DueTime, and 0 makes a
// one-shot timer.
NTKERNELAPI BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
NTKERNELAPI BOOLEAN KeCancelTimer(PKTIMER Timer);
NTKERNELAPI BOOLEAN KeReadStateTimer(PKTIMER Timer);

// Time, in 100 ns units.
NTKERNELAPI VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
NTKERNELAPI VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
NTKERNELAPI ULONGLONG KeQueryInterruptTime(VOID);
// Tick count times KeQueryTimeIncrement gives 100 ns units: 1000 ticks at an increment of 156250
// are 156,250,000 units, or 15.625 s.
NTKERNELAPI VOID KeQueryTickCount(PLARGE_INTEGER CurrentCount);
NTKERNELAPI ULONG KeQueryTimeIncrement(VOID);

// Threads.
NTKERNELAPI PKTHREAD KeGetCurrentThread(VOID);
NTKERNELAPI KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
NTKERNELAPI KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);

// Processors and NUMA nodes.
typedef struct _PROCESSOR_NUMBER {
    USHORT Group;
    UCHAR Number;
    UCHAR Reserved;
} PROCESSOR_NUMBER, *PPROCESSOR_NUMBER;
// Returns how many processors are active; when ActiveProcessors is given, it also receives their
// mask.
NTKERNELAPI ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors);
NTKERNELAPI ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER ProcNumber);
NTKERNELAPI USHORT KeQueryHighestNodeNumber(VOID);
NTKERNELAPI USHORT KeGetCurrentNodeNumber(VOID);

// Bug checks stop the machine.
NTKERNELAPI DECLSPEC_NORETURN VOID KeBugCheck(ULONG BugCheckCode);
// Marked DECLSPEC_NORETURN, so code after a call to either routine is unreachable; KeBugCheckEx
// adds four values to the code.
NTKERNELAPI DECLSPEC_NORETURN VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3,
                                                ULONG_PTR P4);

// Debug output.
NTKERNELAPI ULONG DbgPrint(PCSTR Format, ...);
NTKERNELAPI ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
// The argument is a whole parenthesised list: KdPrint(("n=%d", n)) expands to DbgPrint ("n=%d",
// n).
#define KdPrint(x) DbgPrint x
// Component id and levels for DbgPrintEx: ERROR is 0 and INFO is 3.
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_INFO_LEVEL 3
