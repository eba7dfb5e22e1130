// memgui's main window on a machine with the engine and three RAM disks, on Qt's offscreen platform: its start
// (creation, the whole start-up, shown and painted) beside a minimal Qt window's in the same run, and the CPU
// of one timer tick with 26 disks listed as a share of the tick's second. The windows' ends are not timed.
// `gui_start_bench start N` or `gui_start_bench tick N` repeats one of the two N times, for a profiler.
#include "Application.h"
#include "DiskFacts.h"
#include "DiskListModel.h"
#include "MainImages.h"
#include "MainView.h"
#include "Prompt.h"

#include "core/UserVolume.h"
#include "core/UserVolumeList.h"
#include "core/VolumeNotification.h"

#include <sim/Machine.h>
#include <sim/User.h>

#include <windows.h>

#include <QFont>
#include <QLabel>
#include <QMainWindow>
#include <QTreeView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Answers every box with OK and counts them: a start that shows one is no start worth timing.
class TSilentPrompt final : public IPrompt {
public:
    TPromptResult Show(const TPromptRequest& request) override {
        std::fprintf(stderr, "box: %s\n", request.Text.c_str());
        ++Shown;
        return {};
    }
    int Shown = 0;
};

double Seconds(const std::function<void()>& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// Counts the paint events of the object it filters.
class TPaintCounter final : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++Paints;
        return false;
    }
    int Paints = 0;
};

// Shows the window and runs the loop until its first paint is done.
void ShowPainted(QWidget& window) {
    window.show();
    window.repaint();
    QCoreApplication::processEvents();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The application object with the tests' font.
std::unique_ptr<TApplication> NewApplication(int& argc, char** argv) {
    auto app = std::make_unique<TApplication>(argc, argv);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    QApplication::setFont(font);
    return app;
}

// A timed section's wall time and the process's CPU over it, in milliseconds.
struct TSectionTimes {
    double Wall = -1;
    double Cpu = -1;
};

// Times a section that starts with the process's clocks read as it is entered.
class TSectionClock {
public:
    TSectionTimes Stop() const {
        return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - WallStart).count(),
                (CpuSeconds() - CpuStart) * 1e3};
    }
    // The line a child prints for ChildTimes, and on stderr the section's bounds on the monotonic clock, to
    // keep a profile to the section (`perf record -k CLOCK_MONOTONIC`, then `perf script --time`).
    void Print() const {
        const TSectionTimes times = Stop();
        std::printf("%.3f %.3f\n", times.Wall, times.Cpu);
        const auto since = [](std::chrono::steady_clock::time_point at) {
            return std::chrono::duration<double>(at.time_since_epoch()).count();
        };
        std::fprintf(stderr, "timed section %.6f,%.6f\n", since(WallStart), since(std::chrono::steady_clock::now()));
    }

private:
    std::chrono::steady_clock::time_point WallStart = std::chrono::steady_clock::now();
    double CpuStart = CpuSeconds();
};

// The times a child of this program printed, run with the mode; negative when it failed.
TSectionTimes ChildTimes(const char* self, const char* mode) {
    const std::string command = std::string("'") + self + "' " + mode + " 2>/dev/null";
    FILE* child = popen(command.c_str(), "r");
    if (!child) return {};
    TSectionTimes times;
    if (std::fscanf(child, "%lf %lf", &times.Wall, &times.Cpu) != 2) times = {};
    return pclose(child) == 0 ? times : TSectionTimes{};
}

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QT_SCALE_FACTOR", "1", 1);
    const std::string mode = argc > 1 ? argv[1] : "";
    // A program's start in a process of its own: from before the application object to the window painted.
    if (mode == "child-minimal") {
        TSectionClock clock;
        auto app = NewApplication(argc, argv);
        QMainWindow window;
        window.setCentralWidget(new QLabel(QStringLiteral("Quillbarrow RAM Disk")));
        window.resize(640, 340);
        ShowPainted(window);
        clock.Print();
        return 0;
    }

    sim::Machine machine;
    if (machine.LoadDriver(FAKE_BUS_DRIVER, u"MEMDPort") != 0 ||
        machine.LoadDriver(ENGINE_DRIVER, u"MEMVEngine") != 0) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    sim::UserProcess process("memgui.exe", sim::UserIdentity{"alice", false, 2, {0x7301, 0}});
    sim::HostedUserThread thread(process, [](const sim::UserApc&) {});

    if (!InitializeVolumeLibrary({})) {
        std::fprintf(stderr, "the control library did not start\n");
        return 1;
    }
    std::vector<std::unique_ptr<TLogonVolume>> disks;
    for (char letter : {'R', 'S', 'T'}) {
        auto disk = std::make_unique<TLogonVolume>();
        disk->SetLetter(letter);
        disk->Size = 16ull << 20;
        disk->FileSystem = fsFAT;
        disk->Mount();
        disks.push_back(std::move(disk));
    }

    // The configuration folder is the installer's.
    CreateDirectoryW(u"C:\\ProgramData\\Quillbarrow", nullptr);
    CreateDirectoryW(u"C:\\ProgramData\\Quillbarrow\\RAM Disk", nullptr);

    if (mode == "child-memgui") {
        // The disks were added by another program: memgui starts with the library not yet initialised.
        FinalizeVolumeLibrary();
        TSectionClock clock;
        auto app = NewApplication(argc, argv);
        TSilentPrompt prompt;
        TScopedPrompt prompts(prompt);
        TfmMainView window;
        window.FormCreate();
        ShowPainted(window);
        clock.Print();
        window.FormDestroy();
        return prompt.Shown == 0 ? 0 : 1;
    }

    auto app = NewApplication(argc, argv);
    TSilentPrompt prompt;
    TScopedPrompt prompts(prompt);

    const std::string profile = argc > 2 ? argv[1] : "";
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 0;
    const int kRuns = profile.empty() ? 15 : profile == "start" ? repeats : 0;
    std::vector<double> minimal, memgui, minimalCpu, memguiCpu;
    for (int run = 0; run < kRuns; ++run) {
        if (profile.empty()) {
            std::unique_ptr<QMainWindow> window;
            const double cpu = CpuSeconds();
            minimal.push_back(Seconds([&] {
                window = std::make_unique<QMainWindow>();
                window->setCentralWidget(new QLabel(QStringLiteral("Quillbarrow RAM Disk")));
                window->resize(640, 340);
                ShowPainted(*window);
            }));
            minimalCpu.push_back(CpuSeconds() - cpu);
        }
        std::unique_ptr<TfmMainView> window;
        const double cpu = CpuSeconds();
        memgui.push_back(Seconds([&] {
            window = std::make_unique<TfmMainView>();
            window->FormCreate();
            ShowPainted(*window);
        }));
        memguiCpu.push_back(CpuSeconds() - cpu);
        window->FormDestroy();
    }
    if (!profile.empty() && profile != "tick") return 0;
    if (profile.empty()) {
        // The process's CPU beside the wall time: the machine is shared, and the CPU is what the start costs.
        // A window made again in a program that runs already costs only its own work: no target, as the
        // program's start below is what a user waits for.
        std::printf("window made again in the running program, median of %d (three RAM disks mounted), wall and "
                    "CPU:\n",
                    kRuns);
        std::printf("  minimal Qt window  %8.2f ms %8.2f ms\n", Median(minimal) * 1e3, Median(minimalCpu) * 1e3);
        std::printf("  memgui main window %8.2f ms %8.2f ms   ratio %.2f, CPU %.2f\n", Median(memgui) * 1e3,
                    Median(memguiCpu) * 1e3, Median(memgui) / Median(minimal), Median(memguiCpu) / Median(minimalCpu));
    }

    if (profile.empty()) {
        // Cold starts, a process each: the machine is booted and the disks mounted before the clock starts.
        constexpr int kProcesses = 15;
        // The CPU is the process's over the timed section, all its threads: a busy machine moves the wall time
        // toward it, as work memgui hides on threads of its own then waits for a core.
        std::vector<double> minimalProcess, memguiProcess, minimalProcessCpu, memguiProcessCpu;
        for (int run = 0; run < kProcesses; ++run) {
            const TSectionTimes minimalTimes = ChildTimes(argv[0], "child-minimal");
            const TSectionTimes memguiTimes = ChildTimes(argv[0], "child-memgui");
            minimalProcess.push_back(minimalTimes.Wall);
            minimalProcessCpu.push_back(minimalTimes.Cpu);
            memguiProcess.push_back(memguiTimes.Wall);
            memguiProcessCpu.push_back(memguiTimes.Cpu);
        }
        std::printf("program start in a process of its own, median of %d, wall and CPU:\n", kProcesses);
        std::printf("  minimal Qt window  %8.2f ms %8.2f ms\n", Median(minimalProcess), Median(minimalProcessCpu));
        std::printf("  memgui main window %8.2f ms %8.2f ms   ratio %.2f (target at most 1.5), CPU %.2f\n",
                    Median(memguiProcess), Median(memguiProcessCpu), Median(memguiProcess) / Median(minimalProcess),
                    Median(memguiProcessCpu) / Median(minimalProcessCpu));
    }

    // The tick as the window runs it: the handler, then the list's refresh, then the event loop paints what
    // they marked (the tree's viewport and the statistics panel), over the window's own list model with 26
    // disks, as many of them mounted as the machine has free letters.
    TfmMainView window;
    window.FormCreate();
    TUserVolumeList listed;
    for (auto& disk : disks) listed.Add(std::move(disk));
    disks.clear();
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if (listed.HasLetter(std::string(1, letter))) continue;
        auto disk = std::make_unique<TLogonVolume>();
        disk->SetLetter(letter);
        disk->Size = 8ull << 20;
        disk->FileSystem = fsFAT;
        try {
            disk->Mount();
        } catch (const std::exception&) {}
        listed.Add(std::move(disk));
    }
    int mounted = 0;
    for (size_t i = 0; i < listed.Count(); ++i) mounted += listed.GetItem(i).Mounted ? 1 : 0;
    TMachineDiskFacts facts;
    TDiskListModel model(facts, MainImages());
    model.Reset(listed);
    auto* tree = window.findChild<QTreeView*>(QStringLiteral("stMainView"));
    tree->setModel(&model);
    SetupDiskListView(*tree);
    window.resize(900, 760);
    ShowPainted(window);
    TPaintCounter viewportPaints;
    tree->viewport()->installEventFilter(&viewportPaints);

    const int kTicks = profile == "tick" ? repeats : 300;
    double before = CpuSeconds();
    for (int tick = 0; tick < kTicks; ++tick) {
        window.tmMainTimer();
        model.Refresh();
        QCoreApplication::processEvents();
    }
    double perTick = (CpuSeconds() - before) / kTicks;
    if (profile == "tick") return 0;
    std::printf("timer tick with %zu disks listed (%d mounted), %d list paints: %.3f ms of CPU, %.3f%% of its "
                "second (target under 1%%)\n",
                listed.Count(), mounted, viewportPaints.Paints, perTick * 1e3, perTick * 100);
    // The same ticks with the whole window repainted each time, an upper bound.
    before = CpuSeconds();
    for (int tick = 0; tick < kTicks / 3; ++tick) {
        window.tmMainTimer();
        model.Refresh();
        window.repaint();
    }
    perTick = (CpuSeconds() - before) / (kTicks / 3);
    std::printf("  with the whole window repainted: %.3f ms of CPU, %.3f%%\n", perTick * 1e3, perTick * 100);
    tree->setModel(nullptr);
    window.FormDestroy();
    listed.UnmountVolumes(vgAll);
    std::printf("boxes shown: %d\n", prompt.Shown);
    return 0;
}
