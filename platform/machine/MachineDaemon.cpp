/*
 * Starts a machine in a background process and reports back whether it came up. StartMachine
 * prepares the folder, opens a close-on-exec pipe and forks. The child runs BeMachine: it
 * detaches, takes the folder's lock and sends its output to the log. It then boots, listens,
 * writes one line on the pipe and serves until the server returns. The parent reads the pipe to
 * its end and counts the start as done only when that line is exactly "ready".
 */
#include "MachineDaemon.h"

#include "BootedMachine.h"
#include "MachineServer.h"
#include "MachineSocket.h"

#include <sim/Verifier.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace machine {
namespace {

// Converts each UTF-16 unit to one char on its own; used only to print service names in the log.
std::string Text(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Tells the waiting memhost start how the start went: one line, then the pipe closes.
void Tell(int pipe, const std::string& line) {
    // The starter strips one trailing newline before comparing; the write's result is discarded,
    // since a starter that is gone has nothing to tell.
    std::string text = line + "\n";
    (void)!write(pipe, text.data(), text.size());
}

// The machine process itself: it never returns.
[[noreturn]] void BeMachine(const std::string& folder, int pipe, bool empty, const hostserver::ServerLimits& limits) {
    // A new session of its own, so the machine is not in the starter's session.
    setsid();
    // Nothing of the starter's stays open in the machine process but its standard streams, until the log
    // takes their place, and the pipe it waits on.
    if (pipe > 3) close_range(3, pipe - 1, 0);
    close_range(pipe + 1, ~0u, 0);
    // The lock is held for the process's whole life and let go only at its end; a second start
    // that reaches this point reports that a machine already runs.
    int lock = hostserver::TakeMachineLock(folder);
    if (lock < 0) {
        Tell(pipe, "a machine already runs in " + folder);
        _exit(1);
    }
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::string logPath = hostserver::RunFolder(folder) + "/memhost.log";
    // O_NOFOLLOW refuses a symbolic link at the log's path; O_APPEND keeps earlier runs' lines.
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (null < 0 || log < 0) {
        Tell(pipe, "cannot open " + logPath + ": " + std::strerror(errno));
        _exit(1);
    }
    // dup2's copies carry no close-on-exec flag, so the standard streams stay the null device and
    // the log; the originals are closed next.
    dup2(null, STDIN_FILENO);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    close(null);
    close(log);
    // The handler captures this counter by reference, which holds because BeMachine never returns;
    // the server is given the same counter.
    std::atomic<int> reports{0};
    sim::SetReportHandler([&](const std::string& text) {
        std::printf("machine reports: %s\n", text.c_str());
        std::fflush(stdout);
        reports++;
    });
    // Stays 1 unless the server's Serve returns true.
    int code = 1;
    {
        sim::MachineOptions options;
        options.Folder = folder;
        options.ManualClock = false;
        BootedMachine booted(options, BuiltDrivers(), empty ? MachineContents::Empty : MachineContents::Drivers);
        std::printf("booted the machine in %s (machine process %d)\n", folder.c_str(), (int)getpid());
        for (const sim::DriverStart& start : booted.Drivers())
            std::printf("started service %s: status 0x%08X\n", Text(start.Service).c_str(), (unsigned)start.Status);
        std::fflush(stdout);
        std::string why;
        // The socket is made only when every driver started; ListenOnMachineSocket fills why when
        // it fails.
        int listener = booted.Started() ? hostserver::ListenOnMachineSocket(folder, &why) : -1;
        if (listener < 0) {
            Tell(pipe, booted.Started() ? why : "the machine's drivers did not all start; see " + logPath);
            booted.Shutdown();
            _exit(1);
        }
        // Closing the pipe after "ready" lets the starter's read loop reach its end and return.
        Tell(pipe, "ready");
        close(pipe);
        {
            // The inner scope ends the server before the listener is closed and the socket's name
            // removed.
            hostserver::MachineServer server(booted, listener, reports, limits);
            code = server.Serve() ? 0 : 1;
        }
        close(listener);
        unlink(hostserver::SocketPath(folder).c_str());
    }
    std::printf("the machine process ends\n");
    std::fflush(stdout);
    close(lock);
    // _exit runs no atexit handlers and flushes no stdio, hence the explicit fflush calls above.
    _exit(code);
}

} // namespace

bool StartMachine(const std::string& folder, bool empty, const hostserver::ServerLimits& limits) {
    std::error_code error;
    // create_directories reports no error for a folder that already exists.
    std::filesystem::create_directories(folder, error);
    std::string why;
    if (error || !hostserver::PrepareRunFolder(folder, &why)) {
        std::fprintf(stderr, "memhost: %s\n",
                     error ? ("cannot make " + folder + ": " + error.message()).c_str() : why.c_str());
        return false;
    }
    // Checked before forking for a direct message; the child's lock still catches a start that
    // races this one.
    if (hostserver::MachineRuns(folder)) {
        std::fprintf(stderr, "memhost: a machine already runs in %s\n", folder.c_str());
        return false;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    // Flushes every stdio buffer, so output buffered before the fork is not written again by the
    // child.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        close(ends[0]);
        BeMachine(folder, ends[1], empty, limits);
    }
    // With the write end closed here, the read loop ends once the child closes its end or exits.
    close(ends[1]);
    std::string answer;
    char buffer[256];
    ssize_t got;
    // Reads until end of file, retrying after a signal; any other read error also ends the loop.
    while ((got = read(ends[0], buffer, sizeof(buffer))) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) answer.append(buffer, (size_t)got);
    }
    close(ends[0]);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    // A reason such as "a machine already runs in /x" is printed as it came; an empty answer means
    // the child ended without writing a line.
    if (answer != "ready") {
        std::fprintf(stderr, "memhost: the machine did not start: %s\n",
                     answer.empty() ? "its process ended" : answer.c_str());
        return false;
    }
    std::printf("the machine runs in %s (machine process %d)\n", folder.c_str(), (int)child);
    return true;
}

} // namespace machine
