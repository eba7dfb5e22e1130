// The machine process: boots the simulated machine from its folder and shuts it down again.
//
//   memhost [--folder DIR | DIR]
//
// The machine's folder is DIR, else $MEMHOST_FOLDER, else a fresh temporary folder (kept). A folder never
// booted gets the machine's set-up first (the services of the engine and the bus, their driver files);
// then the drivers the registry configures start in the system's order, and each start is printed. The
// folder keeps its registry across boots, so what was changed there holds on the next boot. Programs are
// not served yet: the machine shuts down once its drivers have started, with no pool block left.
//
// Exit 0 when every driver started and nothing was left, 1 otherwise, 2 on bad usage.
#include "BootedMachine.h"
#include "MachineFolder.h"

#include <sim/Verifier.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

const char Usage[] = "usage: memhost [--folder DIR | DIR]\n";

void Say(const char* format, auto... args) {
    std::printf(format, args...);
    std::printf("\n");
    std::fflush(stdout);
}

std::string Text(const std::u16string& text) { return std::string(text.begin(), text.end()); }

bool ParseCommandLine(int argc, char** argv, std::string* folder) {
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        if (argument == "--folder" && i + 1 < argc)
            argument = argv[++i];
        else if (argument.rfind("--", 0) == 0)
            return false;
        if (!folder->empty() || argument.empty()) return false;
        *folder = argument;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string named;
    if (!ParseCommandLine(argc, argv, &named)) {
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
        for (const sim::DriverStart& start : booted.Drivers()) {
            std::string why =
                start.FailedDependency.empty() ? "" : " (depends on " + Text(start.FailedDependency) + ")";
            Say("started service %s (start %u, group \"%s\") from %s: status 0x%08X%s", Text(start.Service).c_str(),
                (unsigned)start.StartType, Text(start.Group).c_str(),
                start.ImageFile.empty() ? "no file" : start.ImageFile.c_str(), (unsigned)start.Status, why.c_str());
        }
        ok = booted.Started();
        booted.Shutdown();
        Say("shut the machine down; pool blocks left from this boot: %s", reports ? "see the reports above" : "none");
    }
    ok = ok && reports == 0;
    Say("machine folder kept: %s", folder.c_str());
    Say("%s", ok ? "the machine started its drivers and shut down" : "FAILED");
    return ok ? 0 : ExitFailed;
}
