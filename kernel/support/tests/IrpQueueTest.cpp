// The cancel-safe IRP queue: order, cancellation at every point of a request's life, failure paths.
#include "SupportTest.h"

#include "IrpTestSupport.h"
#include "PoolTags.h"

#include <sim/Hooks.h>
#include <sim/Machine.h>
#include <sim/User.h>

namespace {

// Each test gets a device on its own driver, an empty queue and three allocated IRPs, and Release
// checks that the test gave back every device, thread and process reference it took.
class QueueTest : public PoolsTest {
protected:
    void SetUp() override {
        PoolsTest::SetUp();
        ASSERT_EQ(Machine().LoadDriver(SUPPORT_TEST_DRIVER, u"QueueTest"), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(Machine().Driver(u"QueueTest"), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &m_Device),
                  STATUS_SUCCESS);
        ASSERT_EQ(CreateIrpQueue(&m_Queue), STATUS_SUCCESS);
        m_Thread = PsGetCurrentThread();
        m_Process = IoThreadToProcess(m_Thread);
        // Background work of the machine (boot-time work items) takes System-process references for a while.
        sim::WaitForIdle();
        // The counts are read only after WaitForIdle, so references that boot-time work still
        // holds are not counted as leaks; Release waits again before it compares.
        m_References[0] = ObGetObjectPointerCount(m_Device);
        m_References[1] = ObGetObjectPointerCount(m_Thread);
        m_References[2] = ObGetObjectPointerCount(m_Process);
        for (TestIrp& irp : m_Irps) irp.Allocate();
    }

    // The queue must be empty before it is destroyed, and the device is deleted last because the
    // reference checks read its count.
    void Release() override {
        if (m_Queue) {
            QueuedIrpEntry* entry = nullptr;
            EXPECT_EQ(TakeNextIrp(m_Queue, &entry), STATUS_NO_MORE_ENTRIES) << "a test left a request queued";
            EXPECT_EQ(DestroyIrpQueue(&m_Queue), STATUS_SUCCESS);
            EXPECT_EQ(m_Queue, nullptr);
        }
        for (TestIrp& irp : m_Irps) irp.Free();
        sim::WaitForIdle();
        EXPECT_EQ(ObGetObjectPointerCount(m_Device), m_References[0]) << "device references left";
        EXPECT_EQ(ObGetObjectPointerCount(m_Thread), m_References[1]) << "thread references left";
        EXPECT_EQ(ObGetObjectPointerCount(m_Process), m_References[2]) << "process references left";
        if (m_Device) IoDeleteDevice(m_Device);
        PoolsTest::Release();
    }

    // A successful dispatch returns STATUS_PENDING with the IRP armed and marked pending; a failed
    // one has already completed the IRP, as the allocation-failure test shows.
    NTSTATUS Dispatch(TestIrp& irp) { return DispatchToQueue(m_Queue, irp.Irp, m_Device); }

    // A failed take is reported here and returns a null entry, so callers assert the result before
    // using it.
    QueuedIrpEntry* Take() {
        QueuedIrpEntry* entry = nullptr;
        EXPECT_EQ(TakeNextIrp(m_Queue, &entry), STATUS_SUCCESS);
        return entry;
    }

    PDEVICE_OBJECT m_Device = nullptr;
    PETHREAD m_Thread = nullptr;
    PEPROCESS m_Process = nullptr;
    // In order: device, current thread, its process.
    LONG_PTR m_References[3] = {};
    IrpQueue* m_Queue = nullptr;
    TestIrp m_Irps[3];
};

TEST_F(QueueTest, RequestsComeOutInArrivalOrderWithTheirReferences) {
    // The entry starts as a non-null sentinel, so the check below shows that an empty queue clears
    // the output.
    QueuedIrpEntry* entry = reinterpret_cast<QueuedIrpEntry*>(0x1);
    EXPECT_EQ(TakeNextIrp(m_Queue, &entry), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(entry, nullptr);

    // The second request names a thread of a user process; the others are taken from the current thread.
    sim::UserProcess user("app.exe");
    PETHREAD userThread = nullptr;
    // The reference keeps the user thread alive after Run returns; it is dropped at the end of the
    // test.
    user.Run([&] {
        userThread = PsGetCurrentThread();
        ObfReferenceObject(userThread);
    });
    // Only this IRP names another thread, so the taken entry must take its thread and process from
    // the IRP rather than from the thread that dispatched it.
    m_Irps[1].Irp->Tail.Overlay.Thread = userThread;

    for (TestIrp& irp : m_Irps) {
        ASSERT_EQ(Dispatch(irp), STATUS_PENDING);
        EXPECT_TRUE(irp.MarkedPending());
        EXPECT_EQ(irp.Irp->CancelRoutine, &QueuedIrpCancelRoutine);
        EXPECT_NE(irp.Irp->Tail.Overlay.DriverContext[0], nullptr);
    }
    EXPECT_EQ(ReadAcquire64(&m_Queue->List->Count), 3);

    for (TestIrp& irp : m_Irps) {
        QueuedIrpEntry* taken = Take();
        ASSERT_NE(taken, nullptr);
        // The second loop walks m_Irps in the same order as the dispatch loop, so each match shows
        // first-in, first-out order.
        EXPECT_EQ(taken->Irp, irp.Irp);
        EXPECT_EQ(taken->QueuedIrp, irp.Irp);
        EXPECT_EQ(taken->Object, m_Device);
        bool named = &irp == &m_Irps[1];
        EXPECT_EQ(taken->Thread, named ? userThread : m_Thread);
        EXPECT_EQ(taken->Process, named ? user.Process() : m_Process);
        // A zero cancel state and a cleared cancel routine mean the cancel path can no longer
        // complete this request, so completing it is the consumer's job alone.
        EXPECT_EQ(taken->CancelState, 0u);
        EXPECT_EQ(irp.Irp->CancelRoutine, nullptr) << "disarmed once taken";
        EXPECT_EQ(irp.Completions.load(), 0);
        // Serve completes the request and releases the entry, clearing the caller's pointer;
        // PendingReturned is set because the dispatch marked the IRP pending.
        Serve(&taken);
        EXPECT_EQ(taken, nullptr);
        EXPECT_EQ(irp.Completions.load(), 1);
        EXPECT_EQ(irp.Status.load(), STATUS_SUCCESS);
        EXPECT_TRUE(irp.PendingReturned.load());
    }
    EXPECT_EQ(TakeNextIrp(m_Queue, &entry), STATUS_NO_MORE_ENTRIES);
    ObfDereferenceObject(userThread);
}

TEST_F(QueueTest, ARequestQueuedAtDispatchLevelCarriesNoThreadOrProcess) {
    KIRQL irql;
    // Even when the request is queued at DISPATCH_LEVEL, the entry still records the device.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    NTSTATUS status = Dispatch(m_Irps[0]);
    KeLowerIrql(irql);
    ASSERT_EQ(status, STATUS_PENDING);
    QueuedIrpEntry* taken = Take();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->Thread, nullptr);
    EXPECT_EQ(taken->Process, nullptr);
    EXPECT_EQ(taken->Object, m_Device);
    Serve(&taken);
}

TEST_F(QueueTest, ARequestCancelledBeforeItIsQueuedIsRefusedAndLeftToTheCaller) {
    // No cancel routine is set yet, so IoCancelIrp returns FALSE but leaves the IRP flagged as
    // cancelled, and QueueIrp checks that flag before it arms anything or allocates.
    EXPECT_FALSE(IoCancelIrp(m_Irps[0].Irp));
    EXPECT_EQ(QueueIrp(m_Queue, m_Irps[0].Irp, m_Device), STATUS_CANCELLED);
    EXPECT_EQ(m_Irps[0].Irp->CancelRoutine, nullptr);
    EXPECT_FALSE(m_Irps[0].MarkedPending());
    EXPECT_EQ(m_Irps[0].Irp->Tail.Overlay.DriverContext[0], nullptr);
    EXPECT_TRUE(sim::LivePoolBlocks("Xiqe").empty());
    EXPECT_TRUE(sim::LivePoolBlocks("Xlel").empty());

    // The caller completes the refused IRP, and PendingReturned stays false because it was never
    // marked pending.
    CompleteWith(m_Irps[0].Irp, STATUS_CANCELLED);
    EXPECT_EQ(m_Irps[0].Completions.load(), 1);
    EXPECT_FALSE(m_Irps[0].PendingReturned.load());
}

TEST_F(QueueTest, ARequestCancelledWhileQueuedIsCompletedByTheCancelRoutineAndNeverTaken) {
    ASSERT_EQ(Dispatch(m_Irps[0]), STATUS_PENDING);
    ASSERT_EQ(Dispatch(m_Irps[1]), STATUS_PENDING);
    // The cancel routine completes the queued IRP at once and removes its entry, so the count
    // drops from two to one.
    EXPECT_TRUE(IoCancelIrp(m_Irps[0].Irp));
    EXPECT_EQ(m_Irps[0].Completions.load(), 1);
    EXPECT_EQ(m_Irps[0].Status.load(), STATUS_CANCELLED);
    EXPECT_TRUE(m_Irps[0].PendingReturned.load());
    EXPECT_EQ(ReadAcquire64(&m_Queue->List->Count), 1);

    QueuedIrpEntry* taken = Take();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->Irp, m_Irps[1].Irp);
    Serve(&taken);
    // Serving the second request leaves the cancelled one with its single completion.
    EXPECT_EQ(m_Irps[0].Completions.load(), 1);
    EXPECT_EQ(sim::LivePoolBlocks("Xiqe").size(), 0u);
}

TEST_F(QueueTest, ACancelAfterTheConsumerTookTheRequestRunsNothing) {
    ASSERT_EQ(Dispatch(m_Irps[0]), STATUS_PENDING);
    QueuedIrpEntry* taken = Take();
    ASSERT_NE(taken, nullptr);
    // Taking the request cleared its cancel routine, so the cancel has nothing to call and the
    // consumer still completes it with success.
    EXPECT_FALSE(IoCancelIrp(m_Irps[0].Irp));
    EXPECT_EQ(m_Irps[0].Completions.load(), 0);
    EXPECT_EQ(taken->CancelState, 0u);
    Serve(&taken);
    EXPECT_EQ(m_Irps[0].Completions.load(), 1);
    EXPECT_EQ(m_Irps[0].Status.load(), STATUS_SUCCESS);
}

TEST_F(QueueTest, TheConsumerSkipsARequestWhoseCancelRoutineIsAlreadyRunning) {
    ASSERT_EQ(Dispatch(m_Irps[0]), STATUS_PENDING);
    ASSERT_EQ(Dispatch(m_Irps[1]), STATUS_PENDING);
    // The cancel routine has been called for the first request and has let go of the cancel spin lock, but
    // has not taken the queue lock yet: the consumer runs exactly then.
    QueuedIrpEntry* taken = nullptr;
    NTSTATUS takeStatus = STATUS_UNSUCCESSFUL;
    int completionsWhileTaking = -1;
    // The hook runs inside IoCancelIrp after the cancel spin lock is released, which is the window
    // between cancellation starting and the cancel routine taking the queue lock.
    sim::SetCancelReleaseHook([&] {
        takeStatus = TakeNextIrp(m_Queue, &taken);
        completionsWhileTaking = m_Irps[0].Completions.load();
    });
    EXPECT_TRUE(IoCancelIrp(m_Irps[0].Irp));

    // The first request was still uncompleted when the take ran, yet the second came out: the
    // consumer leaves an entry whose cancel has begun to the cancel routine.
    EXPECT_EQ(completionsWhileTaking, 0);
    ASSERT_EQ(takeStatus, STATUS_SUCCESS);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->Irp, m_Irps[1].Irp) << "the request being cancelled is skipped";
    EXPECT_EQ(m_Irps[0].Completions.load(), 1);
    EXPECT_EQ(m_Irps[0].Status.load(), STATUS_CANCELLED);
    EXPECT_EQ(m_Irps[1].Completions.load(), 0);
    Serve(&taken);
    EXPECT_EQ(m_Irps[1].Completions.load(), 1);
}

TEST_F(QueueTest, AFailedAllocationLeavesTheRequestUnarmedAndNotPending) {
    // Each tag fails at its next allocation; the holder's list is still empty, so it reaches the pool.
    for (ULONG tag : {TAG_IRP_QUEUE_ENTRY, TAG_HOLDER_POOL, TAG_TABLE_ELEMENT}) {
        SCOPED_TRACE(sim::TagText(tag));
        TestIrp irp;
        irp.Allocate();
        sim::FailPoolAllocation(tag, 1);
        // The dispatch completes the IRP itself with the failure status, before any cancel routine
        // is armed and without marking it pending.
        EXPECT_EQ(Dispatch(irp), STATUS_INSUFFICIENT_RESOURCES);
        sim::ClearPoolFaults();
        // Completing an IRP whose cancel routine is set would have stopped the machine in the dispatch.
        EXPECT_EQ(irp.Completions.load(), 1);
        EXPECT_EQ(irp.Status.load(), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_FALSE(irp.PendingReturned.load());
        EXPECT_EQ(irp.Irp->CancelRoutine, nullptr);
        EXPECT_TRUE(sim::LivePoolBlocks("Xiqe").empty());
        EXPECT_TRUE(sim::LivePoolBlocks("Xlel").empty());
        // No entry stays in the list, so every pass starts from an empty queue.
        EXPECT_EQ(ReadAcquire64(&m_Queue->List->Count), 0);
        irp.Free();
    }
}

TEST_F(QueueTest, NullArgumentsAndAQueueThatCannotBeMadeAreRefused) {
    PIRP irp = m_Irps[0].Irp;
    EXPECT_EQ(QueueIrp(nullptr, irp, m_Device), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(QueueIrp(m_Queue, nullptr, m_Device), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(QueueIrp(m_Queue, irp, nullptr), STATUS_INVALID_PARAMETER);
    // None of the refusals arms a cancel routine or marks the IRP pending.
    EXPECT_EQ(irp->CancelRoutine, nullptr);
    EXPECT_FALSE(m_Irps[0].MarkedPending());
    QueuedIrpEntry* entry = nullptr;
    EXPECT_EQ(TakeNextIrp(nullptr, &entry), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CreateIrpQueue(nullptr), STATUS_INVALID_PARAMETER);

    for (ULONG tag : {TAG_IRP_QUEUE, TAG_TABLE_LIST}) {
        SCOPED_TRACE(sim::TagText(tag));
        // The output starts as a non-null sentinel, so the check below shows that a failed
        // creation clears it.
        IrpQueue* queue = reinterpret_cast<IrpQueue*>(0x1);
        sim::FailPoolAllocation(tag, 1);
        EXPECT_EQ(CreateIrpQueue(&queue), STATUS_INSUFFICIENT_RESOURCES);
        sim::ClearPoolFaults();
        EXPECT_EQ(queue, nullptr);
        // When the second allocation fails, the block from the first one is freed too.
        EXPECT_EQ(sim::LivePoolBlocks("Xiqh").size(), 1u) << "only the fixture's queue";
    }
}

} // namespace
