// Client registration and event delivery: events reach a registered user-mode thread in order as APCs,
// none after it unregisters, refusals register nothing, and housekeeping drops the entry of an ended thread.
#include "EngineTestSupport.h"

#include "ClientEvents.h"
#include "EngineRequests.h"
#include "KeyedTable.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// One APC as its routine saw it. Routine tells FirstRoutine (1) from SecondRoutine (2). Handle is
// the context and Code is the first argument; the tests expect these to be the volume handle and
// the event code. Thread is the thread that ran the APC.
struct Delivered {
    int Routine;
    ULONGLONG Handle;
    ULONG Code;
    PETHREAD Thread;
};
// Guards g_Delivered, which the user host thread fills from APCs while the test thread reads its
// size.
std::mutex g_Lock;
std::vector<Delivered> g_Delivered;

void Record(int routine, PVOID context, PVOID argument1) {
    std::lock_guard<std::mutex> guard(g_Lock);
    // The current thread is recorded so that the tests can check that each APC ran on the thread
    // that registered, not on the thread that called NotifyClients.
    g_Delivered.push_back({routine, (ULONGLONG)(ULONG_PTR)context, (ULONG)(ULONG_PTR)argument1, PsGetCurrentThread()});
}
VOID FirstRoutine(PVOID context, PVOID argument1, PVOID) { Record(1, context, argument1); }
VOID SecondRoutine(PVOID context, PVOID argument1, PVOID) { Record(2, context, argument1); }

size_t DeliveredCount() {
    std::lock_guard<std::mutex> guard(g_Lock);
    return g_Delivered.size();
}

// Any value serves here: NotifyClients passes it through, and each delivery is compared with it.
const ULONGLONG kVolume = 0x00007A5500001000ull; // a volume handle

// A null routine asks the engine to unregister the thread. The handle and routine travel as 64-bit
// values whatever the pointer width.
NTSTATUS Register(ControlClient& client, HANDLE thread, VOID (*routine)(PVOID, PVOID, PVOID)) {
    NotifyRegistration registration{(uint64_t)(ULONG_PTR)thread, (uint64_t)(ULONG_PTR)routine};
    return client.Send(IOCTL_MEMV_REGISTER_NOTIFY, &registration, sizeof(registration), nullptr, 0);
}

// Waits alertably until the thread has run Count APCs in all; the manual clock never ends the wait.
void WaitForDeliveries(size_t count) {
    LARGE_INTEGER hour;
    // Relative times are negative, in 100 ns units, so this is one hour. The wait ends early only
    // when an APC runs, after which the loop checks the count again.
    hour.QuadPart = -36000000000LL;
    while (DeliveredCount() < count) NtDelayExecution(TRUE, &hour);
}

// The read uses acquire order because other threads add and drop entries while the test reads the
// count.
LONG64 ClientCount() { return ReadAcquire64(&ClientTable->List->Count); }

// A user thread of a process on its own host thread, so that the test acts while it waits.
class UserThread {
public:
    // The process is captured by reference, so it must outlive the host thread. The destructor
    // joins if Join was not called, so a test that returns early still waits for the body.
    UserThread(sim::UserProcess& process, std::function<void()> body)
        : m_Host([&process, body] { process.Run(body); }) {}
    ~UserThread() {
        if (m_Host.joinable()) m_Host.join();
    }
    void Join() { m_Host.join(); }

private:
    std::thread m_Host;
};

class ClientEvents : public StartedEngineTest {
protected:
    // g_Delivered is global, so deliveries left over from an earlier test are cleared before this
    // one starts.
    void SetUp() override {
        StartedEngineTest::SetUp();
        m_App = std::make_unique<sim::UserProcess>("app.exe");
        std::lock_guard<std::mutex> guard(g_Lock);
        g_Delivered.clear();
    }
    void TearDown() override {
        // The process is released before the started engine's own teardown runs.
        m_App.reset();
        StartedEngineTest::TearDown();
    }
    sim::UserProcess& App() { return *m_App; }

private:
    std::unique_ptr<sim::UserProcess> m_App;
};

TEST_F(ClientEvents, EventsArriveInOrderUntilTheThreadUnregisters) {
    std::atomic<int> stage{0};
    NTSTATUS registered = 0, again = 0, unregistered = 0, afterwards = 0;
    PETHREAD listener = nullptr;
    UserThread user(App(), [&] {
        ControlClient client;
        listener = PsGetCurrentThread();
        // This baseline lets the next checks show that each registered entry holds exactly one
        // reference to its thread.
        const LONG_PTR unregisteredReferences = ObGetObjectPointerCount(listener);
        registered = Register(client, NtCurrentThread(), FirstRoutine);
        EXPECT_EQ(ObGetObjectPointerCount(listener), unregisteredReferences + 1) << "the entry's reference";
        // Registering the same thread again keeps one entry and one reference; only the routine
        // changes, as the deliveries' Routine of 2 shows.
        again = Register(client, NtCurrentThread(), SecondRoutine); // replaces the routine
        EXPECT_EQ(ObGetObjectPointerCount(listener), unregisteredReferences + 1) << "still one from the engine";
        // The stage steps hand control back and forth: 1 after registration, 2 after
        // unregistration, and 3 once the test has sent the late event.
        stage = 1;
        WaitForDeliveries(3);
        unregistered = Register(client, NtCurrentThread(), nullptr);
        EXPECT_EQ(ObGetObjectPointerCount(listener), unregisteredReferences) << "the entry's reference is gone";
        stage = 2;
        while (stage != 3) std::this_thread::yield();
        // An alertable wait of zero returns STATUS_USER_APC instead of success if an APC is
        // pending, so success shows that the late LETTERS_CHANGED event reached no one.
        LARGE_INTEGER zero{};
        afterwards = NtDelayExecution(TRUE, &zero); // no APC was queued after the unregistration
    });
    while (stage != 1) std::this_thread::yield();
    EXPECT_EQ(ClientCount(), 1) << "one entry per thread";
    NotifyClients(kVolume, MEMV_EVENT_VOLUME_CREATED, TRUE);
    NotifyClients(kVolume, MEMV_EVENT_VOLUME_REMOVING, TRUE);
    AcquireGlobalMutex();
    NotifyClients(kVolume, MEMV_EVENT_VOLUME_REMOVED, FALSE); // the caller holds the mutex
    ReleaseGlobalMutex();
    while (stage != 2) std::this_thread::yield();
    EXPECT_EQ(ClientCount(), 0);
    // This event is sent after the entry is gone. The zero-time wait on the user thread then
    // checks that it was not delivered.
    NotifyClients(kVolume, MEMV_EVENT_LETTERS_CHANGED, TRUE);
    stage = 3;
    user.Join();

    EXPECT_EQ(registered, STATUS_SUCCESS);
    EXPECT_EQ(again, STATUS_SUCCESS);
    EXPECT_EQ(unregistered, STATUS_SUCCESS);
    EXPECT_EQ(afterwards, STATUS_SUCCESS);
    // ASSERT stops the test before the loop indexes three entries that may not exist.
    ASSERT_EQ(g_Delivered.size(), 3u);
    const ULONG order[] = {MEMV_EVENT_VOLUME_CREATED, MEMV_EVENT_VOLUME_REMOVING, MEMV_EVENT_VOLUME_REMOVED};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(g_Delivered[i].Code, order[i]);
        EXPECT_EQ(g_Delivered[i].Handle, kVolume);
        EXPECT_EQ(g_Delivered[i].Routine, 2) << "the second registration's routine";
        EXPECT_EQ(g_Delivered[i].Thread, listener);
    }
}

TEST_F(ClientEvents, RefusedRegistrationsRegisterNothing) {
    sim::UserProcess other{"other.exe"};
    PETHREAD foreign = nullptr;
    other.Run([&] {
        foreign = PsGetCurrentThread();
        // The reference keeps the PETHREAD usable after other.exe's thread has ended. The fourth
        // case opens a handle to it, and the reference is released at the end.
        ObfReferenceObject(foreign);
    });
    struct Case {
        const char* Name;
        std::function<HANDLE()> Handle;
        PVOID Routine;
        NTSTATUS Expected;
    };
    // Each handle is made inside App().Run, so NtCurrentProcess and NtCurrentThread refer to
    // app.exe. The routine is non-null in every case but the last, which asks to unregister.
    const Case cases[] = {
        {"a process handle", [] { return NtCurrentProcess(); }, (PVOID)FirstRoutine, STATUS_OBJECT_TYPE_MISMATCH},
        {"no such handle", [] { return (HANDLE)0x7FF0; }, (PVOID)FirstRoutine, STATUS_INVALID_HANDLE},
        {"a handle without THREAD_SET_CONTEXT",
         [] {
             HANDLE h = nullptr;
             // The handle is opened with only SYNCHRONIZE and query rights. It names a thread of
             // the right process but lacks THREAD_SET_CONTEXT.
             EXPECT_EQ(ObOpenObjectByPointer(PsGetCurrentThread(), 0, nullptr, SYNCHRONIZE | THREAD_QUERY_INFORMATION,
                                             *PsThreadType, UserMode, &h),
                       STATUS_SUCCESS);
             return h;
         },
         (PVOID)FirstRoutine, STATUS_ACCESS_DENIED},
        {"a thread of another process",
         [&] {
             HANDLE h = nullptr;
             EXPECT_EQ(ObOpenObjectByPointer(foreign, 0, nullptr, THREAD_ALL_ACCESS, *PsThreadType, UserMode, &h),
                       STATUS_SUCCESS);
             return h;
         },
         (PVOID)FirstRoutine, STATUS_ACCESS_DENIED},
        {"unregistering a thread never registered", [] { return NtCurrentThread(); }, nullptr, STATUS_NOT_FOUND},
    };
    App().Run([&] {
        ControlClient client;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            NotifyRegistration registration{(uint64_t)(ULONG_PTR)c.Handle(), (uint64_t)(ULONG_PTR)c.Routine};
            EXPECT_EQ(client.Send(IOCTL_MEMV_REGISTER_NOTIFY, &registration, sizeof(registration), nullptr, 0),
                      c.Expected);
            // A refusal must leave the table empty after every case, not only after the last one.
            EXPECT_EQ(ClientCount(), 0);
        }
    });
    ObfDereferenceObject(foreign);
}

// The entry of a thread that ended is dropped by the next housekeeping pass: within 100 ms while a volume
// exists, and without volumes only once the housekeeping event wakes the thread, which does not poll.
TEST_F(ClientEvents, HousekeepingDropsTheEntryOfAnEndedThread) {
    struct Case {
        const char* Name;
        bool WithVolume;
        uint64_t ClockMs;         // the clock advanced after the thread has ended
        LONG64 EntriesAfterwards; // before any signal
    };
    const Case cases[] = {
        {"no volume: no pass in ten seconds", false, 10000, 1},
        {"a volume: a pass within 100 ms", true, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        uint64_t volume = 0;
        if (c.WithVolume) {
            // With a volume present, housekeeping passes run on the 100 ms clock step that the
            // second case relies on.
            App().Run([&] {
                ControlClient client;
                engineclient::VolumeRequest request;
                request.Size = 1 << 20;
                request.MountFlags = MEMV_MOUNT_MEMORY;
                MountResult result{};
                ASSERT_EQ(client.CreateVolume(engineclient::CreateVolumeInput(request), &result), STATUS_SUCCESS);
                ASSERT_EQ(+result.NtStatus, (uint32_t)STATUS_SUCCESS);
                volume = result.VolumeHandle;
            });
        }
        std::atomic<int> stage{0};
        PETHREAD ended = nullptr;
        UserThread user(App(), [&] {
            ControlClient client;
            ended = PsGetCurrentThread();
            // The extra reference keeps the pointer count readable after the thread has ended and
            // the engine has dropped its own reference.
            ObfReferenceObject(ended);
            EXPECT_EQ(Register(client, NtCurrentThread(), FirstRoutine), STATUS_SUCCESS);
            stage = 1;
            while (stage != 2) std::this_thread::yield();
        });
        while (stage != 1) std::this_thread::yield();
        sim::WaitForIdle(); // the pass woken by the registration is over; it kept the live thread
        ASSERT_EQ(ClientCount(), 1);
        stage = 2;
        user.Join(); // the thread ends without unregistering
        ASSERT_EQ(ClientCount(), 1) << "no pass since";
        // This count still includes the entry's reference, which the pass must release.
        LONG_PTR withEntry = ObGetObjectPointerCount(ended);
        NotifyClients(kVolume, MEMV_EVENT_VOLUME_CREATED, TRUE); // a thread that has ended takes no APC
        // Worked example: without a volume, 10000 ms go by and the entry is still there; with a
        // volume, 100 ms are enough to drop it.
        sim::AdvanceClockMs(c.ClockMs);
        sim::WaitForIdle();
        EXPECT_EQ(ClientCount(), c.EntriesAfterwards);
        // Setting the event forces a pass in both cases. With a volume the entry is already gone,
        // so this pass has nothing to drop.
        KeSetEvent(&HousekeepingEvent, IO_NO_INCREMENT, FALSE);
        sim::WaitForIdle();
        EXPECT_EQ(ClientCount(), 0);
        EXPECT_EQ(ObGetObjectPointerCount(ended), withEntry - 1) << "the engine's reference is gone";
        // The VOLUME_CREATED event sent after the thread ended produced no delivery.
        EXPECT_EQ(DeliveredCount(), 0u);
        ObfDereferenceObject(ended);
        // The volume is unmounted and housekeeping is given 100 ms of clock to destroy it, so the
        // next case, or teardown, starts with no volume.
        if (volume) {
            App().Run([&] {
                ControlClient client;
                EXPECT_EQ(client.Unmount(volume, true, false), STATUS_SUCCESS);
            });
            sim::AdvanceClockMs(100);
            sim::WaitForIdle();
        }
    }
}

} // namespace
