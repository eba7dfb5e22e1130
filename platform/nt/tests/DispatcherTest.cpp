// Dispatcher objects, waits and timers on the machine clock.
#include <sim/Machine.h>
#include <wdm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Negative values mean a relative time in 100 ns units. One millisecond is 10,000 units, so
// Relative(100) gives -1,000,000.
LARGE_INTEGER Relative(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// gtest builds a new fixture for each test, so every test starts with its own Machine and clock.
class Dispatcher : public ::testing::Test {
protected:
    sim::Machine machine; // manual clock
};

TEST_F(Dispatcher, WaitAnyReturnsLowestSignalledIndex) {
    KEVENT events[3];
    for (auto& e : events) KeInitializeEvent(&e, NotificationEvent, FALSE);
    // Event 2 is set before event 1, yet WaitAny must return index 1. The lowest signalled index
    // wins, not the one signalled first.
    KeSetEvent(&events[2], 0, FALSE);
    KeSetEvent(&events[1], 0, FALSE);
    PVOID objects[3] = {&events[0], &events[1], &events[2]};
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_0 + 1);
    // A zero timeout turns each wait into a poll. It returns STATUS_TIMEOUT instead of blocking.
    LARGE_INTEGER zero{};
    // Notification events stay signalled after a satisfied wait, so they have to be reset by hand.
    KeResetEvent(&events[1]);
    KeResetEvent(&events[2]);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_TIMEOUT);
    KeSetEvent(&events[0], 0, FALSE);
    KeSetEvent(&events[1], 0, FALSE);
    // With a count of 2, only events 0 and 1 are waited on, and both are set.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_WAIT_0);
}

TEST_F(Dispatcher, SynchronizationEventWakesOneWaiterAndResets) {
    KEVENT event;
    // The event starts signalled. The first poll takes that signal and the event resets itself, so
    // the second poll times out.
    KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST_F(Dispatcher, MutexIsReentrantForItsOwner) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    // The second acquire by the same thread succeeds instead of deadlocking.
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    std::atomic<NTSTATUS> other{-1};
    // The other thread polls while the owner still holds the mutex twice. join() completes before
    // its result is read.
    std::thread([&] {
        LARGE_INTEGER zero{};
        other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero);
    }).join();
    EXPECT_EQ(other.load(), STATUS_TIMEOUT);
    KeReleaseMutex(&mutex, FALSE);
    // One release out of two leaves the mutex held (state 0). The second release frees it (state
    // 1).
    EXPECT_EQ(KeReadStateMutex(&mutex), 0);
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

// The waits run on system threads, so that WaitForIdle knows when both are parked: a relative timeout
// counts from the clock at the wait's start, which must come before the clock moves.
TEST_F(Dispatcher, TimeoutsAndDelaysFollowTheManualClock) {
    struct Context {
        KEVENT Event;
        // -1 marks that the wait has not returned yet. Atomics are used because system threads
        // write these values while the test thread reads them.
        std::atomic<NTSTATUS> Result{-1};
        std::atomic<bool> Delayed{false};
    } context;
    KeInitializeEvent(&context.Event, NotificationEvent, FALSE);
    // Takes a referenced pointer to the new thread's object and then closes the handle. The
    // reference keeps the object waitable until join drops it.
    auto start = [](PKSTART_ROUTINE routine, Context* c) {
        HANDLE handle = nullptr;
        EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, c),
                  STATUS_SUCCESS);
        PVOID thread = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
                  STATUS_SUCCESS);
        ZwClose(handle);
        return thread;
    };
    auto join = [](PVOID thread) {
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
        ObDereferenceObject(thread);
    };
    PVOID waiter = start(
        [](PVOID p) {
            auto* c = static_cast<Context*>(p);
            LARGE_INTEGER timeout = Relative(100);
            c->Result = KeWaitForSingleObject(&c->Event, Executive, KernelMode, FALSE, &timeout);
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        &context);
    PVOID sleeper = start(
        [](PVOID p) {
            auto* c = static_cast<Context*>(p);
            LARGE_INTEGER delay = Relative(60000);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            c->Delayed = true;
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        &context);
    sim::WaitForIdle();
    EXPECT_EQ(context.Result.load(), -1) << "no time has passed on the machine";
    // 99 ms is one short of the waiter's 100 ms timeout.
    sim::AdvanceClockMs(99);
    sim::WaitForIdle();
    EXPECT_EQ(context.Result.load(), -1);
    // The 100th millisecond expires the timeout, so join can wait for the waiter to finish.
    sim::AdvanceClockMs(1);
    join(waiter);
    EXPECT_EQ(context.Result.load(), STATUS_TIMEOUT);
    // At 100 ms the sleeper is still 59,900 ms short of its 60,000 ms delay.
    EXPECT_FALSE(context.Delayed.load());
    sim::AdvanceClockMs(60000);
    join(sleeper);
    EXPECT_TRUE(context.Delayed.load());
}

// The DPC writes Fired and IrqlSeen, and the test reads them. IrqlSeen stays -1 if the DPC never
// ran.
struct TimerProbe {
    KTIMER Timer;
    KDPC Dpc;
    std::atomic<int> Fired{0};
    std::atomic<int> IrqlSeen{-1};
};

TEST_F(Dispatcher, PeriodicTimerRunsItsDpcAtDispatchLevel) {
    TimerProbe probe;
    KeInitializeTimerEx(&probe.Timer, NotificationTimer);
    KeInitializeDpc(
        &probe.Dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* p = static_cast<TimerProbe*>(context);
            p->IrqlSeen = KeGetCurrentIrql();
            p->Fired++;
        },
        &probe);
    // First due after 1000 ms, then every 1000 ms. The counts are read right after each
    // AdvanceClockMs, so each expiry's DPC has already run by then.
    KeSetTimerEx(&probe.Timer, Relative(1000), 1000, &probe.Dpc);
    sim::AdvanceClockMs(999);
    EXPECT_EQ(probe.Fired.load(), 0);
    sim::AdvanceClockMs(1);
    EXPECT_EQ(probe.Fired.load(), 1);
    EXPECT_EQ(probe.IrqlSeen.load(), DISPATCH_LEVEL);
    // A notification timer stays signalled after it expires.
    EXPECT_TRUE(KeReadStateTimer(&probe.Timer));
    // 2000 more ms crosses the 2000 and 3000 ms expiries, which brings the total to 3.
    sim::AdvanceClockMs(2000);
    EXPECT_EQ(probe.Fired.load(), 3);
    // Returns TRUE because the periodic timer was still queued. After cancelling, no more expiries
    // fire, and a second cancel returns FALSE.
    EXPECT_TRUE(KeCancelTimer(&probe.Timer));
    sim::AdvanceClockMs(5000);
    EXPECT_EQ(probe.Fired.load(), 3);
    EXPECT_FALSE(KeCancelTimer(&probe.Timer));
}

TEST_F(Dispatcher, SystemThreadIsWaitableAndEndsWithTerminate) {
    struct Context {
        KEVENT Go;
        std::atomic<int> Stage{0};
    } context;
    KeInitializeEvent(&context.Go, NotificationEvent, FALSE);
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(
                  &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                  [](PVOID p) {
                      auto* c = static_cast<Context*>(p);
                      KeWaitForSingleObject(&c->Go, Executive, KernelMode, FALSE, nullptr);
                      c->Stage = 1;
                      PsTerminateSystemThread(STATUS_SUCCESS);
                  },
                  &context),
              STATUS_SUCCESS);
    PVOID thread;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    LARGE_INTEGER zero{};
    // The thread is blocked on Go, so a poll of the thread object times out.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    KeSetEvent(&context.Go, 0, FALSE);
    // The thread object becomes signalled once the routine calls PsTerminateSystemThread.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(context.Stage.load(), 1);
    EXPECT_TRUE(PsIsThreadTerminating((PETHREAD)thread));
    ObDereferenceObject(thread);
}

TEST_F(Dispatcher, WorkItemsRunAtPassiveLevelInTheSystemProcess) {
    struct Context {
        WORK_QUEUE_ITEM Item;
        KEVENT Done;
        KIRQL Irql;
        PEPROCESS Process;
    } context;
    KeInitializeEvent(&context.Done, NotificationEvent, FALSE);
    ExInitializeWorkItem(
        &context.Item,
        [](PVOID p) {
            auto* c = static_cast<Context*>(p);
            c->Irql = KeGetCurrentIrql();
            c->Process = PsGetCurrentProcess();
            KeSetEvent(&c->Done, 0, FALSE);
        },
        &context);
    // The untimed wait below hangs the test if the work item never runs. The fields are set before
    // Done is signalled, so they are in place once the wait returns.
    ExQueueWorkItem(&context.Item, DelayedWorkQueue);
    KeWaitForSingleObject(&context.Done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(context.Irql, PASSIVE_LEVEL);
    EXPECT_EQ(context.Process, PsInitialSystemProcess);
}

} // namespace
