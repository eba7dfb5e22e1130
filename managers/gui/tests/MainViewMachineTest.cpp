// The main window against a machine running the bus stand-in and the engine, as a standard user: start-up
// runs through to the end with the real library, the real single-instance server and the machine's answers,
// and Quit ends it cleanly.
#include "MainViewFakes.h"

#include "SingleInstance.h"

#include <sim/Process.h>

#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <filesystem>
#include <future>

namespace guitest {
namespace {

// The real window; only the tray has no shell here.
class TMachineMainView final : public TfmMainView {
protected:
    std::unique_ptr<TCustomTrayIcon> NewTrayIcon() override { return std::make_unique<TFakeTrayIcon>(); }
};

class MainViewOnAMachine : public MainViewTest {
protected:
    void SetUp() override {
        ASSERT_EQ(Machine.LoadDriver(FAKE_BUS_DRIVER, u"MEMDPort"), 0);
        ASSERT_EQ(Machine.LoadDriver(ENGINE_DRIVER, u"MEMVEngine"), 0);
        // The installer's configuration folder.
        std::filesystem::create_directories(std::filesystem::path(sim::HostDriveFolder('C')) / "ProgramData" /
                                            "Quillbarrow" / "RAM Disk");
    }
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

} // namespace
} // namespace guitest
