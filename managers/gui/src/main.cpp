// memgui, the graphical manager, as a program of the machine: the driver setup switches, the single-instance
// hand-over, then the main window on the user's display.
#include "Application.h"
#include "MachineFolder.h"
#include "MainView.h"
#include "ProgramSwitches.h"
#include "SingleInstance.h"

#include "core/DriverSetup.h"
#include "core/OSUtil.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The machine's run folder, which only the machine's owner may enter: memhost tells its programs the
// machine's folder; else the folder memhost itself would choose.
QString MachineRunFolder() {
    if (const char* machine = std::getenv("MEMV_MACHINE"); machine && *machine)
        return QDir(QString::fromLocal8Bit(machine)).filePath(QStringLiteral("run"));
    QString data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        data = QString::fromLocal8Bit(xdg);
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        data = QString::fromLocal8Bit(home) + QStringLiteral("/.local/share");
    } else {
        return {};
    }
    return data + QStringLiteral("/memv/machine/run");
}

int RunDriverSetup(bool install) {
    bool ok = InstallDiskDriver(install, ProgramFolder());
    ShowDriverSetupError(ok);
    if (!ok) std::fprintf(stderr, "memgui: %s\n", DriverSetupErrorText().c_str());
    return ok ? 0 : 1;
}

bool HasDisplay() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        if (const char* value = std::getenv(name); value && *value) return true;
    }
    return false;
}

// A later start hands its command line, or the request to show the window, to the running instance of its
// user, or, when none runs, claims to be the first.
TStartDecision IsFirstInstance(const std::vector<std::string>& arguments, const QString& runFolder,
                               const QString& userName) {
    const TInstanceMessage request =
        arguments.size() > 1 ? TInstanceMessage{kRunCommandLine, QString::fromStdString(JoinCommandLine(arguments))}
                             : TInstanceMessage{kShowWindow, {}};
    TStartDecision decision = ForwardOrClaim(runFolder, SingleInstanceServerId(userName), request);
    if (decision.Role == TStartRole::Refused) {
        if (request.Text.toUtf8().size() > qsizetype(kMostFrameText)) {
            std::fprintf(stderr,
                         "memgui: the command line is longer than the running window takes (%u bytes of UTF-8) "
                         "and was not run\n",
                         kMostFrameText);
        } else {
            std::fprintf(stderr, "memgui: the running window is quitting and did not take the request\n");
        }
    } else if (decision.Role == TStartRole::Unanswered) {
        std::fprintf(stderr, "memgui: the running window of this user did not answer in time\n");
    }
    return decision;
}

// The exit code of a start that ends without a window of its own.
int HandedOverStatus(const TStartDecision& decision) { return decision.Role == TStartRole::Forwarded ? 0 : 1; }

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    if (HasSwitch(arguments, "install")) return RunDriverSetup(true);
    if (HasSwitch(arguments, "uninstall")) return RunDriverSetup(false);
    QString runFolder = MachineRunFolder();
    QString userName = QString::fromStdString(OSUtilInstance().GetUserName());
    if (!HasDisplay()) {
        // A start without a display still reaches the running window; only a window of its own needs one.
        QCoreApplication channel(argc, argv);
        const TStartDecision decision = IsFirstInstance(arguments, runFolder, userName);
        if (decision.Role != TStartRole::First) return HandedOverStatus(decision);
        std::fprintf(stderr, "memgui: no display: set DISPLAY, or QT_QPA_PLATFORM=offscreen to run without one\n");
        return 1;
    }

    TApplication app(argc, argv);
    TStartDecision decision = IsFirstInstance(arguments, runFolder, userName);
    if (decision.Role != TStartRole::First) return HandedOverStatus(decision);

    app.setQuitOnLastWindowClosed(false);
    TfmMainView window;
    // The window's server listens under the claim this start took.
    window.SingleInstance()->SetClaim(std::move(decision.Claim));
    window.SetRunFolder(runFolder);
    window.SetUserName(userName);
    window.SetCommandLine(QString::fromStdString(JoinCommandLine(arguments)));
    QObject::connect(&window, &TfmMainView::FinallyClosed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    window.FormCreate();
    if (!HasSwitch(arguments, "hide")) window.show();
    int status = app.exec();
    window.FormDestroy();
    return status;
}
