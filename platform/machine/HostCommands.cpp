#include "HostCommands.h"

#include "HostMessages.h"
#include "MachineDaemon.h"
#include "MachineFolder.h"
#include "MachineSocket.h"
#include "ProgramWait.h"
#include "Wire.h"

#include <wdm.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace machine {
namespace {

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr int ExitNotRunning = 3;
constexpr int ExitCannotRun = 125;
constexpr int ExitCannotStart = 126;

const char Usage[] = "usage: memhost start [--folder DIR] [--empty] [--connections N] [--frame-stall-ms MS]\n"
                     "                    [--hung-app-timeout-ms MS] [--block-timeout-ms MS]\n"
                     "       memhost stop|reboot|status [--folder DIR]\n"
                     "       memhost run [--folder DIR] [--user NAME] [--admin] -- PROGRAM ARGS...\n";

struct Command {
    std::string Name;
    std::string Folder;
    std::string User = "user";
    bool Administrator = false;
    bool Empty = false;              // start: a new folder without the product's drivers
    hostserver::ServerLimits Limits; // start
    std::vector<char*> Program;      // run: the program and its arguments
};

bool Parse(int argc, char** argv, Command* command) {
    command->Name = argv[0];
    bool run = command->Name == "run";
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        if (argument == "--folder" && i + 1 < argc && command->Folder.empty() && *argv[i + 1]) {
            command->Folder = argv[++i];
        } else if (run && argument == "--user" && i + 1 < argc) {
            command->User = argv[++i];
        } else if (command->Name == "start" && argument == "--empty") {
            command->Empty = true;
        } else if (command->Name == "start" &&
                   (argument == "--connections" || argument == "--frame-stall-ms" ||
                    argument == "--hung-app-timeout-ms" || argument == "--block-timeout-ms") &&
                   i + 1 < argc) {
            char* end = nullptr;
            errno = 0;
            unsigned long value = std::strtoul(argv[++i], &end, 10);
            if (errno || !*argv[i] || *end || value == 0 || value > 1000000) return false;
            if (argument == "--connections")
                command->Limits.MostConnections = value;
            else if (argument == "--frame-stall-ms")
                command->Limits.FrameStallMs = (int)value;
            else if (argument == "--hung-app-timeout-ms")
                command->Limits.SessionEnd.HungAppTimeoutMs = (uint32_t)value;
            else
                command->Limits.SessionEnd.BlockedTimeoutMs = (uint32_t)value;
        } else if (run && argument == "--admin") {
            command->Administrator = true;
        } else if (run && argument == "--") {
            command->Program.assign(argv + i + 1, argv + argc);
            break;
        } else {
            return false;
        }
    }
    return !run || !command->Program.empty();
}

// One command to the running machine and its answer: status and text.
bool Ask(const std::string& folder, hostwire::Message message, NTSTATUS* status, std::string* text) {
    int connection = hostserver::ConnectToMachine(folder);
    if (connection < 0) return false;
    hostwire::Writer request;
    request.U32((uint32_t)message);
    std::vector<uint8_t> reply;
    // A machine that refuses the connection answers without reading the request: its answer comes even
    // when the request could not be sent.
    hostwire::SendFrame(connection, request.Bytes());
    bool answered = hostwire::ReceiveFrame(connection, &reply);
    close(connection);
    if (!answered) return false;
    hostwire::Reader reader(reply);
    *status = (NTSTATUS)reader.U32();
    *text = reader.Text(hostwire::kMostText);
    return reader.AtEnd();
}

int Control(const Command& command, const std::string& folder) {
    hostwire::Message message = command.Name == "status" ? hostwire::Message::Status
                                : command.Name == "stop" ? hostwire::Message::Stop
                                                         : hostwire::Message::Reboot;
    NTSTATUS status = STATUS_SUCCESS;
    std::string text;
    if (!Ask(folder, message, &status, &text)) {
        std::printf("no machine runs in %s\n", folder.c_str());
        return ExitNotRunning;
    }
    std::printf("%s\n", text.c_str());
    if (message == hostwire::Message::Stop) {
        // The machine process ends right after its answer; wait for that, so that a stop is complete.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (hostserver::MachineRuns(folder) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (hostserver::MachineRuns(folder)) {
            std::printf("the machine process has not ended\n");
            return ExitFailed;
        }
    }
    return NT_SUCCESS(status) ? 0 : ExitFailed;
}

// The image name of the program's process: the file name, with characters a name may not hold as '_'.
std::string ImageName(const char* program) {
    std::string name = program;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    if (name.size() > hostwire::kMostName) name.resize(hostwire::kMostName);
    for (char& c : name) {
        if (!std::isalnum((unsigned char)c) && c != '.' && c != '_' && c != '-') c = '_';
    }
    return name.empty() ? "program" : name;
}

// The machine's name of a program that lies on one of its drives ("<folder>/drives/C/Tools/memctl" is
// "C:\Tools\memctl"), which the program sees as its own path, as a program of the system does; empty for a
// program outside the machine's drives.
std::string MachinePathOf(const std::string& folder, const char* program) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path file = fs::weakly_canonical(fs::path(program), error);
    fs::path drives = fs::weakly_canonical(fs::path(folder) / "drives", error);
    if (error) return {};
    fs::path relative = file.lexically_relative(drives);
    auto part = relative.begin();
    if (relative.empty() || part == relative.end()) return {};
    std::string letter = part->string();
    if (letter.size() != 1 || !std::isalpha((unsigned char)letter[0])) return {};
    std::string path = letter + ":";
    for (++part; part != relative.end(); ++part) path += "\\" + part->string();
    return path.size() > 2 ? path : std::string();
}

int Run(const Command& command, const std::string& folder) {
    int connection = hostserver::ConnectToMachine(folder);
    if (connection < 0) {
        std::fprintf(stderr, "memhost: no machine runs in %s\n", folder.c_str());
        return ExitCannotRun;
    }
    std::string image = ImageName(command.Program[0]);
    std::string machinePath = MachinePathOf(folder, command.Program[0]);
    if (machinePath.size() > hostwire::kMostPath) machinePath.clear();
    hostwire::Writer request;
    request.U32((uint32_t)hostwire::Message::CreateProcess)
        .U8(command.Administrator)
        .Run(command.User.data(), (uint32_t)command.User.size())
        .Run(image.data(), (uint32_t)image.size())
        .Run(machinePath.data(), (uint32_t)machinePath.size());
    std::vector<uint8_t> reply;
    hostwire::SendFrame(connection, request.Bytes()); // a refusal comes even when this fails (see Ask)
    if (!hostwire::ReceiveFrame(connection, &reply)) {
        std::fprintf(stderr, "memhost: the machine did not answer\n");
        close(connection);
        return ExitCannotRun;
    }
    hostwire::Reader reader(reply);
    auto status = (NTSTATUS)reader.U32();
    if (!NT_SUCCESS(status)) {
        std::string why = reader.Text(hostwire::kMostText); // a refusal of the connection says why
        std::fprintf(stderr, "memhost: the machine cannot run a program as \"%s\": 0x%08X%s%s\n", command.User.c_str(),
                     (unsigned)status, reader.AtEnd() && !why.empty() ? ": " : "", reader.AtEnd() ? why.c_str() : "");
        close(connection);
        return ExitCannotRun;
    }
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        close(connection);
        return ExitCannotRun;
    }
    if (child == 0) {
        int inherited = dup(connection); // without close-on-exec: the program's process connection
        std::string number = std::to_string(inherited);
        setenv(hostwire::kProcessSocketVariable, number.c_str(), 1);
        // The program learns which machine it runs in: programs that keep files of their own beside the
        // machine's (memgui's single-instance socket in its run folder) find the folder here.
        setenv("MEMV_MACHINE", folder.c_str(), 1);
        std::vector<char*> arguments = command.Program;
        arguments.push_back(nullptr);
        if (!machinePath.empty()) {
            arguments[0] = machinePath.data();
            execv(command.Program[0], arguments.data());
        } else {
            execvp(arguments[0], arguments.data());
        }
        std::fprintf(stderr, "memhost: cannot start %s: %s\n", arguments[0], std::strerror(errno));
        _exit(ExitCannotStart);
    }
    // The process ends when the program's connections have all gone.
    const pid_t machine = MachineProcessOf(connection);
    close(connection);
    const int result = WaitForProgram(child, machine);
    if (WIFSIGNALED(result)) return 128 + WTERMSIG(result);
    return WEXITSTATUS(result);
}

} // namespace

bool IsHostCommand(const char* word) {
    for (const char* name : {"start", "stop", "reboot", "status", "run"}) {
        if (std::strcmp(word, name) == 0) return true;
    }
    return false;
}

int RunHostCommand(int argc, char** argv) {
    Command command;
    if (!Parse(argc, argv, &command)) {
        std::fputs(Usage, stderr);
        return ExitUsage;
    }
    std::string folder = RunningMachineFolder(command.Folder);
    if (folder.empty()) {
        std::fprintf(stderr, "memhost: no machine folder (set MEMV_MACHINE or HOME)\n");
        return ExitFailed;
    }
    if (command.Name == "start") return StartMachine(folder, command.Empty, command.Limits) ? 0 : ExitFailed;
    if (command.Name == "run") return Run(command, folder);
    return Control(command, folder);
}

} // namespace machine
