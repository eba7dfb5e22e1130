// The main window against a machine running the bus stand-in and the engine, as a standard user: start-up
// runs through to the end with the real library, the real single-instance server and the machine's answers,
// and Quit ends it cleanly. The actions of its menus reach the disk operations on real volumes, and an eject
// that the engine reports while a wait dialog is up is carried out once it has ended.
#include "MainViewFakes.h"

#include "AddDiskDialog.h"
#include "DiskListModel.h"
#include "SingleInstance.h"
#include "WaitDialog.h"

#include "core/VirtualVolume.h"

#include <Volkit.h>

#include <sim/Process.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTreeView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace guitest {
namespace {

// The real window; only the tray has no shell here, the disk dialog is filled by the test, a hook runs before
// each wait dialog, and the machine's clock moves while one is up.
class TMachineMainView final : public TfmMainView {
public:
    std::function<bool(TfmAddDisk&)> AddDisk;
    std::function<void(const QString&)> BeforeWait;
    int DiskDialogs = 0;

protected:
    std::unique_ptr<TCustomTrayIcon> NewTrayIcon() override { return std::make_unique<TFakeTrayIcon>(); }
    bool ExecuteAddDiskDialog(TfmAddDisk& dialog) override {
        ++DiskDialogs;
        return AddDisk && AddDisk(dialog);
    }
    void RunWaitDialog(const QString& text, const std::function<void()>& work) override {
        if (BeforeWait) BeforeWait(text);
        // The engine retries a refused volume lock by the machine's clock: the clock moves while the dialog is up.
        QTimer clock;
        QObject::connect(&clock, &QTimer::timeout, [] { sim::AdvanceClockMs(100); });
        clock.start(0);
        TfmMainView::RunWaitDialog(text, work);
    }
};

// Fills the disk dialog with a 16 MB FAT "At Logon" disk on the letter.
std::function<bool(TfmAddDisk&)> LogonDiskOn(char letter) {
    return [letter](TfmAddDisk& dialog) {
        dialog.SetAutoCreation(1);
        dialog.SetDiskSize(16 << 20);
        dialog.SetFileSystem(fsFAT);
        dialog.SetDriveLetter(letter);
        return true;
    };
}

// The action of the name among a menu's items.
QAction* MenuItem(QMenu& menu, const char* name) {
    for (QAction* action : menu.actions()) {
        if (action->objectName() == QLatin1String(name)) return action;
    }
    return nullptr;
}

// Wait-dialog time that moves only by the dialog's own sleeps.
class TSteppedClock {
public:
    TWaitClock Clock() {
        return {[this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(FNow.load())); },
                [this](std::chrono::milliseconds time) { FNow += time.count(); }};
    }

private:
    std::atomic<int64_t> FNow{0};
};

class MainViewOnAMachine : public MainViewTest {
protected:
    void SetUp() override {
        ASSERT_EQ(Machine.LoadDriver(FAKE_BUS_DRIVER, u"MEMDPort"), 0);
        ASSERT_EQ(Machine.LoadDriver(ENGINE_DRIVER, u"MEMVEngine"), 0);
        // The engine's devices are up before the window opens them.
        sim::WaitForIdle();
        // The installer's configuration folder.
        std::filesystem::create_directories(std::filesystem::path(sim::HostDriveFolder('C')) / "ProgramData" /
                                            "Quillbarrow" / "RAM Disk");
        // The wait dialogs' workers are threads of the user's program.
        previousEntry_ = TWaitDialog::SetThreadEntry([this](const std::function<void()>& body) {
            sim::HostedUserThread worker(Process, [](const sim::UserApc&) {});
            body();
        });
        previousClock_ = TWaitDialog::SetDefaultClock(clock_.Clock());
    }
    void TearDown() override {
        // The library forgets this machine's engine before the next test's machine comes.
        VolkitInitialize(nullptr);
        TWaitDialog::SetDefaultClock(previousClock_);
        TWaitDialog::SetThreadEntry(previousEntry_);
    }

    // A started window whose removal waits move the machine's clock: the engine removes an unmounted volume
    // by its housekeeping, which that clock drives.
    void Start(TMachineMainView& view) {
        view.SetRunFolder(run_.path());
        view.SetUserName(QStringLiteral("alice"));
        view.SetCommandLine(QStringLiteral("memgui.exe"));
        view.SetRemovalSleep([](unsigned milliseconds) {
            sim::AdvanceClockMs(milliseconds);
            sim::WaitForIdle();
            std::this_thread::yield();
        });
        view.FormCreate();
        ASSERT_TRUE(view.Initialised());
        view.show();
    }
    // Lets the main thread run until the condition holds (or a generous number of rounds passed).
    static void RunUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }

    QTemporaryDir run_;
    TWaitThreadEntry previousEntry_;
    TWaitClock previousClock_;
    TSteppedClock clock_;
};

TEST_F(MainViewOnAMachine, TheWindowComesUpInitialisedAndQuits) {
    QTemporaryDir run;
    TMachineMainView view;
    view.SetRunFolder(run.path());
    view.SetUserName(QStringLiteral("alice"));
    view.SetCommandLine(QStringLiteral("memgui.exe"));
    view.FormCreate();
    EXPECT_EQ(Prompt.Texts(), std::vector<std::string>{});
    EXPECT_TRUE(view.Initialised());
    EXPECT_TRUE(view.CanControl());
    EXPECT_EQ(view.ConfigFile(), QStringLiteral("C:\\ProgramData\\Quillbarrow\\RAM Disk\\ramdisk.xml"));
    EXPECT_TRUE(view.SingleInstance()->IsListening());
    EXPECT_TRUE(view.TrayIcon()->Visible());

    view.show();
    QString freeMemory = view.StatusPanel(0)->text();
    EXPECT_TRUE(freeMemory.startsWith(QStringLiteral("\u2699\uFE0FFree RAM: "))) << freeMemory.toStdString();
    EXPECT_GE(view.StatusPanel(0)->width(), 50);

    // A later start of the same user hands over to this one.
    auto sent = std::async(std::launch::async, [&] {
        return SendToFirstInstance(run.path(), SingleInstanceServerId(QStringLiteral("alice")), {kShowWindow, {}},
                                   10000);
    });
    while (sent.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    EXPECT_TRUE(sent.get());

    QSignalSpy finished(&view, &TfmMainView::FinallyClosed);
    view.acExitExecute();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_TRUE(view.FormDestroyed());
    EXPECT_EQ(Prompt.Texts(), std::vector<std::string>{});
}

TEST_F(MainViewOnAMachine, TheMenusActionsRunTheDiskOperationsOnTheSelection) {
    TMachineMainView view;
    Start(view);
    QMenu& diskMenu = *view.findChild<QMenu*>(QStringLiteral("miDisk"));
    view.AddDisk = LogonDiskOn('R');
    MenuItem(diskMenu, "acAdd")->trigger();
    ASSERT_EQ(view.DiskModel()->rowCount(), 1);
    TUserVolume& disk = *view.DiskModel()->NodeVolume(view.DiskModel()->index(0, 0));
    EXPECT_TRUE(disk.Mounted);
    EXPECT_TRUE(IsMemoryVolume('R'));
    EXPECT_EQ(view.DiskModel()->CellText(disk, dcLetter), QStringLiteral("R:"));
    EXPECT_EQ(view.DiskModel()->index(0, dcLetter).data(Qt::DecorationRole).value<QIcon>().cacheKey(),
              view.Actions().Action(acMount)->icon().cacheKey())
        << "the mounted picture";

    // Nothing selected: no disk action; the mounted disk selected: the ones for a mounted disk.
    EXPECT_FALSE(view.Actions().Action(acUnmount)->isEnabled());
    view.DiskView()->setCurrentIndex(view.DiskModel()->index(0, 0));
    EXPECT_TRUE(view.Actions().Action(acUnmount)->isEnabled());
    EXPECT_TRUE(view.Actions().Action(acSaveToImage)->isEnabled());
    EXPECT_FALSE(view.Actions().Action(acMount)->isEnabled());

    MenuItem(*view.TreeMenu(), "acUnmount")->trigger();
    EXPECT_FALSE(disk.Mounted);
    EXPECT_FALSE(IsMemoryVolume('R'));
    EXPECT_FALSE(disk.AutoMount);
    EXPECT_TRUE(view.Actions().Action(acMount)->isEnabled()) << "the rules follow the operation";
    EXPECT_FALSE(view.Actions().Action(acUnmount)->isEnabled());

    // A double click on the row edits the disk (the dialog is cancelled here).
    view.AddDisk = [](TfmAddDisk&) { return false; };
    emit view.DiskView()->doubleClicked(view.DiskModel()->index(0, dcSize));
    EXPECT_EQ(view.DiskDialogs, 2);

    MenuItem(diskMenu, "acMount")->trigger();
    EXPECT_TRUE(IsMemoryVolume('R'));
    MenuItem(diskMenu, "acDelete")->trigger();
    EXPECT_EQ(view.DiskModel()->rowCount(), 0);
    EXPECT_EQ(view.Volumes().Count(), 0u);
    EXPECT_FALSE(IsMemoryVolume('R'));
    EXPECT_EQ(Prompt.Texts(), std::vector<std::string>{});
    view.acExitExecute();
}

TEST_F(MainViewOnAMachine, AnEjectDuringAWaitDialogIsCarriedOutWhenItHasEnded) {
    TMachineMainView view;
    Start(view);
    view.AddDisk = LogonDiskOn('R');
    view.Actions().Action(acAdd)->trigger();
    ASSERT_EQ(view.Volumes().Count(), 1u);
    TUserVolume& ejected = view.Volumes().GetItem(0);
    ASSERT_TRUE(ejected.Mounted);

    // The engine asks to eject R while the next disk is being mounted.
    size_t heldMeanwhile = 0;
    bool mountedMeanwhile = false;
    view.BeforeWait = [&](const QString& text) {
        if (text != QStringLiteral("Mounting...")) return;
        view.NotificationDispatcher({vnEjectRequest, ejected.GetHandle()});
        heldMeanwhile = view.EngineEvents()->HeldCount();
        mountedMeanwhile = IsMemoryVolume('R');
    };
    view.AddDisk = LogonDiskOn('S');
    view.Actions().Action(acAdd)->trigger();
    view.BeforeWait = nullptr;
    // The eject is held (with the letter changes of the first mount when they came late).
    EXPECT_GE(heldMeanwhile, 1u);
    EXPECT_TRUE(mountedMeanwhile);
    ASSERT_EQ(view.Volumes().Count(), 2u);
    EXPECT_TRUE(view.Volumes().GetItem(1).Mounted);

    RunUntil([&] { return !ejected.Mounted; });
    EXPECT_FALSE(ejected.Mounted);
    EXPECT_FALSE(IsMemoryVolume('R'));
    EXPECT_FALSE(ejected.AutoMount) << "an ejected disk is not mounted at the next start";
    EXPECT_TRUE(IsMemoryVolume('S'));
    EXPECT_EQ(view.EngineEvents()->HeldCount(), 0u);
    EXPECT_EQ(Prompt.Texts(), std::vector<std::string>{});
    Prompt.Answers = {{TPromptAnswer::Ok, false}};
    view.acExitExecute();
    EXPECT_TRUE(view.FormDestroyed());
    EXPECT_FALSE(IsMemoryVolume('S'));
}

} // namespace
} // namespace guitest
