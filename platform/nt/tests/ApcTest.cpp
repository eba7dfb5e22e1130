// User-mode APCs delivered at alertable waits, work items, and process-creation callbacks on the
// creating thread.
#include <sim/Machine.h>
#include <sim/Pool.h>
#include <sim/User.h>
#include <wdm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Counters and last context written by the APC routines below. The Apc fixture's SetUp zeroes
// them, so each of its tests starts from nought even though gtest runs every test in one process.
std::atomic<int> g_Delivered{0};
std::atomic<int> g_KernelRoutines{0};
std::atomic<int> g_Rundowns{0};
std::atomic<PVOID> g_SeenContext{nullptr};

// Normal routine, the user-mode part of an APC: it records the context it was given, so a test can
// compare it with the one passed to KeInitializeApc.
VOID CountingNormal(PVOID context, PVOID, PVOID) {
    g_SeenContext = context;
    g_Delivered++;
}
VOID CountingKernel(PKAPC, PKNORMAL_ROUTINE*, PVOID*, PVOID*, PVOID*) { g_KernelRoutines++; }
VOID CountingRundown(PKAPC) { g_Rundowns++; }
// Cancels the user part, as a kernel routine may.
VOID CancellingKernel(PKAPC, PKNORMAL_ROUTINE* normal, PVOID*, PVOID*, PVOID*) {
    g_KernelRoutines++;
    *normal = nullptr;
}

// A user thread of a process, run on its own host thread so that the test can act while it waits.
class UserThread {
public:
    // Starts a host thread that enters the process through Run, takes a reference on its thread
    // object and only then sets m_Started before running body. The constructor spins on m_Started,
    // so Thread() never returns null to the caller, and the reference keeps the thread object
    // usable after the thread has ended.
    explicit UserThread(sim::UserProcess& process, std::function<void()> body) {
        m_Host = std::thread([this, &process, body] {
            process.Run([this, body] {
                m_Thread = PsGetCurrentThread();
                ObfReferenceObject(m_Thread);
                m_Started = true;
                body();
            });
        });
        while (!m_Started) std::this_thread::yield();
    }
    // Joins if Join was not called, then drops the reference taken in the constructor.
    ~UserThread() {
        if (m_Host.joinable()) m_Host.join();
        ObfDereferenceObject(m_Thread);
    }
    void Join() { m_Host.join(); }
    PKTHREAD Thread() const { return reinterpret_cast<PKTHREAD>(m_Thread.load()); }

private:
    // Written on the host thread and read on the test's thread, hence atomic.
    std::atomic<PETHREAD> m_Thread{nullptr};
    std::atomic<bool> m_Started{false};
    std::thread m_Host;
};

class Apc : public ::testing::Test {
protected:
    void SetUp() override {
        g_Delivered = g_KernelRoutines = g_Rundowns = 0;
        g_SeenContext = nullptr;
    }
    sim::Machine machine;
    sim::UserProcess process{"app.exe"};
    KAPC apc{};

    // Every APC of this fixture has CountingNormal as its user-mode routine and 0x5151 as its
    // context; only the kernel and rundown routines vary per test.
    void Init(PKTHREAD thread, PKKERNEL_ROUTINE kernel = CountingKernel, PKRUNDOWN_ROUTINE rundown = CountingRundown) {
        KeInitializeApc(&apc, thread, OriginalApcEnvironment, kernel, rundown, CountingNormal, UserMode, (PVOID)0x5151);
    }
};

// The body waits for queued, so the APC is in the queue before either delay begins.
TEST_F(Apc, RunsOnlyWhenTheThreadWaitsAlertably) {
    std::atomic<bool> queued{false};
    std::atomic<NTSTATUS> firstWait{0};
    NTSTATUS secondWait = 0;
    int deliveredAfterFirst = -1;
    UserThread user(process, [&] {
        while (!queued) std::this_thread::yield();
        LARGE_INTEGER tenMs;
        // Negative means relative, in 100-ns units: -100000 is 10 ms, and -36000000000 below is
        // 3600 s.
        tenMs.QuadPart = -100000;
        firstWait = NtDelayExecution(FALSE, &tenMs); // not alertable: the APC waits
        deliveredAfterFirst = g_Delivered;
        LARGE_INTEGER hour;
        hour.QuadPart = -36000000000LL;
        secondWait = NtDelayExecution(TRUE, &hour); // alertable: ends at once for the queued APC
    });
    Init(user.Thread());
    ASSERT_TRUE(KeInsertQueueApc(&apc, (PVOID)1, (PVOID)2, 0));
    // The same KAPC cannot be inserted again while the first insertion is still queued.
    EXPECT_FALSE(KeInsertQueueApc(&apc, nullptr, nullptr, 0)) << "an APC is queued once";
    queued = true;
    // Each pass moves the simulated clock by 10 ms so the first, non-alertable delay can expire;
    // the loop ends once g_Delivered or firstWait is non-zero.
    while (g_Delivered == 0 && firstWait == 0) {
        sim::AdvanceClockMs(10);
        std::this_thread::yield();
    }
    user.Join();
    EXPECT_EQ(firstWait.load(), STATUS_SUCCESS);
    // Read between the two delays, this shows the APC did not run during the non-alertable one.
    EXPECT_EQ(deliveredAfterFirst, 0);
    EXPECT_EQ(secondWait, STATUS_USER_APC);
    EXPECT_EQ(g_KernelRoutines, 1) << "the kernel routine runs first";
    EXPECT_EQ(g_Delivered, 1);
    // The normal routine receives the context from KeInitializeApc, not the system arguments 1 and
    // 2 passed at insertion.
    EXPECT_EQ(g_SeenContext, (PVOID)0x5151);
    // A delivered APC is not run down.
    EXPECT_EQ(g_Rundowns, 0);
}

TEST_F(Apc, AKernelRoutineMayCancelTheUserPart) {
    // Polls with zero-length alertable delays until the kernel routine has run, so the thread ends
    // right after delivery.
    UserThread user(process, [&] {
        LARGE_INTEGER zero{};
        while (g_KernelRoutines == 0) NtDelayExecution(TRUE, &zero);
    });
    Init(user.Thread(), CancellingKernel);
    ASSERT_TRUE(KeInsertQueueApc(&apc, nullptr, nullptr, 0));
    user.Join();
    EXPECT_EQ(g_KernelRoutines, 1);
    // Setting *normal to null left the normal routine unrun.
    EXPECT_EQ(g_Delivered, 0);
}

TEST_F(Apc, AnEndedThreadRefusesAndOneEndingRunsItsApcsDown) {
    std::atomic<bool> queued{false};
    UserThread user(process, [&] {
        while (!queued) std::this_thread::yield(); // never waits alertably
    });
    Init(user.Thread());
    ASSERT_TRUE(KeInsertQueueApc(&apc, nullptr, nullptr, 0));
    queued = true;
    // The thread exits with the APC still queued, so the rundown routine runs in place of
    // delivery.
    user.Join();
    EXPECT_EQ(g_Rundowns, 1) << "the thread ended with the APC queued";
    EXPECT_EQ(g_Delivered, 0);
    KAPC late{};
    // user.Thread() is still usable here because UserThread holds a reference on the ended thread.
    KeInitializeApc(&late, user.Thread(), OriginalApcEnvironment, CountingKernel, CountingRundown, CountingNormal,
                    UserMode, nullptr);
    EXPECT_FALSE(KeInsertQueueApc(&late, nullptr, nullptr, 0)) << "a terminated thread takes no APC";

    // Without a rundown routine the kernel frees the APC block itself.
    std::atomic<bool> go{false};
    UserThread second(process, [&] {
        while (!go) std::this_thread::yield();
    });
    // A pool-allocated KAPC with no rundown routine; the check at the end looks for live blocks
    // tagged Kapt.
    auto* pooled = static_cast<PKAPC>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KAPC), 'tpaK'));
    KeInitializeApc(pooled, second.Thread(), OriginalApcEnvironment, CountingKernel, nullptr, CountingNormal, UserMode,
                    nullptr);
    ASSERT_TRUE(KeInsertQueueApc(pooled, nullptr, nullptr, 0));
    go = true;
    second.Join();
    // No live block with the tag after the thread ended, so the queued APC block was freed by the
    // kernel.
    EXPECT_EQ(sim::LivePoolBlocks("Kapt").size(), 0u);
}

TEST_F(Apc, SystemThreadsAndKernelModeApcsAreRefused) {
    KAPC k{};
    KeInitializeApc(&k, KeGetCurrentThread(), OriginalApcEnvironment, CountingKernel, nullptr, CountingNormal, UserMode,
                    nullptr);
    // The test's own thread is a kernel thread of the System process that never returns to user mode.
    EXPECT_FALSE(KeInsertQueueApc(&k, nullptr, nullptr, 0));
    KAPC special{};
    KeInitializeApc(&special, KeGetCurrentThread(), OriginalApcEnvironment, CountingKernel, nullptr, nullptr, UserMode,
                    nullptr);
    // With a null normal routine KeInitializeApc sets ApcMode to KernelMode, even though UserMode
    // was passed.
    EXPECT_EQ(special.ApcMode, KernelMode) << "no normal routine: a special kernel APC";
    EXPECT_FALSE(KeInsertQueueApc(&special, nullptr, nullptr, 0));
}

// Work items.
std::atomic<LONG_PTR> g_ReferencesInRoutine{0};
// Records the device's pointer count while the work item runs, then wakes the test through the
// event passed as context.
VOID RecordReferences(PDEVICE_OBJECT device, PVOID context) {
    g_ReferencesInRoutine = ObGetObjectPointerCount(device);
    KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
}

TEST(WorkItem, RunsOnAWorkerAndHoldsItsDeviceMeanwhile) {
    sim::Machine machine;
    ASSERT_EQ(machine.LoadDriver(ECHO_DRIVER_PATH, u"Echo"), STATUS_SUCCESS);
    PDEVICE_OBJECT device = machine.Driver(u"Echo")->DeviceObject;
    LONG_PTR before = ObGetObjectPointerCount(device);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    ASSERT_NE(item, nullptr);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoQueueWorkItem(item, RecordReferences, DelayedWorkQueue, &done);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Lets the worker finish after it has set the event, so the reference held for the item is
    // dropped before the count is read.
    sim::WaitForIdle();
    // The item holds one extra reference on the device while its routine runs; afterwards the
    // count is back to before.
    EXPECT_EQ(g_ReferencesInRoutine, before + 1);
    EXPECT_EQ(ObGetObjectPointerCount(device), before);
    // The same item may be queued again once it has run.
    KeClearEvent(&done);
    IoQueueWorkItem(item, RecordReferences, DelayedWorkQueue, &done);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    sim::WaitForIdle();
    IoFreeWorkItem(item);
    // Freeing the item leaves no live block with the IoWk tag.
    EXPECT_EQ(sim::LivePoolBlocks("IoWk").size(), 0u);
}

// Process-creation notifications.
std::atomic<int> g_Entered{0};
std::atomic<HANDLE> g_CreatorThread{nullptr};
std::atomic<HANDLE> g_NotifiedProcess{nullptr};
KEVENT g_Release;

// Exit notifications (create FALSE) return at once. Each creation records the calling thread and
// the new process id, then blocks on g_Release, which holds the creating thread inside the
// callback.
VOID HoldingNotify(HANDLE, HANDLE processId, BOOLEAN create) {
    if (!create) return;
    g_CreatorThread = PsGetCurrentThreadId();
    g_NotifiedProcess = processId;
    g_Entered++;
    KeWaitForSingleObject(&g_Release, Executive, KernelMode, FALSE, nullptr);
}

TEST(ProcessNotify, ACreatedProcessWaitsInTheCallbackOnItsCreatorsThread) {
    sim::Machine machine;
    g_Entered = 0;
    KeInitializeEvent(&g_Release, NotificationEvent, FALSE);
    ASSERT_EQ(PsSetCreateProcessNotifyRoutine(HoldingNotify, FALSE), STATUS_SUCCESS);
    // A second registration of the same routine is refused.
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(HoldingNotify, FALSE), STATUS_INVALID_PARAMETER) << "registered once";

    std::atomic<bool> created{false};
    std::atomic<HANDLE> creatorThread{nullptr};
    std::unique_ptr<sim::UserProcess> process;
    // Creation runs on its own host thread because it stays inside HoldingNotify until g_Release
    // is set.
    std::thread creator([&] {
        creatorThread = PsGetCurrentThreadId();
        process = std::make_unique<sim::UserProcess>("held.exe");
        created = true;
    });
    while (g_Entered == 0) std::this_thread::yield();
    EXPECT_FALSE(created) << "the creation waits in the callback";
    EXPECT_EQ(g_CreatorThread.load(), creatorThread.load());

    // Removal waits for the callback that is running.
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        EXPECT_EQ(PsSetCreateProcessNotifyRoutine(HoldingNotify, TRUE), STATUS_SUCCESS);
        removed = true;
    });
    // The yields give the remover time to return if removal did not wait; removed still being
    // false shows that it waits.
    for (int i = 0; i < 100; i++) std::this_thread::yield();
    EXPECT_FALSE(removed);
    // Releasing the callback lets both the creation and the pending removal finish.
    KeSetEvent(&g_Release, 0, FALSE);
    creator.join();
    remover.join();
    EXPECT_TRUE(created);
    EXPECT_EQ(g_NotifiedProcess.load(), PsGetProcessId(process->Process()));
    // Already removed, so a second removal finds no such routine.
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(HoldingNotify, TRUE), STATUS_PROCEDURE_NOT_FOUND);
    sim::UserProcess after("after.exe"); // no routine: nothing waits
    EXPECT_EQ(g_Entered, 1);
    process.reset();
}

} // namespace
