// memgui's main window on a machine with the engine and three RAM disks, on Qt's offscreen platform: its start
// (creation, the whole start-up, shown and painted) beside a minimal Qt window's in the same run, and the CPU
// of one timer tick with 26 disks listed as a share of the tick's second.
#include "Application.h"
#include "MainView.h"
#include "Prompt.h"

#include "core/UserVolume.h"
#include "core/VolumeNotification.h"

#include <sim/Machine.h>
#include <sim/User.h>

#include <QFont>
#include <QLabel>
#include <QMainWindow>
#include <QStandardItemModel>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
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

// The configuration folder is the installer's; here the machine's drive gets it.
class TBenchView final : public TfmMainView {
protected:
    bool FolderExists(const QString&) override { return true; }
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

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QT_SCALE_FACTOR", "1", 1);
    TApplication app(argc, argv);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    QApplication::setFont(font);
    TSilentPrompt prompt;
    TScopedPrompt prompts(prompt);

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

    constexpr int kRuns = 7;
    std::vector<double> minimal, memgui;
    for (int run = 0; run < kRuns; ++run) {
        minimal.push_back(Seconds([] {
            QMainWindow window;
            window.setCentralWidget(new QLabel(QStringLiteral("Quillbarrow RAM Disk")));
            window.resize(640, 340);
            ShowPainted(window);
        }));
        memgui.push_back(Seconds([] {
            TBenchView window;
            window.FormCreate();
            ShowPainted(window);
            window.FormDestroy();
        }));
    }
    double ratio = Median(memgui) / Median(minimal);
    std::printf("window start, median of %d (three RAM disks mounted):\n", kRuns);
    std::printf("  minimal Qt window  %8.2f ms\n", Median(minimal) * 1e3);
    std::printf("  memgui main window %8.2f ms   ratio %.2f (target at most 2)\n", Median(memgui) * 1e3, ratio);

    TBenchView window;
    window.FormCreate();
    for (int i = 0; i < 26; ++i) {
        QList<QStandardItem*> row;
        row << new QStandardItem(QStringLiteral("%1:").arg(QChar('A' + i))) << new QStandardItem(QStringLiteral("64"))
            << new QStandardItem() << new QStandardItem(QStringLiteral("FAT32"))
            << new QStandardItem(QStringLiteral("P")) << new QStandardItem(QStringLiteral("At Logon"))
            << new QStandardItem(QStringLiteral("C:\\x.img"));
        window.DiskModel()->appendRow(row);
    }
    ShowPainted(window);
    constexpr int kTicks = 300;
    double before = CpuSeconds();
    for (int tick = 0; tick < kTicks; ++tick) {
        window.tmMainTimer();
        window.repaint();
    }
    double perTick = (CpuSeconds() - before) / kTicks;
    std::printf("timer tick with 26 disks listed: %.3f ms of CPU, %.3f%% of its second (target under 1%%)\n",
                perTick * 1e3, perTick * 100);
    window.FormDestroy();
    for (auto& disk : disks) disk->Unmount(true);
    std::printf("boxes shown: %d\n", prompt.Shown);
    return 0;
}
