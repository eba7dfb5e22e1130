/*
 * Serves the machine's socket: one serving loop accepts connections and carries out power
 * requests, and each connection runs on its own thread. A connection's first message picks its
 * path: status, a stop or reboot handed to the serving loop and waited on, or process creation,
 * after which the connection hands out thread connections whose other end goes back with the
 * reply. ServeThread decodes each system call through the call table and replies with results and
 * queued APCs. m_Lock guards the connection list, connection counts, request queue and id
 * counters; a finished thread writes to the wake pipe so the loop joins it.
 */
#include "MachineServer.h"

#include "ClientProcess.h"
#include "HostMessages.h"
#include "MachineSocket.h"
#include "SyscallTable.h"
#include "Wire.h"

#include <sim/Process.h>
#include <sim/Shutdown.h>
#include <sim/User.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <tuple>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hostserver {

using hostwire::Message;

// Kept in m_Connections until ReapConnections takes it out and joins its thread.
struct MachineServer::Connection {
    int Socket = -1;
    std::thread Thread;
    // Set by the connection's own thread as its last act, without m_Lock, and read under m_Lock by
    // others.
    std::atomic<bool> Finished{false};
    std::mutex Lock;
    sim::HostedUserThread* Hosted = nullptr; // while the connection serves a thread
    pid_t Child = -1;                        // a program the machine started, killed when connections are cut
    uint64_t ProcessId = 0;                  // counted as a connection of this process (m_Lock)
    std::string User;                        // and of this user (upper case)
};

// Made on the stack of the thread serving a process connection; the new thread fulfils Opened, and
// AnswerNewThread waits for that before the opening goes out of scope.
struct MachineServer::ThreadOpening {
    HANDLE ProcessHandle;
    ACCESS_MASK DesiredAccess;
    ULONG HandleAttributes;
    std::promise<std::pair<NTSTATUS, HANDLE>> Opened;
};

// Passed from a connection thread, or made detached by a program's shutdown call, to the serving
// loop; an asker waits on Done until Finished is set.
struct MachineServer::PowerRequest {
    Message Kind;
    Connection* From;
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    NTSTATUS Status = STATUS_SUCCESS;
    std::string Text;
    bool Detached = false; // queued by a program's call: the serving loop owns it
};

namespace {

// The action a program's NtShutdownSystem asked for on this connection thread, until its answer is sent.
thread_local int t_AskedShutdown = -1;

// The reply is the status and a text run; a failed send is ignored, the connection ends anyway.
void SendStatus(int socket, NTSTATUS status, const std::string& text) {
    hostwire::Writer reply;
    reply.U32((uint32_t)status).Run(text.data(), (uint32_t)text.size());
    hostwire::SendFrame(socket, reply.Bytes());
}

// The first logon id the machine process gives its programs, beyond the ones derived from user names.
constexpr uint32_t kFirstProgramLogon = 0x01000000;

bool IsImageName(const std::string& name) {
    if (name.empty() || name.size() > hostwire::kMostName) return false;
    for (char c : name) {
        if (!std::isalnum((unsigned char)c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

// A program's path on the machine: empty (none known), or a drive letter, ":\" and printable ASCII.
bool IsProgramPath(const std::string& path) {
    if (path.empty()) return true;
    // The shortest accepted path is a drive, ":\" and one character, such as "C:\x"; "C:\" alone
    // is refused.
    if (path.size() < 4 || !std::isalpha((unsigned char)path[0]) || path[1] != ':' || path[2] != '\\') return false;
    for (char c : path) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// While a call that may wait runs, a hang-up of its client ends the thread's wait, alertable or not: the
// program's thread has gone, as a terminated thread's wait ends on Windows.
class HangUpWatch {
public:
    HangUpWatch(int socket, sim::HostedUserThread& thread) {
        // Without the pipe no watcher runs, and the destructor, seeing m_Stop[1] below zero, does
        // nothing.
        if (pipe2(m_Stop, O_CLOEXEC) != 0) return;
        m_Watcher = std::thread([this, socket, &thread] {
            // POLLRDHUP reports the client closing its end; the pipe wakes the watcher when the
            // call returns.
            pollfd watched[2] = {{socket, POLLRDHUP, 0}, {m_Stop[0], POLLIN, 0}};
            while (poll(watched, 2, -1) < 0 && errno == EINTR) {}
            // Only a hang-up terminates the thread; a wake through the pipe leaves it alone.
            if (watched[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) thread.Terminate();
        });
    }
    ~HangUpWatch() {
        if (m_Stop[1] < 0) return;
        char byte = 0;
        // The watcher captures this and the thread, so it is woken and joined before either goes
        // away.
        while (write(m_Stop[1], &byte, 1) < 0 && errno == EINTR) {}
        m_Watcher.join();
        close(m_Stop[0]);
        close(m_Stop[1]);
    }
    HangUpWatch(const HangUpWatch&) = delete;
    HangUpWatch& operator=(const HangUpWatch&) = delete;

private:
    int m_Stop[2] = {-1, -1};
    std::thread m_Watcher;
};

std::string UpperCase(const std::string& text) {
    std::string upper;
    for (char c : text) upper += (char)std::toupper((unsigned char)c);
    return upper;
}

} // namespace

// With 64 connections allowed, a process gets 16, a user 32 and all programs 56; with 4, the
// shares are 2, 2 and 4. An eighth of the total is left that program connections cannot take.
ProgramShares SharesOf(const ServerLimits& limits) {
    const size_t most = limits.MostConnections;
    return ProgramShares{std::max<size_t>(2, most / 4), std::max<size_t>(2, most / 2), most - most / 8};
}

// Called with m_Lock held. The process, user and overall shares are checked in that order and the
// first that is full names the refusal; on success all three counts grow and the keys are kept on
// the connection for ReleaseConnection.
NTSTATUS MachineServer::ChargeConnection(Connection& connection, ClientProcess& process, std::string* why) {
    const ProgramShares shares = SharesOf(m_Limits);
    const uint64_t id = (uint64_t)(ULONG_PTR)PsGetProcessId(process.Process().Process());
    const std::string user = UpperCase(process.Identity().UserName);
    auto held = [](const auto& counts, const auto& key) {
        auto it = counts.find(key);
        return it == counts.end() ? (size_t)0 : it->second;
    };
    const char* full = nullptr;
    size_t most = 0;
    if (held(m_ProcessConnections, id) >= shares.Process) {
        full = "a process";
        most = shares.Process;
    } else if (held(m_UserConnections, user) >= shares.User) {
        full = "the programs of one user";
        most = shares.User;
    } else if (m_ProgramConnections >= shares.Programs) {
        full = "all programs";
        most = shares.Programs;
    }
    if (full) {
        *why = std::string("the machine serves at most ") + std::to_string(most) + " connections of " + full +
               " at once and refused this one; end a program of the machine and try again";
        return STATUS_CONNECTION_REFUSED;
    }
    m_ProcessConnections[id]++;
    m_UserConnections[user]++;
    m_ProgramConnections++;
    connection.ProcessId = id;
    connection.User = user;
    return STATUS_SUCCESS;
}

// ProcessId 0 marks a connection that was never charged, or already released, so a second release
// changes nothing.
void MachineServer::ReleaseConnection(Connection& connection) {
    std::lock_guard<std::mutex> guard(m_Lock);
    if (!connection.ProcessId) return;
    if (--m_ProcessConnections[connection.ProcessId] == 0) m_ProcessConnections.erase(connection.ProcessId);
    if (--m_UserConnections[connection.User] == 0) m_UserConnections.erase(connection.User);
    m_ProgramConnections--;
    connection.ProcessId = 0;
}

MachineServer::MachineServer(machine::BootedMachine& booted, int listener, const std::atomic<int>& reports,
                             const ServerLimits& limits)
    : m_Booted(booted), m_Listener(listener), m_Reports(reports), m_Limits(limits) {
    // If the pipe cannot be made both ends are -1 and every writer skips the wake; non-blocking
    // writes never stall a thread, and the loop's drain stops when empty.
    if (pipe2(m_Wake, O_CLOEXEC | O_NONBLOCK) != 0) m_Wake[0] = m_Wake[1] = -1;
    // One handler for all threads; it records the action only for the thread that made the call.
    sim::SetShutdownHandler([](SHUTDOWN_ACTION action) { t_AskedShutdown = (int)action; });
}

MachineServer::~MachineServer() {
    sim::SetShutdownHandler(nullptr);
    // Every connection is cut and joined before the wake pipe closes, since their threads write to
    // it.
    ReapConnections(true, nullptr, true);
    // Requests that are not detached belong to askers' stacks and are not deleted here.
    for (PowerRequest* request : m_Requests) {
        if (request->Detached) delete request;
    }
    for (int end : m_Wake) {
        if (end >= 0) close(end);
    }
}

NTSTATUS MachineServer::StartConnection(int socket, std::shared_ptr<ClientProcess> process, ThreadOpening* opening,
                                        pid_t child) {
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        size_t serving = 0;
        // Finished connections still in the list await reaping and are not counted.
        for (const auto& c : m_Connections) serving += c->Finished ? 0 : 1;
        auto connection = std::make_unique<Connection>();
        std::string why;
        // While a power action runs, m_Cutting refuses every newcomer.
        if (m_Cutting) {
            status = STATUS_PROCESS_IS_TERMINATING;
        } else if (serving >= m_Limits.MostConnections) {
            status = STATUS_CONNECTION_REFUSED;
        } else if (process) {
            // A program's own connections (its threads, the programs it starts) count against its shares.
            status = ChargeConnection(*connection, *process, &why);
        }
        if (NT_SUCCESS(status)) {
            Connection& c = *connection;
            c.Socket = socket;
            c.Child = child;
            m_Connections.push_back(std::move(connection));
            // The lambda holds c by reference, which stays valid because the connection lives
            // behind a unique_ptr until it is reaped and joined.
            c.Thread = std::thread([this, &c, process = std::move(process), opening, child]() mutable {
                if (child >= 0)
                    ServeStartedProgram(c, std::move(process), child);
                else if (process)
                    ServeThread(c, std::move(process), opening);
                else
                    ServeConnection(c);
                // The connection is released before it is marked finished, so a reaped connection
                // never still holds a share.
                ReleaseConnection(c);
                c.Finished = true;
                char byte = 0;
                if (m_Wake[1] >= 0) (void)!write(m_Wake[1], &byte, 1); // the serving loop joins the thread
            });
            return STATUS_SUCCESS;
        }
    }
    // Only first-contact connections get a text answer; a program's connections are refused
    // through the status returned to its caller.
    if (status == STATUS_CONNECTION_REFUSED && !process) {
        // A new connection's buffer takes this short answer without waiting for its reader.
        SendStatus(socket, status,
                   "the machine serves at most " + std::to_string(m_Limits.MostConnections) +
                       " connections at once and refused this one; end a program of the machine and try again");
    }
    // On every refusal the socket is closed here: the caller gives it up either way.
    close(socket);
    return status;
}

void MachineServer::ReapConnections(bool all, const Connection* except, bool cut) {
    std::list<std::unique_ptr<Connection>> ending;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        for (auto it = m_Connections.begin(); it != m_Connections.end();) {
            Connection& c = **it;
            // Except spares the asker of a power request, which must still send its answer.
            if (&c != except && (all || c.Finished)) {
                if (cut) {
                    // Shutting the socket down wakes a thread blocked in ReceiveFrame.
                    shutdown(c.Socket, SHUT_RDWR);
                    std::lock_guard<std::mutex> hosted(c.Lock);
                    // Child is read under c.Lock, which ServeStartedProgram takes to clear it
                    // before reaping, so kill never reaches a reaped pid.
                    if (c.Child > 0) kill(c.Child, SIGKILL); // the machine ends the programs it started
                    if (c.Hosted) c.Hosted->Terminate();
                }
                // Connections leave the list under m_Lock but are joined outside it, since their
                // threads take m_Lock in ReleaseConnection.
                ending.splice(ending.end(), m_Connections, it++);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : ending) {
        c->Thread.join();
        close(c->Socket);
    }
}

std::string MachineServer::Status() {
    // The connections still served, but the asker's: one that has ended waits in the list until the serving
    // loop joins its thread, and is no longer held.
    size_t connections = 0;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        for (const auto& c : m_Connections) connections += c->Finished ? 0 : 1;
    }
    // With three unfinished connections, the asker's among them, the status reports 2.
    if (connections) connections--;
    char text[512];
    std::snprintf(text, sizeof(text),
                  "machine running in %s (machine process %d, boot %u, %zu connections of programs)",
                  m_Booted.Machine().Folder().c_str(), (int)getpid(), m_Boots, connections);
    return text;
}

// The request lives on the caller's stack; this returns only once Power has set Finished and
// filled in the answer.
void MachineServer::AskServingLoop(PowerRequest& request) {
    std::unique_lock<std::mutex> guard(request.Lock);
    {
        std::lock_guard<std::mutex> queue(m_Lock);
        m_Requests.push_back(&request);
    }
    char byte = 0;
    if (m_Wake[1] >= 0) (void)!write(m_Wake[1], &byte, 1);
    request.Done.wait(guard, [&] { return request.Finished; });
}

// Made on the heap with no asker; the serving loop deletes it after Power. From is null, so once
// the session has ended Power cuts every connection, the asking program's included.
void MachineServer::QueueShutdown(bool reboot) {
    auto* request = new PowerRequest;
    request->Kind = reboot ? Message::Reboot : Message::Stop;
    request->From = nullptr;
    request->Detached = true;
    {
        std::lock_guard<std::mutex> queue(m_Lock);
        m_Requests.push_back(request);
    }
    char byte = 0;
    if (m_Wake[1] >= 0) (void)!write(m_Wake[1], &byte, 1);
}

namespace {

const char* AnswerText(sim::SessionAnswer answer) {
    switch (answer) {
    case sim::SessionAnswer::Answered: return "answered";
    case sim::SessionAnswer::PassedOver: return "passed over: no answer";
    case sim::SessionAnswer::Gone: return "gone before answering";
    case sim::SessionAnswer::NotAsked: return "not asked (hung before)";
    default: return "pending";
    }
}

} // namespace

// Each window's block reason is narrowed unit by unit, and anything outside printable ASCII is
// printed as '?'.
void MachineServer::EndSession() {
    std::vector<sim::SessionEndWindow> windows = sim::EndSession(m_Limits.SessionEnd);
    std::printf("the session ends: %zu program windows asked\n", windows.size());
    for (const sim::SessionEndWindow& w : windows) {
        std::string reason(w.BlockReason.begin(), w.BlockReason.end());
        for (char& c : reason) c = c >= 0x20 && c < 0x7F ? c : '?';
        std::printf("  %s (process %llu, window 0x%llx): WM_QUERYENDSESSION %s%s after %llu ms; WM_ENDSESSION %s "
                    "after %llu ms%s%s%s\n",
                    w.ImageName.c_str(), (unsigned long long)(ULONG_PTR)w.ProcessId,
                    (unsigned long long)(ULONG_PTR)w.Window, AnswerText(w.Query),
                    w.Query == sim::SessionAnswer::Answered ? (w.QueryResult ? " TRUE" : " FALSE") : "",
                    (unsigned long long)w.QueryMs, AnswerText(w.End), (unsigned long long)w.EndMs,
                    w.Blocked ? "; waited for longer, block reason \"" : "", w.Blocked ? reason.c_str() : "",
                    w.Blocked ? "\"" : "");
    }
    std::fflush(stdout);
}

// The session ends first, while programs are still connected and their windows can answer; then
// m_Cutting refuses newcomers and every connection but the asker's is cut. A reboot clears
// m_Cutting afterwards; a stop sets m_Stopped, which ends Serve.
void MachineServer::Power(PowerRequest& request) {
    EndSession();
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Cutting = true;
    }
    ReapConnections(true, request.From, true);
    NTSTATUS status = STATUS_SUCCESS;
    std::string text;
    if (request.Kind == Message::Reboot) {
        bool rebooted = m_Booted.Reboot();
        m_Boots++;
        status = rebooted && m_Booted.Started() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        text = rebooted ? (m_Booted.Started() ? "rebooted the machine; its drivers started"
                                              : "rebooted the machine; a driver did not start")
                        : "the machine cannot reboot";
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Cutting = false;
    } else {
        // The count before shutting down tells earlier faults from new ones: 2 before and 2 after
        // reports faults from before, 2 before and 3 after blames the shutdown.
        int before = m_Reports.load();
        m_Booted.Shutdown();
        bool clean = m_Reports.load() == 0;
        status = clean ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        text = std::string("shut the machine down; the hive is saved; ") +
               (clean                        ? "nothing was left behind"
                : before == m_Reports.load() ? "the machine reported faults before (see its log)"
                                             : "the shutdown left something behind (see the machine's log)");
        m_Stopped = true;
    }
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    // The answer is published last under request.Lock; once notified, the asker may destroy the
    // request.
    std::lock_guard<std::mutex> guard(request.Lock);
    request.Status = status;
    request.Text = text;
    request.Finished = true;
    request.Done.notify_all();
}

bool MachineServer::Serve() {
    while (!m_Stopped) {
        pollfd watched[2] = {{m_Listener, POLLIN, 0}, {m_Wake[0], POLLIN, 0}};
        // A poll error other than an interrupt ends serving.
        if (poll(watched, 2, -1) < 0 && errno != EINTR) break;
        if (watched[1].revents & POLLIN) {
            char drain[64];
            // The wake pipe is non-blocking, so draining stops once it is empty and the next poll
            // blocks again.
            while (read(m_Wake[0], drain, sizeof(drain)) > 0) {}
        }
        ReapConnections(false, nullptr, false);
        PowerRequest* request = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            if (!m_Requests.empty()) {
                request = m_Requests.front();
                m_Requests.pop_front();
            }
        }
        // One request per round; continue returns to poll, so a pending connection is accepted on
        // a later round.
        if (request) {
            // A request that is not detached lives on its asker's stack and may be gone once Power has
            // answered it: whether to delete it is read before.
            bool detached = request->Detached;
            Power(*request);
            if (detached) delete request;
            continue;
        }
        if (watched[0].revents & POLLIN) {
            int socket = accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0) continue;
            // Connections that fail PeerIsOwner are closed without an answer.
            if (!PeerIsOwner(socket)) {
                close(socket);
                continue;
            }
            // With no process the new thread runs ServeConnection, which reads the first message.
            StartConnection(socket, nullptr);
        }
    }
    // The asker of the stop is the one connection left: it ends once it has sent its answer.
    ReapConnections(true, nullptr, false);
    return m_Reports.load() == 0;
}

void MachineServer::ServeConnection(Connection& connection) {
    std::vector<uint8_t> frame;
    if (!hostwire::ReceiveFrame(connection.Socket, &frame, nullptr, m_Limits.FrameStallMs)) return;
    hostwire::Reader request(frame);
    auto kind = (Message)request.U32();
    switch (kind) {
    case Message::Status: SendStatus(connection.Socket, STATUS_SUCCESS, Status()); break;
    case Message::Stop:
    case Message::Reboot: {
        // A stop or reboot with extra bytes gets no answer; the connection simply ends.
        if (!request.AtEnd()) return;
        PowerRequest power;
        power.Kind = kind;
        // From lets Power spare this connection while it cuts the others.
        power.From = &connection;
        AskServingLoop(power);
        SendStatus(connection.Socket, power.Status, power.Text);
        break;
    }
    case Message::CreateProcess: ServeProcess(connection, request); break;
    default: break; // anything else first is no client of the machine: the connection is cut
    }
}

void MachineServer::ServeProcess(Connection& connection, hostwire::Reader& request) {
    bool administrator = request.U8() != 0;
    std::string user = request.Text(hostwire::kMostName);
    std::string image = request.Text(hostwire::kMostName);
    std::string path = request.Text(hostwire::kMostPath);
    hostwire::Writer reply;
    // A refusal here carries only the status, with no text run.
    if (!request.AtEnd() || !IsProgramUserName(user) || !IsImageName(image) || !IsProgramPath(path)) {
        reply.U32((uint32_t)STATUS_INVALID_PARAMETER);
        hostwire::SendFrame(connection.Socket, reply.Bytes());
        return;
    }
    // The process is made before it is charged; if the charge fails, dropping the last shared
    // pointer ends it and its logon.
    auto process = std::make_shared<ClientProcess>(NewIdentity(user, administrator), image,
                                                   std::u16string(path.begin(), path.end()));
    NTSTATUS charged;
    std::string why;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        charged = ChargeConnection(connection, *process, &why);
    }
    if (!NT_SUCCESS(charged)) {
        SendStatus(connection.Socket, charged, why);
        return;
    }
    const sim::UserIdentity& identity = process->Identity();
    reply.U32((uint32_t)STATUS_SUCCESS)
        .U64((uint64_t)(ULONG_PTR)PsGetProcessId(process->Process().Process()))
        .U32(identity.SessionId)
        .U64(((uint64_t)(uint32_t)identity.LogonId.HighPart << 32) | identity.LogonId.LowPart);
    if (!hostwire::SendFrame(connection.Socket, reply.Bytes())) return;
    ServeProcessThreads(connection, process);
}

sim::UserIdentity MachineServer::NewIdentity(const std::string& user, bool administrator) {
    // As a first logon does, the user gets a profile folder on the system drive (C:\Users\NAME), theirs
    // by its name.
    std::error_code ignored;
    // A folder that cannot be made is ignored; the identity is still created.
    std::filesystem::create_directories(m_Booted.Machine().Folder() + "/drives/C/Users/" + user, ignored);
    std::lock_guard<std::mutex> guard(m_Lock);
    // Session and logon numbers are taken under m_Lock, so each process gets its own; the first
    // gets logon kFirstProgramLogon.
    return sim::UserIdentity{user, administrator, m_NextSession++, LUID{kFirstProgramLogon + m_NextLogon++, 0}};
}

void MachineServer::ServeProcessThreads(Connection& connection, const std::shared_ptr<ClientProcess>& process) {
    // The process's connection hands out its threads' connections, until the program has gone.
    std::vector<uint8_t> frame;
    // Any other message, or one with stray bytes, ends the loop and with it this connection's
    // share of the process.
    while (hostwire::ReceiveFrame(connection.Socket, &frame, nullptr, m_Limits.FrameStallMs)) {
        hostwire::Reader ask(frame);
        auto message = (Message)ask.U32();
        if (message == Message::NewThread && ask.AtEnd()) {
            if (!AnswerNewThread(connection, process, nullptr)) break;
        } else if (message == Message::CreateThread) {
            // The opening lives on this stack; AnswerNewThread waits for the new thread to fulfil
            // it before returning.
            ThreadOpening opening;
            opening.ProcessHandle = (HANDLE)(ULONG_PTR)ask.U64();
            opening.DesiredAccess = ask.U32();
            opening.HandleAttributes = ask.U32();
            if (!ask.AtEnd() || !AnswerNewThread(connection, process, &opening)) break;
        } else {
            break;
        }
    }
}

void MachineServer::ServeStartedProgram(Connection& connection, std::shared_ptr<ClientProcess> process, pid_t child) {
    ServeProcessThreads(connection, process);
    // The connection ends with the program (or was cut, and the program killed): its exit code, as memhost
    // run reports one, is the process's, set before the process can end.
    // It is waited for without reaping first, so that its number is never another's while a cut may kill it.
    siginfo_t ended{};
    // WNOWAIT leaves the child unreaped, so its pid cannot be reused while a cut may still send
    // SIGKILL; Child is cleared under the lock first, then the child is reaped.
    while (waitid(P_PID, (id_t)child, &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
    {
        std::lock_guard<std::mutex> guard(connection.Lock);
        connection.Child = -1;
    }
    int result = 0;
    while (waitpid(child, &result, 0) < 0 && errno == EINTR) {}
    // A program killed by signal 9 gives 137; one exiting with 3 gives 3.
    const NTSTATUS code = WIFSIGNALED(result) ? 128 + WTERMSIG(result) : WEXITSTATUS(result);
    sim::SetProcessExitStatus(process->Process().Process(), code);
    // Dropping this pointer gives up the connection's hold; the process ends with the last one.
    process.reset();
}

namespace {

// The image name of a program of the machine: its file's name, with characters a name may not hold as '_'.
std::string ImageNameOf(const std::u16string& path) {
    // With no backslash, rfind gives npos and npos + 1 is 0, so the whole path is kept; "C:\dir\a
    // b.exe" gives "a_b.exe".
    std::u16string name = path.substr(path.rfind(u'\\') + 1);
    std::string image;
    for (char16_t c : name) {
        if (image.size() == hostwire::kMostName) break;
        image += c < 0x80 && (std::isalnum((int)c) || c == u'.' || c == u'_' || c == u'-') ? (char)c : '_';
    }
    // An empty name becomes "program", so the image name is never empty.
    return image.empty() ? "program" : image;
}

} // namespace

// The started program runs as the caller's user in a fresh session and logon. The process handle
// is opened first, then a socket pair is made: the child gets one end through its environment, and
// the machine serves the other as a started program's connection.
NTSTATUS MachineServer::StartProgram(const ClientProcess& caller, int image, const std::vector<std::string>& arguments,
                                     const std::u16string& machinePath, ACCESS_MASK access, PHANDLE handle) {
    const sim::UserIdentity& parent = caller.Identity();
    auto process = std::make_shared<ClientProcess>(NewIdentity(parent.UserName, parent.Administrator),
                                                   ImageNameOf(machinePath), machinePath);
    HANDLE opened = nullptr;
    NTSTATUS status =
        ObOpenObjectByPointer(process->Process().Process(), 0, nullptr, access, *PsProcessType, UserMode, &opened);
    if (!NT_SUCCESS(status)) return status;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        NtClose(opened);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Everything the child needs is made before the fork: after it, the child only clears one descriptor's
    // close-on-exec flag and executes the copy.
    std::vector<std::string> environment;
    const std::string socketName = std::string(hostwire::kProcessSocketVariable) + "=";
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        // Inherited values of the two variables are dropped, so the child sees only the ones added
        // below.
        if (variable.rfind(socketName, 0) != 0 && variable.rfind("MEMV_MACHINE=", 0) != 0)
            environment.push_back(variable);
    }
    environment.push_back(socketName + std::to_string(ends[1]));
    environment.push_back("MEMV_MACHINE=" + m_Booted.Machine().Folder());
    std::vector<char*> argv, envp;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    for (const std::string& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int flags = fcntl(ends[1], F_GETFD);
        // Only ends[1] stays open across the exec; ends[0] keeps close-on-exec and stays with the
        // machine.
        if (flags >= 0) fcntl(ends[1], F_SETFD, flags & ~FD_CLOEXEC);
        // With an empty path and AT_EMPTY_PATH, execveat runs the file open at descriptor image;
        // if the exec returns, the child exits with 126.
        syscall(SYS_execveat, image, "", argv.data(), envp.data(), AT_EMPTY_PATH);
        _exit(126);
    }
    // The parent closes its copy of the child's end, so the child's exit shows as a hang-up on
    // ends[0].
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        NtClose(opened);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // On failure StartConnection has already closed ends[0]; the child is killed and reaped and
    // the handle closed.
    status = StartConnection(ends[0], process, nullptr, child);
    if (!NT_SUCCESS(status)) {
        kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
        NtClose(opened);
        return status;
    }
    *handle = opened;
    return STATUS_SUCCESS;
}

// One end of the pair is served by a new connection thread and the other goes back with the
// answer. The result is false only when the answer cannot be sent, which ends the process
// connection.
bool MachineServer::AnswerNewThread(Connection& connection, const std::shared_ptr<ClientProcess>& process,
                                    ThreadOpening* opening) {
    hostwire::Writer answer;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        answer.U32((uint32_t)STATUS_INSUFFICIENT_RESOURCES);
        // A socket pair that cannot be made is answered with its status alone, and the process
        // connection goes on.
        return hostwire::SendFrame(connection.Socket, answer.Bytes());
    }
    std::future<std::pair<NTSTATUS, HANDLE>> opened;
    // The future is taken before the thread starts, since the thread may set the value at once.
    if (opening) opened = opening->Opened.get_future();
    HANDLE handle = nullptr;
    NTSTATUS status = StartConnection(ends[0], process, opening);
    if (NT_SUCCESS(status) && opening) {
        // This blocks until the new thread has opened its own handle.
        std::tie(status, handle) = opened.get(); // the new thread's first act
    }
    answer.U32((uint32_t)status);
    if (opening && NT_SUCCESS(status)) answer.U64((uint64_t)(ULONG_PTR)handle);
    // The descriptor goes only with a success; the local copy is closed either way, since a passed
    // descriptor has its own copy at the receiver.
    bool sent = hostwire::SendFrame(connection.Socket, answer.Bytes(), NT_SUCCESS(status) ? ends[1] : -1);
    close(ends[1]);
    return sent;
}

namespace {

// A new thread's handle to itself, in its process's table, for the thread that started it: only the
// program's own process can be given threads.
NTSTATUS OpenStartedThread(HANDLE processHandle, ACCESS_MASK access, ULONG attributes, PHANDLE handle) {
    // Must run on the new thread, since the handle opened is for PsGetCurrentThread; the given
    // handle must name the current process with PROCESS_CREATE_THREAD access.
    PVOID object = nullptr;
    NTSTATUS status =
        ObReferenceObjectByHandle(processHandle, PROCESS_CREATE_THREAD, *PsProcessType, UserMode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    bool own = object == PsGetCurrentProcess();
    ObfDereferenceObject(object);
    if (!own) return STATUS_NOT_SUPPORTED;
    return ObOpenObjectByPointer(PsGetCurrentThread(), attributes, nullptr, access, *PsThreadType, UserMode, handle);
}

} // namespace

void MachineServer::ServeThread(Connection& connection, std::shared_ptr<ClientProcess> process,
                                ThreadOpening* opening) {
    {
        std::vector<sim::UserApc> apcs;
        // The callback collects user APCs delivered to this thread; they leave with the next
        // replies.
        sim::HostedUserThread thread(process->Process(), [&apcs](const sim::UserApc& apc) { apcs.push_back(apc); });
        {
            std::lock_guard<std::mutex> guard(connection.Lock);
            // Hosted is set under the connection's lock, so a cut can terminate this thread.
            connection.Hosted = &thread;
        }
        // Paired with the clearing call after the loop, before the thread object goes.
        SetThreadProgramHost(this, process.get());
        bool serving = true;
        if (opening) {
            HANDLE handle = nullptr;
            NTSTATUS status =
                OpenStartedThread(opening->ProcessHandle, opening->DesiredAccess, opening->HandleAttributes, &handle);
            // A failed open ends serving at once; the starter learns the status from the future.
            serving = NT_SUCCESS(status);
            opening->Opened.set_value({status, handle}); // the opening is the starter's from here on
        }
        std::vector<uint8_t> frame;
        while (serving && hostwire::ReceiveFrame(connection.Socket, &frame, nullptr, m_Limits.FrameStallMs)) {
            hostwire::Reader request(frame);
            hostwire::Writer reply;
            Message kind = (Message)request.U32();
            uint32_t number = request.U32();
            // The number is read before the kind is checked; an unknown number finds no entry and
            // gets STATUS_INVALID_SYSTEM_SERVICE.
            const SyscallEntry* entry = kind == Message::Call ? FindSyscall(number) : nullptr;
            // Any message other than Call ends the thread's connection.
            if (kind != Message::Call) break;
            CallArguments arguments;
            NTSTATUS status = entry ? arguments.Decode(entry->Args, request) : STATUS_INVALID_SYSTEM_SERVICE;
            if (!NT_SUCCESS(status)) {
                // A call refused before it ran gets its status and a 0, with no results.
                reply.U32((uint32_t)status).U8(0);
            } else {
                if (entry->Waits) {
                    // Only calls marked Waits get a watch; its destructor stops the watcher once
                    // Run returns.
                    HangUpWatch watch(connection.Socket, thread);
                    status = entry->Run(arguments);
                } else {
                    status = entry->Run(arguments);
                }
                arguments.EncodeResults(status, reply);
            }
            // The APCs ride on the reply as far as it stays within a frame; the rest go with a later one.
            constexpr size_t kApcBytes = 4 * sizeof(uint64_t);
            // Used includes the u32 APC count; a 100-byte reply gives 104, leaving room for
            // (kMostFrame - 104) / 32 APCs.
            size_t used = reply.Bytes().size() + sizeof(uint32_t);
            size_t room = used < hostwire::kMostFrame ? (hostwire::kMostFrame - used) / kApcBytes : 0;
            size_t sent = std::min({apcs.size(), (size_t)hostwire::kMostApcs, room});
            reply.U32((uint32_t)sent);
            for (size_t i = 0; i < sent; i++) {
                const sim::UserApc& apc = apcs[i];
                reply.U64((uint64_t)(uintptr_t)apc.Routine)
                    .U64((uint64_t)(uintptr_t)apc.Context)
                    .U64((uint64_t)(uintptr_t)apc.Argument1)
                    .U64((uint64_t)(uintptr_t)apc.Argument2);
            }
            // APCs that did not fit stay queued for the next reply.
            apcs.erase(apcs.begin(), apcs.begin() + (ptrdiff_t)sent);
            if (!hostwire::SendFrame(connection.Socket, reply.Bytes())) break;
            // The shutdown is queued only after the reply is sent, so the program has its call's
            // result before connections are cut.
            if (t_AskedShutdown >= 0) {
                // The program has its answer; the machine ends the session, the asker's windows told too
                // (so its thread stays served), and restarts or stops.
                QueueShutdown(t_AskedShutdown == ShutdownReboot);
                t_AskedShutdown = -1;
            }
        }
        SetThreadProgramHost(nullptr, nullptr);
        // Hosted is cleared before the thread object is destroyed at the end of this scope, so a
        // cut never reaches a destroyed thread.
        std::lock_guard<std::mutex> guard(connection.Lock);
        connection.Hosted = nullptr;
    }
    // The thread has ended; the process ends with its last connection.
    process.reset();
}

} // namespace hostserver
