// The machine process: boots the simulated machine from its folder and shuts it down again, or, with one
// of the commands of HostCommands.h (start, stop, reboot, status, run), keeps it running in the background
// and runs programs in it.
//
//   memhost [--reboots N] [--folder DIR | DIR]
//
// The machine's folder is DIR, else $MEMHOST_FOLDER, else a fresh temporary folder (kept). DIR without
// --folder is a folder that exists or a path with a '/' in it: a bare word that is neither is taken for a
// mistyped command and refused, not made into a folder. A folder never
// booted gets the machine's set-up first (the services of the engine and the bus, their driver files);
// then the drivers the registry configures start in the system's order, and each start is printed. The
// folder keeps its registry across boots, so what was changed there holds on the next boot. Programs are
// not served in this form: the machine shuts down once its drivers have started, with no pool block left. With
// --reboots N it first reboots N times (each reboot sends the shutdown notifications, keeps the
// registry's non-volatile keys and boots the folder again), every boot starting its drivers.
//
// Exit 0 when every driver started and nothing was left, 1 otherwise, 2 on bad usage.
#include "BootedMachine.h"
#include "HostCommands.h"
#include "MachineFolder.h"

#include <sim/Verifier.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

const char Usage[] = "usage: memhost [--reboots N] [--folder DIR | DIR]\n"
                     "       memhost start|stop|reboot|status|run ...   (a machine in the background)\n";

void Say(const char* format, auto... args) {
    std::printf(format, args...);
    std::printf("\n");
    std::fflush(stdout);
}

std::string Text(const std::u16string& text) { return std::string(text.begin(), text.end()); }

constexpr unsigned long kMostReboots = 100;

bool ParseCount(const char* text, unsigned long* count) {
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno || end == text || *end || text[0] == '-' || value > kMostReboots) return false;
    *count = value;
    return true;
}

bool ParseCommandLine(int argc, char** argv, std::string* folder, unsigned long* reboots) {
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        if (argument == "--reboots") {
            if (i + 1 >= argc || !ParseCount(argv[++i], reboots)) return false;
            continue;
        }
        bool named = argument == "--folder" && i + 1 < argc;
        if (named)
            argument = argv[++i];
        else if (argument.rfind("--", 0) == 0)
            return false;
        if (!folder->empty() || argument.empty()) return false;
        if (!named && argument.find('/') == std::string::npos && !std::filesystem::is_directory(argument)) {
            std::fprintf(stderr, "memhost: unknown command \"%s\"\n", argument.c_str());
            return false;
        }
        *folder = argument;
    }
    return true;
}

void SayStarts(const machine::BootedMachine& booted) {
    for (const sim::DriverStart& start : booted.Drivers()) {
        std::string why = start.FailedDependency.empty() ? "" : " (depends on " + Text(start.FailedDependency) + ")";
        Say("started service %s (start %u, group \"%s\") from %s: status 0x%08X%s", Text(start.Service).c_str(),
            (unsigned)start.StartType, Text(start.Group).c_str(),
            start.ImageFile.empty() ? "no file" : start.ImageFile.c_str(), (unsigned)start.Status, why.c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && machine::IsHostCommand(argv[1])) return machine::RunHostCommand(argc - 1, argv + 1);
    std::string named;
    unsigned long reboots = 0;
    if (!ParseCommandLine(argc, argv, &named, &reboots)) {
        std::fputs(Usage, stderr);
        return ExitUsage;
    }
    std::string folder = machine::ChooseMachineFolder(named);
    if (folder.empty()) {
        std::fprintf(stderr, "memhost: cannot make the machine's folder: %s\n", std::strerror(errno));
        return ExitFailed;
    }
    int reports = 0;
    sim::SetReportHandler([&](const std::string& text) {
        Say("machine reports: %s", text.c_str());
        reports++;
    });
    bool ok = false;
    {
        sim::MachineOptions options;
        options.Folder = folder;
        options.ManualClock = false;
        machine::BootedMachine booted(options);
        Say("booted the machine in %s", booted.Machine().Folder().c_str());
        if (booted.SetUpNow()) Say("set the new machine up: status 0x%08X", (unsigned)booted.SetUpStatus());
        SayStarts(booted);
        ok = booted.Started();
        for (unsigned long reboot = 1; reboot <= reboots; reboot++) {
            booted.Reboot();
            Say("rebooted the machine (%lu of %lu)", reboot, reboots);
            SayStarts(booted);
            ok = ok && booted.Started();
        }
        booted.Shutdown();
        Say("shut the machine down; pool blocks left from this boot: %s", reports ? "see the reports above" : "none");
    }
    ok = ok && reports == 0;
    Say("machine folder kept: %s", folder.c_str());
    Say("%s", ok ? "the machine started its drivers and shut down" : "FAILED");
    return ok ? 0 : ExitFailed;
}
