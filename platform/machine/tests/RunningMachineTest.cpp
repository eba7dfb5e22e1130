// The machine running in the background and its programs over the socket: start, status, reboot and stop;
// programs run as users of the machine (their tokens, volumes that outlive them, the access of another
// user, events reaching a waiting program, a program killed in the middle of its requests); and requests
// the machine must refuse, written by hand.
#include "RunningMachineFixture.h"
#include "RawProcess.h"
#include "EngineProtocol.h"
#include "HostMessages.h"
#include "MachineSocket.h"
#include "Syscalls.h"
#include "Wire.h"

#include <wdm.h>

#include <sim/User.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <poll.h>
#include <set>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using hostwire::Arg;
using hostwire::Message;
using hostwire::Syscall;
using namespace rawprogram;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The word after the first "Key " in the text, without a closing parenthesis; empty when there is none.
std::string WordAfter(const std::string& text, const std::string& key) {
    size_t at = text.find(key + " ");
    if (at == std::string::npos) return "";
    at += key.size() + 1;
    size_t end = text.find_first_of(" \n)", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The machine of each test, and the programs run in it.
class RunningMachine : public RunningMachineFixture {
protected:
    // A program of the machine: memhost run [options] -- PROGRAM ARGS.
    CommandResult Run(const std::string& options, const std::string& program) {
        return RunCommand(Quote(MEMHOST_PATH) + " run --folder " + Quote(Folder()) + " " + options + " -- " + program);
    }
    static std::string Memvreq(const std::string& arguments) { return Quote(MEMVREQ_PATH) + " " + arguments; }

    // Creates a volume as the user; its handle and device name.
    void CreateVolume(const std::string& options, const std::string& create, std::string* handle, std::string* device) {
        CommandResult made = Run(options, Memvreq("create " + create));
        ASSERT_EQ(made.ExitCode, 0) << made.Output;
        *handle = WordAfter(made.Output, "volume");
        *device = WordAfter(made.Output, "device");
        ASSERT_EQ(handle->rfind("0x", 0), 0u) << made.Output;
        ASSERT_FALSE(device->empty()) << made.Output;
    }
};

// A program in the background whose output is read line by line while the test goes on.
class Background {
public:
    explicit Background(const std::string& command) : m_Pipe(popen((command + " 2>&1").c_str(), "r")) {}
    ~Background() {
        if (m_Pipe) pclose(m_Pipe);
    }
    std::string Line() {
        char line[512];
        return m_Pipe && fgets(line, sizeof(line), m_Pipe) ? line : "";
    }
    CommandResult Finish() {
        CommandResult result{-1, {}};
        for (std::string line = Line(); !line.empty(); line = Line()) result.Output += line;
        int status = pclose(m_Pipe);
        m_Pipe = nullptr;
        result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

private:
    FILE* m_Pipe;
};

TEST_F(RunningMachine, StartsOnceRebootsAndStops) {
    CommandResult status = Memhost("status");
    EXPECT_EQ(status.ExitCode, 0) << status.Output;
    EXPECT_TRUE(Contains(status.Output, "machine running in " + Folder())) << status.Output;
    CommandResult again = Memhost("start");
    EXPECT_EQ(again.ExitCode, 1) << again.Output;
    EXPECT_TRUE(Contains(again.Output, "already runs")) << again.Output;

    // Only the owner may reach the socket.
    struct stat folder {
    }, socket{};
    ASSERT_EQ(stat(hostserver::RunFolder(Folder()).c_str(), &folder), 0);
    ASSERT_EQ(stat(hostserver::SocketPath(Folder()).c_str(), &socket), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(socket.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));

    // The folder is also found through the environment.
    CommandResult byVariable = RunCommand("MEMV_MACHINE=" + Quote(Folder()) + " " + Quote(MEMHOST_PATH) + " status");
    EXPECT_EQ(byVariable.ExitCode, 0) << byVariable.Output;

    // A value a program writes to the registry stays across the reboot and the stop (the hive is saved).
    const std::string key = Quote("\\Registry\\Machine\\Software\\Socket");
    ASSERT_EQ(Run("--admin", Memvreq("set " + key + " Color blue")).ExitCode, 0);
    EXPECT_TRUE(Contains(Run("", Memvreq("get " + key + " Color")).Output, "value blue"));
    EXPECT_TRUE(Contains(Run("", Memvreq("get " + key + " Shade")).Output, "0xC0000034")) << "no such value";

    CommandResult reboot = Memhost("reboot");
    EXPECT_EQ(reboot.ExitCode, 0) << reboot.Output;
    EXPECT_TRUE(Contains(Memhost("status").Output, "boot 2"));
    EXPECT_TRUE(Contains(Run("", Memvreq("get " + key + " Color")).Output, "value blue"));

    CommandResult stop = Memhost("stop");
    EXPECT_EQ(stop.ExitCode, 0) << stop.Output;
    EXPECT_TRUE(Contains(stop.Output, "the hive is saved; nothing was left behind")) << stop.Output;
    EXPECT_FALSE(hostserver::MachineRuns(Folder()));
    EXPECT_FALSE(std::filesystem::exists(hostserver::SocketPath(Folder())));
    for (const char* command : {"status", "stop", "reboot"}) {
        CommandResult gone = Memhost(command);
        EXPECT_EQ(gone.ExitCode, 3) << command << ": " << gone.Output;
        EXPECT_TRUE(Contains(gone.Output, "no machine runs")) << gone.Output;
    }
    EXPECT_EQ(Run("", Memvreq("list")).ExitCode, 125);

    // The folder boots again, set up once, with its registry as it was left.
    ASSERT_EQ(Memhost("start").ExitCode, 0);
    EXPECT_TRUE(Contains(Run("", Memvreq("get " + key + " Color")).Output, "value blue"));
    EXPECT_EQ(Memhost("stop").ExitCode, 0);
}

// Each program runs in a session and a logon of its own, as the user and with the rights it was given.
// memhost start --empty: a new machine that runs and serves programs without the engine.
class EmptyRunningMachine : public RunningMachine {
protected:
    EmptyRunningMachine() { m_Empty = true; }
};

TEST_F(EmptyRunningMachine, RunsWithoutTheProductsDrivers) {
    CommandResult status = Memhost("status");
    EXPECT_EQ(status.ExitCode, 0) << status.Output;
    CommandResult list = Run("", Memvreq("list"));
    EXPECT_NE(list.ExitCode, 0) << "no engine to ask: " << list.Output;
    CommandResult reboot = Memhost("reboot");
    EXPECT_EQ(reboot.ExitCode, 0) << reboot.Output;
    EXPECT_FALSE(std::filesystem::exists(Folder() + "/drives/C/Windows/System32/drivers/memve.sys"));
}

TEST_F(RunningMachine, ProgramsRunAsTheirUsers) {
    struct Case {
        const char* Options;
        const char* User;
        bool Elevated;
    };
    const Case cases[] = {{"", "user", false}, {"--user bob", "bob", false}, {"--user bob --admin", "bob", true}};
    std::set<std::string> sessions, logons;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Options);
        CommandResult run = Run(c.Options, Memvreq("whoami"));
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        ASSERT_TRUE(Contains(run.Output, "elevated")) << run.Output;
        EXPECT_EQ(WordAfter(run.Output, "user"), sim::UserSidText(sim::UserIdentity{c.User}));
        EXPECT_EQ(WordAfter(run.Output, "elevated"), c.Elevated ? "1" : "0");
        sessions.insert(WordAfter(run.Output, "session"));
        logons.insert(WordAfter(run.Output, "logon"));
    }
    EXPECT_EQ(sessions.size(), std::size(cases));
    EXPECT_EQ(logons.size(), std::size(cases));

    for (const char* user : {"SYSTEM", "system", "a/b", "''"}) {
        CommandResult refused = Run(std::string("--user ") + user, Memvreq("whoami"));
        EXPECT_EQ(refused.ExitCode, 125) << user << ": " << refused.Output;
    }
    EXPECT_EQ(Run("", "/nonexistent/program").ExitCode, 126);
    EXPECT_EQ(RunCommand(Quote(MEMHOST_PATH) + " run --folder " + Quote(Folder())).ExitCode, 2) << "no program";
}

// A volume made by a program stays when it ends; read through the machine, it is a sound FAT32 file system.
TEST_F(RunningMachine, AVolumeOutlivesItsProgramAndReadsBack) {
    RequireCheckers();
    std::string handle, device;
    CreateVolume("", "--size 48M --fs fat32 --label SOCKET --letter R", &handle, &device);
    CommandResult list = Run("", Memvreq("list"));
    EXPECT_EQ(list.ExitCode, 0) << list.Output;
    EXPECT_TRUE(Contains(list.Output, "volume " + handle)) << list.Output;

    // Read back by its letter ("\\.\R:") and by its device's name.
    std::string copy = m_Folder.File("volume.img");
    for (const std::string& name : {std::string("R:"), device}) {
        SCOPED_TRACE(name);
        std::filesystem::remove(copy);
        CommandResult read = Run("", Quote(VOLREAD_PATH) + " " + Quote(name) + " " + Quote(copy));
        ASSERT_EQ(read.ExitCode, 0) << read.Output;
        EXPECT_EQ(std::filesystem::file_size(copy), 48u << 20);
        CommandResult check = RunCommand("fsck.fat -n " + Quote(copy));
        EXPECT_EQ(check.ExitCode, 0) << check.Output;
        EXPECT_TRUE(Contains(RunCommand("fatlabel " + Quote(copy)).Output, "SOCKET"));
    }
    // Its creator's: another user's volread is refused.
    EXPECT_EQ(Run("--user bob", Quote(VOLREAD_PATH) + " R " + Quote(copy)).ExitCode, 1);

    EXPECT_EQ(Run("", Memvreq("unmount " + handle)).ExitCode, 0);
    // The volume leaves the list once its device has gone, a moment after the unmount.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Contains(Run("", Memvreq("list")).Output, handle) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(Contains(Run("", Memvreq("list")).Output, handle));
    for (const std::string& name : {std::string("R:"), device}) {
        CommandResult gone = Run("", Quote(VOLREAD_PATH) + " " + Quote(name) + " " + Quote(copy));
        EXPECT_EQ(gone.ExitCode, 1) << name << ": " << gone.Output;
    }
    EXPECT_EQ(Run("", Quote(VOLREAD_PATH) + " R").ExitCode, 2) << "usage";
}

// A program using the control library: its event thread, started over the socket, hears of the volume it
// made; the volume has its letter and a sound file system when read through the machine, saves into an
// image that loads back the same; another user may neither save nor remove it, its creator may.
TEST_F(RunningMachine, TheControlLibraryServesAProgram) {
    RequireCheckers();
    auto volkit = [](const std::string& arguments) { return Quote(VOLKITREQ_PATH) + " " + arguments; };
    CommandResult made = Run("--user alice", volkit("create --size 40M --fs exfat --label LIBRARY --letter S"));
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
    std::string handle = WordAfter(made.Output, "volume");
    EXPECT_EQ(WordAfter(made.Output, "letter"), "S") << made.Output;
    CommandResult list = Run("--user alice", volkit("list"));
    EXPECT_TRUE(Contains(list.Output, "volume " + handle + " letter S size " + std::to_string(40u << 20)))
        << list.Output;

    std::string copy = m_Folder.File("library.img");
    CommandResult read = Run("--user alice", Quote(VOLREAD_PATH) + " S " + Quote(copy));
    ASSERT_EQ(read.ExitCode, 0) << read.Output;
    CommandResult check = RunCommand("fsck.exfat -n " + Quote(copy));
    EXPECT_EQ(check.ExitCode, 0) << check.Output;

    // Saved into an image in the user's profile, and loaded from it into a second RAM disk, which reads back
    // the same.
    CommandResult saved = Run("--user alice", volkit("save S " + Quote("C:\\Users\\alice\\saved.img")));
    ASSERT_EQ(saved.ExitCode, 0) << saved.Output;
    EXPECT_NE(Run("--user bob", volkit("save S " + Quote("C:\\Users\\bob\\x.img"))).ExitCode, 0);
    CommandResult loaded =
        Run("--user alice", volkit("create --image " + Quote("C:\\Users\\alice\\saved.img") + " --letter T"));
    ASSERT_EQ(loaded.ExitCode, 0) << loaded.Output;
    std::string again = m_Folder.File("loaded.img");
    ASSERT_EQ(Run("--user alice", Quote(VOLREAD_PATH) + " T " + Quote(again)).ExitCode, 0);
    EXPECT_EQ(RunCommand("cmp " + Quote(copy) + " " + Quote(again)).ExitCode, 0);
    EXPECT_EQ(Run("--user alice", volkit("remove T")).ExitCode, 0);

    CommandResult refused = Run("--user bob", volkit("remove S"));
    EXPECT_EQ(refused.ExitCode, 1) << refused.Output;
    EXPECT_TRUE(Contains(refused.Output, "error 5")) << refused.Output;
    CommandResult removed = Run("--user alice", volkit("remove S"));
    EXPECT_EQ(removed.ExitCode, 0) << removed.Output;
    EXPECT_TRUE(Contains(removed.Output, "removed volume " + handle)) << removed.Output;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Contains(Run("--user alice", volkit("list")).Output, handle) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(Contains(Run("--user alice", volkit("list")).Output, handle));
    EXPECT_EQ(Run("--user alice", volkit("remove S")).ExitCode, 1) << "no volume has the letter now";
    EXPECT_EQ(Run("", volkit("create")).ExitCode, 2) << "usage";
}

// A restart through the control library: a standard user's is refused (the token lacks the privilege) and
// the machine runs on; an administrator's program has its answer, then the machine restarts as memhost
// reboot restarts it, and serves programs again.
TEST_F(RunningMachine, TheControlLibraryRestartsTheMachineForAnAdministrator) {
    auto volkit = [](const std::string& arguments) { return Quote(VOLKITREQ_PATH) + " " + arguments; };
    CommandResult refused = Run("--user alice", volkit("reboot"));
    EXPECT_EQ(refused.ExitCode, 1) << refused.Output;
    EXPECT_TRUE(Contains(refused.Output, "error 1300")) << refused.Output;
    EXPECT_TRUE(Contains(Memhost("status").Output, "boot 1"));
    CommandResult restarted = Run("--user ann --admin", volkit("reboot force"));
    EXPECT_EQ(restarted.ExitCode, 0) << restarted.Output;
    EXPECT_TRUE(Contains(restarted.Output, "restarting")) << restarted.Output;
    // The restart follows the answer: the status waits for it, as it is refused while the machine restarts.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string status;
    while (!Contains(status = Memhost("status").Output, "boot 2") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(Contains(status, "boot 2")) << status;
    CommandResult list = Run("--user alice", volkit("list"));
    EXPECT_EQ(list.ExitCode, 0) << list.Output;
}

// A volume is its creator's unless made for all users; administrators may open any.
TEST_F(RunningMachine, AnotherUserCannotOpenAPrivateVolume) {
    std::string privateHandle, privateDevice, sharedHandle, sharedDevice;
    CreateVolume("--user alice", "--size 8M --fs fat", &privateHandle, &privateDevice);
    CreateVolume("--user alice", "--size 8M --fs fat --all-users", &sharedHandle, &sharedDevice);
    struct Case {
        const char* Options;
        const std::string& Device;
        const char* Answer;
    };
    const Case cases[] = {
        {"--user alice", privateDevice, "opened"},
        {"--user bob", privateDevice, "refused 0xC0000022"},
        {"--user bob --admin", privateDevice, "opened"},
        {"--user e5h8", privateDevice, "refused 0xC0000022"}, // a name whose hash meets the creator's
        {"--user bob", sharedDevice, "opened"},
    };
    for (const Case& c : cases) {
        CommandResult open = Run(c.Options, Memvreq("open " + Quote(c.Device)));
        EXPECT_TRUE(Contains(open.Output, c.Answer)) << c.Options << " " << c.Device << ": " << open.Output;
    }
    EXPECT_EQ(Run("--user bob", Memvreq("unmount " + privateHandle)).ExitCode, 1) << "only its creator";
}

// The engine's events reach the thread of another program that waits alertably, in order, for its volume:
// a program asking the engine itself, and one whose control library's event thread hears them.
TEST_F(RunningMachine, EventsReachAWaitingProgram) {
    for (const std::string& listen : {Memvreq("events 3 20"), Quote(VOLKITREQ_PATH) + " events 3 20"}) {
        SCOPED_TRACE(listen);
        Background listener("exec " + Quote(MEMHOST_PATH) + " run --folder " + Quote(Folder()) + " --user bob -- " +
                            listen);
        ASSERT_TRUE(Contains(listener.Line(), "registered"));
        std::string handle, device;
        CreateVolume("", "--size 8M", &handle, &device);
        ASSERT_EQ(Run("", Memvreq("unmount " + handle)).ExitCode, 0);
        CommandResult events = listener.Finish();
        EXPECT_EQ(events.ExitCode, 0) << events.Output;
        std::vector<std::string> lines = Lines(events.Output);
        const int order[] = {MEMV_EVENT_VOLUME_CREATED, MEMV_EVENT_VOLUME_REMOVING, MEMV_EVENT_VOLUME_REMOVED};
        ASSERT_GE(lines.size(), std::size(order)) << events.Output;
        for (size_t i = 0; i < std::size(order); i++)
            EXPECT_EQ(lines[i], "event " + std::to_string(order[i]) + " volume " + handle) << events.Output;
    }
}

// A program that pays no heed to its machine still ends with it, as a shutdown ends every program: one that
// went on would work on with a machine that is gone (the sleep's bound only ends a broken run).
TEST_F(RunningMachine, AProgramEndsWithItsMachine) {
    Background program("exec " + Quote(MEMHOST_PATH) + " run --folder " + Quote(Folder()) +
                       " -- /bin/sh -c 'echo started; exec sleep 600'");
    ASSERT_TRUE(Contains(program.Line(), "started"));
    CommandResult stop = Memhost("stop");
    EXPECT_EQ(stop.ExitCode, 0) << stop.Output;
    CommandResult ended = program.Finish();
    EXPECT_EQ(ended.ExitCode, 128 + SIGKILL) << "killed as the machine ended: " << ended.Output;
}

// A program killed while it sends requests: its handles are closed as its process ends, and the machine goes
// on serving the others.
TEST_F(RunningMachine, AKilledProgramHasItsHandlesClosed) {
    std::string handle, device;
    CreateVolume("", "--size 8M --fs fat", &handle, &device);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        Background holder("exec " + Quote(MEMHOST_PATH) + " run --folder " + Quote(Folder()) + " -- " +
                          Memvreq("hold " + Quote(device)));
        std::string line = holder.Line();
        std::string pid = WordAfter(line, "holding");
        ASSERT_FALSE(pid.empty()) << line;
        // The device is held: nobody else may open it meanwhile.
        EXPECT_TRUE(Contains(Run("", Memvreq("open " + Quote(device))).Output, "refused 0xC0000043"));
        ASSERT_EQ(kill(std::stoi(pid), SIGKILL), 0);
        EXPECT_EQ(holder.Finish().ExitCode, 128 + SIGKILL);
        // The machine ends the process once its last connection has gone; it is not instant.
        CommandResult open;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do open = Run("", Memvreq("open " + Quote(device)));
        while (!Contains(open.Output, "opened") && std::chrono::steady_clock::now() < deadline);
        EXPECT_TRUE(Contains(open.Output, "opened")) << open.Output;
    }
    EXPECT_TRUE(Contains(Run("", Memvreq("list")).Output, handle));
    EXPECT_EQ(Memhost("stop").ExitCode, 0) << "nothing left behind";
}

TEST_F(RunningMachine, RequestsItMustRefuse) {
    RawProcess first(Folder(), "user"), second(Folder(), "user");
    ASSERT_EQ(first.Status, STATUS_SUCCESS);
    ASSERT_EQ(second.Status, STATUS_SUCCESS);
    int thread = first.Thread(), other = second.Thread();
    ASSERT_GE(thread, 0);
    ASSERT_GE(other, 0);
    std::u16string control = u"\\??\\QuillbarrowVolume";
    RawAnswer opened = Send(thread, Open(control, (uint32_t)control.size() * 2));
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    ASSERT_GE(opened.Results.size(), 8u);
    uint64_t handle;
    std::memcpy(&handle, opened.Results.data(), sizeof(handle));

    struct Case {
        const char* Name;
        std::vector<uint8_t> Call;
        int Thread;
        NTSTATUS Status;
        bool Ran;
    };
    std::vector<uint8_t> trailing = Close(handle);
    trailing.push_back(0);
    const Case cases[] = {
        {"a call the machine does not serve", CallOf((Syscall)999).Bytes(), thread, STATUS_INVALID_SYSTEM_SERVICE,
         false},
        {"an input length beyond the message", Control(handle, 1, 100, 10, 1, 64), thread, STATUS_ACCESS_VIOLATION,
         false},
        {"an output longer than a call may move", Control(handle, 0, 0, 0, 1, hostwire::kMostTransfer + 1), thread,
         STATUS_INVALID_PARAMETER, false},
        {"bytes after the arguments", trailing, thread, STATUS_ACCESS_VIOLATION, false},
        {"arguments cut short", CallOf(Syscall::Close).U32(0).Bytes(), thread, STATUS_ACCESS_VIOLATION, false},
        {"a name of odd length", Open(control, 3), thread, STATUS_INVALID_PARAMETER, false},
        {"an input length without its buffer", Control(handle, 0, 16, 0, 1, 64), thread, STATUS_INVALID_USER_BUFFER,
         true},
        {"an output length without its buffer", Control(handle, 0, 0, 0, 0, 64), thread, STATUS_INVALID_USER_BUFFER,
         true},
        {"a handle never opened", Close(0x1234), thread, STATUS_INVALID_HANDLE, true},
        {"a kernel handle", Close(0xFFFFFFFF80000004ull), thread, STATUS_INVALID_HANDLE, true},
        {"another process's handle", Close(handle), other, STATUS_INVALID_HANDLE, true},
        {"another process's handle for a request", Control(handle, 0, 0, 0, 1, 64), other, STATUS_INVALID_HANDLE, true},
        {"a link target of odd length", QueryLink(handle, 5), thread, STATUS_INVALID_PARAMETER, false},
        {"a link target longer than a string", QueryLink(handle, 0x10000), thread, STATUS_INVALID_PARAMETER, false},
        {"a link query on a file handle", QueryLink(handle, 64), thread, STATUS_OBJECT_TYPE_MISMATCH, true},
        {"an APC to a file handle", QueueApc(handle), thread, STATUS_OBJECT_TYPE_MISMATCH, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RawAnswer answer = Send(c.Thread, c.Call);
        ASSERT_TRUE(answer.Answered);
        EXPECT_EQ(answer.Status, c.Status);
        EXPECT_EQ(answer.Ran, c.Ran);
    }
    // Threads are started for the program's own process only, and their handles are its own.
    uint64_t started = 0, none = 0;
    EXPECT_EQ(first.StartThread(0x1234, &none), STATUS_INVALID_HANDLE);
    EXPECT_EQ(first.StartThread(handle, &none), STATUS_OBJECT_TYPE_MISMATCH);
    ASSERT_EQ(first.StartThread((uint64_t)(ULONG_PTR)NtCurrentProcess(), &started), STATUS_SUCCESS);
    EXPECT_EQ(Send(other, QueueApc(started)).Status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(Send(thread, QueueApc(started)).Status, STATUS_SUCCESS);
    EXPECT_EQ(Send(thread, Close(started)).Status, STATUS_SUCCESS);

    // Refused requests changed nothing: the handle still serves its own process, and only it.
    RawAnswer list = Send(thread, Control(handle, 0, 0, 0, 1, 64));
    EXPECT_TRUE(NT_SUCCESS(list.Status)) << std::hex << list.Status;
    EXPECT_EQ(Send(thread, Close(handle)).Status, STATUS_SUCCESS);
    EXPECT_EQ(Send(thread, Close(handle)).Status, STATUS_INVALID_HANDLE);

    // Messages that are no request at all cut their connection; the machine serves on.
    struct Cut {
        const char* Name;
        std::vector<uint8_t> First;
    };
    hostwire::Writer system, call;
    system.U32((uint32_t)Message::CreateProcess).U8(1).Run("SYSTEM", 6).Run("raw", 3).Run("", 0);
    call.U32((uint32_t)Message::Call).U32((uint32_t)Syscall::Close).U64(4);
    for (const auto& bytes : {call.Bytes(), std::vector<uint8_t>{9, 0, 0, 0}}) {
        int connection = hostserver::ConnectToMachine(Folder());
        ASSERT_GE(connection, 0);
        std::vector<uint8_t> reply;
        EXPECT_FALSE(hostwire::SendFrame(connection, bytes) && hostwire::ReceiveFrame(connection, &reply));
        close(connection);
    }
    EXPECT_NE(RawProcess(Folder(), "SYSTEM").Status, STATUS_SUCCESS);
    // A frame longer than any frame may be.
    int connection = hostserver::ConnectToMachine(Folder());
    uint32_t huge = hostwire::kMostFrame + 1;
    ASSERT_EQ(send(connection, &huge, sizeof(huge), MSG_NOSIGNAL), (ssize_t)sizeof(huge));
    std::vector<uint8_t> reply;
    EXPECT_FALSE(hostwire::ReceiveFrame(connection, &reply));
    close(connection);
    EXPECT_EQ(Memhost("status").ExitCode, 0);
}

// The third numbers (the first argument) of the user APCs a reply carries after results of the given size.
std::vector<uint64_t> ApcArguments(const RawAnswer& answer, size_t results) {
    if (answer.Results.size() < results) return {};
    hostwire::Reader reader(answer.Results.data() + results, answer.Results.size() - results);
    uint32_t count = reader.U32();
    std::vector<uint64_t> arguments;
    for (uint32_t i = 0; i < count && reader.Ok(); i++) {
        reader.U64();
        reader.U64();
        arguments.push_back(reader.U64());
        reader.U64();
    }
    EXPECT_TRUE(reader.AtEnd());
    return arguments;
}

// More user APCs than one reply takes, delivered while the thread reads as much as a call may: every reply
// stays within a frame, the read keeps its data and the thread its connection, and the APCs all arrive, in
// order, with the replies that follow.
TEST_F(RunningMachine, RepliesKeepWithinAFrame) {
    RawProcess process(Folder(), "user");
    ASSERT_EQ(process.Status, STATUS_SUCCESS);
    int queuer = process.Thread();
    ASSERT_GE(queuer, 0);
    uint64_t target = 0;
    int reader = -1;
    ASSERT_EQ(process.StartThread((uint64_t)(ULONG_PTR)NtCurrentProcess(), &target, &reader), STATUS_SUCCESS);

    std::u16string name = u"\\??\\C:\\Users\\user\\apcs.bin";
    RawAnswer created = Send(reader, CallOf(Syscall::CreateFile)
                                         .U8(1)
                                         .U64(0)
                                         .U32(GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE)
                                         .U8(1)
                                         .U32(OBJ_CASE_INSENSITIVE)
                                         .U64(0)
                                         .U8(1)
                                         .Run(name.data(), (uint32_t)name.size() * 2)
                                         .U8(1)
                                         .U64(0)
                                         .U64(0)
                                         .U32(0)
                                         .U32(FILE_OVERWRITE_IF)
                                         .U32(FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE)
                                         .Bytes());
    ASSERT_EQ(created.Status, STATUS_SUCCESS);
    uint64_t file;
    std::memcpy(&file, created.Results.data(), sizeof(file));
    std::vector<uint8_t> data(hostwire::kMostTransfer);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7);
    RawAnswer written = Send(reader, CallOf(Syscall::WriteFile)
                                         .U64(file)
                                         .U8(1)
                                         .U64(0)
                                         .U64(0)
                                         .U8(1)
                                         .Run(data.data(), (uint32_t)data.size())
                                         .U8(1)
                                         .U64(0)
                                         .Bytes());
    ASSERT_EQ(written.Status, STATUS_SUCCESS);

    const uint64_t queued = hostwire::kMostApcs + 3000;
    for (uint64_t i = 0; i < queued; i++) {
        RawAnswer answer =
            Send(queuer, CallOf(Syscall::QueueApcThread).U64(target).U64(0x1000).U64(i).U64(i).U64(i).Bytes());
        ASSERT_EQ(answer.Status, STATUS_SUCCESS) << i;
    }
    // An alertable wait takes them all; the reply carries as many as a reply may.
    std::vector<uint64_t> delivered;
    RawAnswer waited = Send(reader, CallOf(Syscall::DelayExecution).U8(1).U8(1).U64(0).Bytes());
    ASSERT_EQ(waited.Status, STATUS_USER_APC);
    for (uint64_t argument : ApcArguments(waited, 0)) delivered.push_back(argument);
    EXPECT_EQ(delivered.size(), (size_t)hostwire::kMostApcs);

    RawAnswer read = Send(reader, CallOf(Syscall::ReadFile)
                                      .U64(file)
                                      .U8(1)
                                      .U64(0)
                                      .U64(0)
                                      .U8(1)
                                      .U64(0x1000)
                                      .U32((uint32_t)data.size())
                                      .U8(1)
                                      .U64(0)
                                      .Bytes());
    ASSERT_TRUE(read.Answered) << "the reply went beyond a frame";
    ASSERT_EQ(read.Status, STATUS_SUCCESS);
    const size_t results = 2 * sizeof(uint64_t) + sizeof(uint32_t) + data.size();
    ASSERT_GE(read.Results.size(), results);
    EXPECT_EQ(std::memcmp(read.Results.data() + 2 * sizeof(uint64_t) + sizeof(uint32_t), data.data(), data.size()), 0);
    for (uint64_t argument : ApcArguments(read, results)) delivered.push_back(argument);
    for (int call = 0; call < 4 && delivered.size() < queued; call++) {
        RawAnswer tested = Send(reader, CallOf(Syscall::TestAlert).Bytes());
        ASSERT_EQ(tested.Status, STATUS_SUCCESS);
        for (uint64_t argument : ApcArguments(tested, 0)) delivered.push_back(argument);
    }
    ASSERT_EQ(delivered.size(), queued);
    for (uint64_t i = 0; i < queued; i++) ASSERT_EQ(delivered[i], i);
    EXPECT_EQ(Send(reader, Close(file)).Status, STATUS_SUCCESS);
}

// The peak of the machine process's resident memory, in bytes.
uint64_t PeakMemory(int pid) {
    std::string status = RunCommand("cat /proc/" + std::to_string(pid) + "/status").Output;
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}

// Whether the machine ends the connection (its end of the stream) before the test's bound.
bool CutByTheMachine(int socket) {
    pollfd watched{socket, POLLIN, 0};
    if (poll(&watched, 1, 60000) != 1) return false;
    char byte;
    return recv(socket, &byte, 1, 0) <= 0;
}

// A frame's announced length is no promise of its bytes: the machine's memory grows with what arrives.
TEST_F(RunningMachine, AFrameTakesMemoryAsItArrives) {
    constexpr int kConnections = 8;
    constexpr size_t kSent = 1u << 20;
    std::vector<uint8_t> start(sizeof(uint32_t) + kSent, 0);
    const uint32_t announced = hostwire::kMostFrame;
    std::memcpy(start.data(), &announced, sizeof(announced));
    const uint64_t before = PeakMemory(m_Pid);
    ASSERT_GT(before, 0u);
    std::vector<int> connections;
    for (int i = 0; i < kConnections; i++) {
        int connection = hostserver::ConnectToMachine(Folder());
        ASSERT_GE(connection, 0);
        connections.push_back(connection);
        // A small send buffer: the send returns once the machine has read all but a little of the bytes.
        int buffer = 16 * 1024;
        setsockopt(connection, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
        ASSERT_EQ(send(connection, start.data(), start.size(), MSG_NOSIGNAL), (ssize_t)start.size());
    }
    const uint64_t grown = PeakMemory(m_Pid) - before;
    EXPECT_LT(grown, (uint64_t)kConnections * hostwire::kMostFrame / 2)
        << "announced: " << kConnections << " x " << announced;
    for (int connection : connections) close(connection);
    EXPECT_EQ(Memhost("status").ExitCode, 0);
}

// A machine with small limits: four connections at once, and one second for the next byte of a begun frame.
class LimitedRunningMachine : public RunningMachine {
protected:
    LimitedRunningMachine() { m_StartOptions = " --connections 4 --frame-stall-ms 1000"; }
};

// A frame begun and left: the machine cuts its connection, a command's or a thread's, and serves on.
TEST_F(LimitedRunningMachine, AStalledFrameIsCut) {
    RawProcess process(Folder(), "user");
    ASSERT_EQ(process.Status, STATUS_SUCCESS);
    int thread = process.Thread();
    ASSERT_GE(thread, 0);
    ASSERT_EQ(Send(thread, Close(0x1234)).Status, STATUS_INVALID_HANDLE);
    int command = hostserver::ConnectToMachine(Folder());
    ASSERT_GE(command, 0);
    const uint8_t halfALength[] = {8, 0};
    const uint8_t partOfACall[] = {16, 0, 0, 0, (uint8_t)Message::Call, 0};
    struct Case {
        const char* Name;
        int Socket;
        const uint8_t* Bytes;
        size_t Length;
    };
    const Case cases[] = {
        {"half a length word first", command, halfALength, sizeof(halfALength)},
        {"a thread's call cut short", thread, partOfACall, sizeof(partOfACall)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(send(c.Socket, c.Bytes, c.Length, MSG_NOSIGNAL), (ssize_t)c.Length);
        EXPECT_TRUE(CutByTheMachine(c.Socket));
    }
    close(command);
    EXPECT_GE(process.Thread(), 0) << "the process's own connection serves on";
    EXPECT_EQ(Memhost("status").ExitCode, 0);
}

// Beyond its limit the machine refuses connections, saying why, a thread's too; once one goes, it serves
// the next.
TEST_F(LimitedRunningMachine, ConnectionsBeyondTheLimitAreRefused) {
    std::vector<int> held;
    for (int i = 0; i < 3; i++) {
        held.push_back(hostserver::ConnectToMachine(Folder()));
        ASSERT_GE(held.back(), 0);
    }
    // The status's connection is the fourth; it is accepted after the three before it.
    CommandResult status = Memhost("status");
    ASSERT_EQ(status.ExitCode, 0) << status.Output;
    EXPECT_TRUE(Contains(status.Output, "3 connections of programs")) << status.Output;
    // The status's connection may not have ended yet: a process in its place waits for it.
    std::unique_ptr<RawProcess> process;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do process = std::make_unique<RawProcess>(Folder(), "user");
    while (process->Status != STATUS_SUCCESS && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(process->Status, STATUS_SUCCESS);

    RawProcess refused(Folder(), "user");
    EXPECT_EQ(refused.Status, STATUS_CONNECTION_REFUSED);
    EXPECT_TRUE(Contains(refused.Text, "at most 4 connections")) << refused.Text;
    CommandResult statusRefused = Memhost("status");
    EXPECT_EQ(statusRefused.ExitCode, 1) << statusRefused.Output;
    EXPECT_TRUE(Contains(statusRefused.Output, "at most 4 connections")) << statusRefused.Output;
    CommandResult run = Run("", Memvreq("whoami"));
    EXPECT_EQ(run.ExitCode, 125) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "at most 4 connections")) << run.Output;
    EXPECT_LT(process->Thread(), 0);
    EXPECT_EQ(process->ThreadStatus, STATUS_CONNECTION_REFUSED);

    close(held.back());
    held.pop_back();
    int thread = -1;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((thread = process->Thread()) < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(thread, 0);
    EXPECT_EQ(Send(thread, Close(0x1234)).Status, STATUS_INVALID_HANDLE);
    for (int socket : held) close(socket);
}

// The connections of programs the machine counts, from its status (-1 when it does not answer).
int ProgramConnections(const CommandResult& status) {
    size_t at = status.Output.find(" connections of programs");
    if (status.ExitCode != 0 || at == std::string::npos) return -1;
    return std::atoi(status.Output.c_str() + status.Output.rfind(' ', at - 1) + 1);
}

// A program that dies inside a wait nothing else ends, alertable or not: the wait ends with its thread, the
// machine counts none of its connections, and it stops with nothing left behind.
TEST_F(RunningMachine, AProgramThatDiesInAWaitLeavesNothing) {
    const uint64_t self = (uint64_t)(ULONG_PTR)NtCurrentProcess();
    const uint64_t hour = (uint64_t)(-36000000000LL); // relative, in 100 ns units
    struct Case {
        const char* Name;
        std::vector<uint8_t> Wait;
    };
    const Case cases[] = {
        {"a delay", CallOf(Syscall::DelayExecution).U8(0).U8(1).U64(hour).Bytes()},
        {"an alertable delay", CallOf(Syscall::DelayExecution).U8(1).U8(1).U64(hour).Bytes()},
        {"a wait for its own process", CallOf(Syscall::WaitForSingleObject).U64(self).U8(0).U8(0).U64(0).Bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        {
            RawProcess process(Folder(), "user");
            ASSERT_EQ(process.Status, STATUS_SUCCESS);
            int thread = process.Thread();
            ASSERT_GE(thread, 0);
            ASSERT_TRUE(hostwire::SendFrame(thread, c.Wait));
        } // the program dies: its connections close, whether the machine has begun the wait or not
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        CommandResult status;
        while (ProgramConnections(status = Memhost("status")) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(ProgramConnections(status), 0) << status.Output;
    }
    CommandResult stop = Memhost("stop");
    EXPECT_EQ(stop.ExitCode, 0) << stop.Output;
}

// A call of the given argument kinds with plain values: Handle for every handle, Value for the ULONG at index
// At (zero for the others), a 64-byte output, an 8-byte input, no optional string or quad.
std::vector<uint8_t> CallOfKinds(Syscall call, std::initializer_list<Arg> kinds, uint64_t handle, size_t at,
                                 uint32_t value) {
    hostwire::Writer writer = CallOf(call);
    const uint8_t input[8] = {};
    size_t i = 0;
    for (Arg kind : kinds) {
        switch (kind) {
        case Arg::Handle: writer.U64(handle); break;
        case Arg::Ulong: writer.U32(i == at ? value : 0); break;
        case Arg::Boolean: writer.U8(0); break;
        case Arg::Iosb: writer.U8(1).U64(0).U64(0); break;
        case Arg::Out: writer.U8(1).U64(0x1000).U32(64); break;
        case Arg::In: writer.U8(1).U32(sizeof(input)).Raw(input, sizeof(input)); break;
        case Arg::OutUlong: writer.U8(1).U32(0); break;
        case Arg::String: writer.U8(0); break;
        default: ADD_FAILURE() << "no plain value for this kind"; break;
        }
        i++;
    }
    return writer.Bytes();
}

// An information class or shutdown action beyond its enumeration is answered as unknown, with or without a
// handle, and the machine serves on.
TEST_F(RunningMachine, UnknownClassesAreRefused) {
    RawProcess process(Folder(), "user");
    ASSERT_EQ(process.Status, STATUS_SUCCESS);
    int thread = process.Thread();
    ASSERT_GE(thread, 0);
    std::u16string control = u"\\??\\QuillbarrowVolume";
    RawAnswer opened = Send(thread, Open(control, (uint32_t)control.size() * 2));
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    uint64_t file;
    std::memcpy(&file, opened.Results.data(), sizeof(file));
    const uint64_t self = (uint64_t)(ULONG_PTR)NtCurrentProcess();

    struct Case {
        const char* Name;
        Syscall Call;
        std::initializer_list<Arg> Kinds;
        uint64_t Handle;
        size_t At;
        NTSTATUS Status;
    };
    const std::initializer_list<Arg> fileQuery = {Arg::Handle, Arg::Iosb, Arg::Out, Arg::Ulong};
    const std::initializer_list<Arg> query = {Arg::Handle, Arg::Ulong, Arg::Out, Arg::OutUlong};
    const std::initializer_list<Arg> enumerate = {Arg::Handle, Arg::Ulong, Arg::Ulong, Arg::Out, Arg::OutUlong};
    const Case cases[] = {
        {"file query without a handle", Syscall::QueryInformationFile, fileQuery, 0, 3, STATUS_INVALID_INFO_CLASS},
        {"file change without a handle",
         Syscall::SetInformationFile,
         {Arg::Handle, Arg::Iosb, Arg::In, Arg::Ulong},
         0,
         3,
         STATUS_INVALID_INFO_CLASS},
        {"volume query", Syscall::QueryVolumeInformationFile, fileQuery, file, 3, STATUS_INVALID_INFO_CLASS},
        {"directory query",
         Syscall::QueryDirectoryFile,
         {Arg::Handle, Arg::Iosb, Arg::Out, Arg::Ulong, Arg::Boolean, Arg::String, Arg::Boolean},
         file,
         3,
         STATUS_INVALID_INFO_CLASS},
        {"token query", Syscall::QueryInformationToken, query, 0, 1, STATUS_INVALID_INFO_CLASS},
        {"system query",
         Syscall::QuerySystemInformation,
         {Arg::Ulong, Arg::Out, Arg::OutUlong},
         0,
         0,
         STATUS_INVALID_INFO_CLASS},
        {"process query", Syscall::QueryInformationProcess, query, self, 1, STATUS_INVALID_INFO_CLASS},
        {"key query", Syscall::QueryKey, query, 0, 1, STATUS_INVALID_INFO_CLASS},
        {"key enumeration", Syscall::EnumerateKey, enumerate, 0, 2, STATUS_INVALID_INFO_CLASS},
        {"value enumeration", Syscall::EnumerateValueKey, enumerate, 0, 2, STATUS_INVALID_INFO_CLASS},
        {"value query",
         Syscall::QueryValueKey,
         {Arg::Handle, Arg::String, Arg::Ulong, Arg::Out, Arg::OutUlong},
         0,
         2,
         STATUS_INVALID_INFO_CLASS},
        {"shutdown action", Syscall::ShutdownSystem, {Arg::Ulong}, 0, 0, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        for (uint32_t value : {200u, 0xED2F3AD9u}) {
            SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(value));
            RawAnswer answer = Send(thread, CallOfKinds(c.Call, c.Kinds, c.Handle, c.At, value));
            ASSERT_TRUE(answer.Answered) << "the machine is gone";
            EXPECT_EQ(answer.Status, c.Status);
        }
    }
    // A known class still reaches the call, which checks the rest (the record is 48 bytes).
    RawAnswer known = Send(thread, CallOfKinds(Syscall::QueryInformationProcess, query, self, 1, 0));
    EXPECT_TRUE(known.Ran);
    EXPECT_EQ(known.Status, STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_TRUE(Contains(Memhost("status").Output, "machine running"));
}

} // namespace
