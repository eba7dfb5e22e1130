// A standard user's program that speaks only through its own process connection and tries to harm the
// machine: handles closed under the threads that use them, more connections, user APCs and odd user names
// than the machine allows. The machine must answer each as Windows would and serve on, its log free of
// sanitizer reports.
#include "RunningMachineFixture.h"
#include "RawProcess.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sched.h>
#include <set>
#include <thread>

namespace {

using namespace rawprogram;

class HostileProgram : public RunningMachineFixture {
protected:
    // The machine's threads made from here on share one processor: a call that arrives wakes its thread
    // there, in the middle of whatever another thread's call is doing, so a race between two calls shows in
    // far fewer rounds than on an idle machine.
    void CrowdTheMachine() {
        cpu_set_t allowed, one;
        CPU_ZERO(&one);
        ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) cpu++;
        CPU_SET(cpu, &one);
        ASSERT_EQ(sched_setaffinity(m_Pid, sizeof(one), &one), 0); // the serving loop, which starts them
    }
};

// The handle an open or create answered with, first among its results (0 when it failed).
uint64_t OpenedHandle(const RawAnswer& answer) {
    uint64_t handle = 0;
    if (NT_SUCCESS(answer.Status) && answer.Results.size() >= sizeof(handle))
        std::memcpy(&handle, answer.Results.data(), sizeof(handle));
    return handle;
}

// NtCreateFile of a file made afresh, with the create options given.
std::vector<uint8_t> CreateFile(const std::u16string& name, uint32_t options) {
    return CallOf(Syscall::CreateFile)
        .U8(1)
        .U64(0) // handle
        .U32(GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE)
        .U8(1)
        .U32(OBJ_CASE_INSENSITIVE)
        .U64(0)
        .U8(1)
        .Run(name.data(), (uint32_t)name.size() * 2)
        .U8(1)
        .U64(0)
        .U64(0) // I/O status block
        .U32(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)
        .U32(FILE_OVERWRITE_IF)
        .U32(options | FILE_NON_DIRECTORY_FILE)
        .Bytes();
}

// NtReadFile and NtWriteFile at offset 0.
std::vector<uint8_t> ReadAtStart(uint64_t handle, uint32_t length) {
    return CallOf(Syscall::ReadFile).U64(handle).U8(1).U64(0).U64(0).U8(1).U64(0x1000).U32(length).U8(1).U64(0).Bytes();
}
std::vector<uint8_t> WriteAtStart(uint64_t handle, const std::string& bytes) {
    return CallOf(Syscall::WriteFile)
        .U64(handle)
        .U8(1)
        .U64(0)
        .U64(0)
        .U8(1)
        .U32((uint32_t)bytes.size())
        .Raw(bytes.data(), bytes.size())
        .U8(1)
        .U64(0)
        .Bytes();
}

// Two threads of a program use one handle while a third closes it and opens the same again, round after
// round: every call finds the handle open or closed (STATUS_INVALID_HANDLE), never a freed object, and a
// file's last close waits for the read that runs on it instead of closing its host descriptor under it.
TEST_F(HostileProgram, AHandleClosedUnderItsUsers) {
    CrowdTheMachine();
    RawProcess process(Folder(), "user");
    ASSERT_EQ(process.Status, STATUS_SUCCESS);
    const std::u16string control = u"\\??\\QuillbarrowVolume";
    const std::u16string file = u"\\??\\C:\\Users\\user\\closed-under.txt";
    const std::string text = "read while it closes";
    struct Case {
        const char* Name;
        std::vector<uint8_t> Open;
        bool Write; // the open makes a file: its text is written before the round's users start
        std::vector<uint8_t> (*Use)(uint64_t handle);
    };
    const Case cases[] = {
        {"device controls on the engine's control device", Open(control, (uint32_t)control.size() * 2), false,
         [](uint64_t h) { return Control(h, 0, 0, 0, 1, 64); }},
        {"reads of a synchronous delete-on-close file",
         CreateFile(file, FILE_SYNCHRONOUS_IO_NONALERT | FILE_DELETE_ON_CLOSE), true,
         [](uint64_t h) { return ReadAtStart(h, 20); }},
        {"reads of a delete-on-close file without synchronous I/O", CreateFile(file, FILE_DELETE_ON_CLOSE), true,
         [](uint64_t h) { return ReadAtStart(h, 20); }},
    };
    constexpr int kRounds = 1000;
    constexpr int kUsers = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        int closer = process.Thread();
        ASSERT_GE(closer, 0);
        RawAnswer first = Send(closer, c.Open);
        uint64_t handle = OpenedHandle(first);
        ASSERT_NE(handle, 0u) << std::hex << first.Status;
        if (c.Write) {
            ASSERT_EQ(Send(closer, WriteAtStart(handle, text)).Status, STATUS_SUCCESS);
        }
        const NTSTATUS open = Send(closer, c.Use(handle)).Status; // what a use of the open handle answers
        ASSERT_TRUE(NT_SUCCESS(open)) << std::hex << open;

        std::atomic<uint64_t> current{handle};
        std::atomic<bool> done{false};
        std::atomic<int> usesOfCurrent{0};
        std::atomic<bool> lost{false};
        std::vector<std::set<NTSTATUS>> answered(kUsers);
        std::vector<std::thread> users;
        for (int u = 0; u < kUsers; u++) {
            int socket = process.Thread();
            ASSERT_GE(socket, 0);
            users.emplace_back([&, u, socket] {
                while (!done) {
                    uint64_t h = current.load();
                    RawAnswer answer = Send(socket, c.Use(h));
                    if (!answer.Answered) {
                        lost = true;
                        return;
                    }
                    answered[u].insert(answer.Status);
                    if (h == current.load()) usesOfCurrent++;
                }
            });
        }
        bool served = true;
        for (int round = 0; round < kRounds && served; round++) {
            // Both users are at work on the handle when it closes.
            while (usesOfCurrent.load() < kUsers && !lost) std::this_thread::yield();
            served = !lost;
            served = Send(closer, Close(current.load())).Answered;
            RawAnswer again = Send(closer, c.Open);
            served = served && again.Answered;
            uint64_t next = OpenedHandle(again);
            if (c.Write && next) Send(closer, WriteAtStart(next, text));
            usesOfCurrent = 0;
            current = next;
            served = served && next != 0;
        }
        done = true;
        for (std::thread& user : users) user.join();
        ASSERT_TRUE(served) << "the machine stopped answering";
        for (int u = 0; u < kUsers; u++) {
            for (NTSTATUS status : answered[u])
                EXPECT_TRUE(status == open || status == STATUS_INVALID_HANDLE) << "answered 0x" << std::hex << status;
        }
        EXPECT_EQ(Send(closer, Close(current.load())).Status, STATUS_SUCCESS);
    }
    CommandResult stop = Memhost("stop");
    EXPECT_EQ(stop.ExitCode, 0) << stop.Output;
}

// NtFsControlFile without input or output.
std::vector<uint8_t> FsControl(uint64_t handle, uint32_t code) {
    return CallOf(Syscall::FsControlFile)
        .U64(handle)
        .U8(1)
        .U64(0)
        .U64(0)
        .U32(code)
        .U8(0)
        .U32(0)
        .U8(0)
        .U64(0)
        .U32(0)
        .Bytes();
}

// A volume handle's lock taken on one thread while another closes the handle: the close's cleanup waits
// for the lock's request and then gives the lock back, as the cleanup of a synchronous file waits on
// Windows; the volume never stays locked by a handle already closed.
TEST_F(HostileProgram, AVolumeLockedWhileItsHandleCloses) {
    CommandResult made = RunCommand(Quote(MEMHOST_PATH) + " run --folder " + Quote(Folder()) + " -- " +
                                    Quote(MEMVREQ_PATH) + " create --size 16M --fs fat32 --letter R");
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
    RawProcess process(Folder(), "user");
    ASSERT_EQ(process.Status, STATUS_SUCCESS);
    int locker = process.Thread(), closer = process.Thread();
    ASSERT_GE(locker, 0);
    ASSERT_GE(closer, 0);
    const std::u16string volume = u"\\??\\R:";
    auto open = [&] { return OpenedHandle(Send(closer, Open(volume, (uint32_t)volume.size() * 2))); };
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; round++) {
        uint64_t handle = open();
        ASSERT_NE(handle, 0u) << "round " << round;
        // The lock and the close are both on their way before either is answered.
        ASSERT_TRUE(hostwire::SendFrame(locker, FsControl(handle, FSCTL_LOCK_VOLUME)));
        ASSERT_TRUE(hostwire::SendFrame(closer, Close(handle)));
        std::vector<uint8_t> reply;
        ASSERT_TRUE(hostwire::ReceiveFrame(locker, &reply));
        ASSERT_TRUE(hostwire::ReceiveFrame(closer, &reply));
        // Whatever the order was, the volume is free again: a new handle locks it.
        uint64_t next = open();
        ASSERT_NE(next, 0u) << "round " << round;
        NTSTATUS locked = Send(closer, FsControl(next, FSCTL_LOCK_VOLUME)).Status;
        ASSERT_EQ(locked, STATUS_SUCCESS) << "round " << round << ": 0x" << std::hex << locked;
        EXPECT_EQ(Send(closer, FsControl(next, FSCTL_UNLOCK_VOLUME)).Status, STATUS_SUCCESS);
        EXPECT_EQ(Send(closer, Close(next)).Status, STATUS_SUCCESS);
    }
    CommandResult stop = Memhost("stop");
    EXPECT_EQ(stop.ExitCode, 0) << stop.Output;
}

// User names made only of periods are refused, as Windows refuses such account names (".." would make the
// profile folder C:\Users\.. the drive's root); a period among other characters is a name like any other.
TEST_F(HostileProgram, UserNamesOfPeriodsOnly) {
    struct Case {
        const char* User;
        NTSTATUS Status;
    };
    const Case cases[] = {
        {".", STATUS_INVALID_PARAMETER}, {"..", STATUS_INVALID_PARAMETER}, {"...", STATUS_INVALID_PARAMETER},
        {".profile", STATUS_SUCCESS},    {"a.b", STATUS_SUCCESS},          {"...z", STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.User);
        EXPECT_EQ(RawProcess(Folder(), c.User).Status, c.Status);
    }
    CommandResult stop = Memhost("stop");
    EXPECT_EQ(stop.ExitCode, 0) << stop.Output;
}

// User APCs queued to a thread that never waits alertably are charged to the program's process: past
// 10,000 the call answers STATUS_QUOTA_EXCEEDED, and once the thread has taken them the program may queue
// again. The program's end leaves nothing behind.
TEST_F(HostileProgram, UserApcsAreChargedToTheProcess) {
    constexpr uint64_t kQuota = 10000;
    {
        RawProcess process(Folder(), "user");
        ASSERT_EQ(process.Status, STATUS_SUCCESS);
        int queuer = process.Thread(), waiter = -1;
        ASSERT_GE(queuer, 0);
        uint64_t target = 0;
        ASSERT_EQ(process.StartThread((uint64_t)(ULONG_PTR)NtCurrentProcess(), &target, &waiter), STATUS_SUCCESS);
        auto queue = [&] { return Send(queuer, QueueApc(target)).Status; };
        uint64_t queued = 0;
        NTSTATUS status = STATUS_SUCCESS;
        while (queued <= kQuota && (status = queue()) == STATUS_SUCCESS) queued++;
        EXPECT_EQ(status, STATUS_QUOTA_EXCEEDED);
        EXPECT_EQ(queued, kQuota);
        // The thread's alertable wait takes them: their charge goes with them.
        RawAnswer waited = Send(waiter, CallOf(Syscall::DelayExecution).U8(1).U8(1).U64(0).Bytes());
        ASSERT_EQ(waited.Status, STATUS_USER_APC);
        EXPECT_EQ(queue(), STATUS_SUCCESS);
        // Queued again up to the bound, and left queued as the program ends.
        for (uint64_t i = 0; i <= kQuota && queue() == STATUS_SUCCESS; i++) {}
    }
    CommandResult stop = Memhost("stop");
    EXPECT_EQ(stop.ExitCode, 0) << stop.Output;
}

// A machine that serves 16 connections: a process may hold 4 of them, one user's programs 8, all programs
// together 14; the last 2 stay for the owner's commands.
class CrowdedMachine : public HostileProgram {
protected:
    CrowdedMachine() { m_StartOptions = " --connections 16"; }

    // Connections for the process's threads until one is refused: how many it got.
    static int TakeThreads(RawProcess& process, int most) {
        int taken = 0;
        while (taken < most && process.Thread() >= 0) taken++;
        return taken;
    }
};

// Programs cannot hold every connection of the machine: a process's threads, one user's programs and all
// programs are each bounded, a refusal says which bound it met, and the owner's status and stop are served
// whatever the programs hold.
TEST_F(CrowdedMachine, ProgramsHoldTheirSharesOfTheConnections) {
    RawProcess first(Folder(), "user"), second(Folder(), "USER");
    ASSERT_EQ(first.Status, STATUS_SUCCESS);
    ASSERT_EQ(second.Status, STATUS_SUCCESS);
    EXPECT_EQ(TakeThreads(first, 10), 3) << "a process: its own connection and 3 threads";
    EXPECT_EQ(first.ThreadStatus, STATUS_CONNECTION_REFUSED);
    EXPECT_EQ(TakeThreads(second, 10), 3);
    RawProcess third(Folder(), "user");
    EXPECT_EQ(third.Status, STATUS_CONNECTION_REFUSED) << "the user's programs hold 8";
    EXPECT_NE(third.Text.find("connections of the programs of one user"), std::string::npos) << third.Text;

    RawProcess bob(Folder(), "bob");
    auto carol = std::make_unique<RawProcess>(Folder(), "carol");
    ASSERT_EQ(bob.Status, STATUS_SUCCESS) << "another user's program is served";
    ASSERT_EQ(carol->Status, STATUS_SUCCESS);
    EXPECT_EQ(TakeThreads(bob, 3), 3);
    EXPECT_EQ(TakeThreads(*carol, 10), 1) << "all programs hold 14";
    EXPECT_EQ(carol->ThreadStatus, STATUS_CONNECTION_REFUSED);
    RawProcess dave(Folder(), "dave");
    EXPECT_EQ(dave.Status, STATUS_CONNECTION_REFUSED);
    EXPECT_NE(dave.Text.find("connections of all programs"), std::string::npos) << dave.Text;

    // The refused connections end on their own, maybe after their refusal was read: the count comes down
    // to what the programs hold.
    CommandResult status;
    auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do status = Memhost("status");
    while (status.ExitCode == 0 && status.Output.find("14 connections of programs") == std::string::npos &&
           std::chrono::steady_clock::now() < settled);
    EXPECT_EQ(status.ExitCode, 0) << status.Output;
    EXPECT_NE(status.Output.find("14 connections of programs"), std::string::npos) << status.Output;
    // The connections a program gives back are another's to take, once the machine has seen them go.
    carol.reset();
    std::unique_ptr<RawProcess> again;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do again = std::make_unique<RawProcess>(Folder(), "dave");
    while (again->Status != STATUS_SUCCESS && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(again->Status, STATUS_SUCCESS);
    CommandResult stop = Memhost("stop");
    EXPECT_EQ(stop.ExitCode, 0) << stop.Output;
}

} // namespace
