#include "MainView.h"

#include "Application.h"
#include "AutoStartingApps.h"
#include "ConfigFile.h"
#include "DarkMode.h"
#include "DiskListModel.h"
#include "DiskMenus.h"
#include "DiskOperations.h"
#include "FontDatabaseLoad.h"
#include "FormTranslation.h"
#include "Formatting.h"
#include "MainImages.h"
#include "MainViewDialogs.h"
#include "MainWindowCommands.h"
#include "MessageBoxes.h"
#include "ModalLoopWatch.h"
#include "SessionEndListener.h"
#include "SilentAbort.h"
#include "SingleInstance.h"
#include "StatusLine.h"
#include "Translation.h"
#include "TrayIcon.h"
#include "UsageGaugeDelegate.h"
#include "UserSettings.h"
#include "WindowCommandLine.h"

#include "core/OSUtil.h"
#include "core/VolumeError.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace {

// Sizes are given at the design density of 120 pixels per inch.
constexpr double kDesignDpi = 120.0;

std::string Utf8(const QString& text) { return text.toStdString(); }

TStatusFormatters StatusFormatters() {
    return {[](uint64_t bytes) { return QString::fromStdString(FormatSize(bytes)); },
            [](uint64_t bytes) { return QString::fromStdString(FormatSpeed(bytes)); },
            [](const QString& text) { return QString::fromStdString(FormatNumbers(text.toStdString())); }};
}

// The disk facts the list asks: the machine's, or the ones a test sets.
class TWindowFacts final : public IDiskFacts {
public:
    explicit TWindowFacts(IDiskFacts& machine) : FMachine(machine), FTarget(&machine) {}
    void Set(IDiskFacts* facts) { FTarget = facts ? facts : &FMachine; }
    int64_t FileSize(const std::string& path) override { return FTarget->FileSize(path); }
    std::string FileSystemName(const TUserVolume& disk) override { return FTarget->FileSystemName(disk); }
    bool DiskSpace(const std::string& root, int64_t& freeBytes, int64_t& totalBytes) override {
        return FTarget->DiskSpace(root, freeBytes, totalBytes);
    }
    TDateTime Now() override { return FTarget->Now(); }
    TLocaleSeparators Separators() override { return FTarget->Separators(); }

private:
    IDiskFacts& FMachine;
    IDiskFacts* FTarget;
};

// Shows what a step raised, as the application's handler would; a silent abort shows nothing.
void ShowRaised(const std::exception& error, const QString& prefix = QString()) {
    if (dynamic_cast<const ESilentAbort*>(&error)) return;
    ShowError(Utf8(prefix) + error.what());
}

} // namespace

TfmMainView::TfmMainView(QWidget* parent)
    : QMainWindow(parent), FFacts(std::make_unique<TWindowFacts>(FMachineFacts)),
      FDialogs(std::make_unique<TMainViewDialogs>(*this)) {
    setObjectName(QStringLiteral("fmMainView"));
    FFontLoad = std::make_unique<TFontDatabaseLoad>();
    BuildComponents();
}

TfmMainView::~TfmMainView() {
    FAlive->store(false);
    // No event acts on the disks any more, and the rows go before their disks.
    FEvents.reset();
    if (FVolumes) FVolumes->OnNotify = {};
    FDiskModel->Reset(TUserVolumeList());
    FSessionEnd.reset();
    if (App()) App()->SetExceptionHandler(nullptr);
    // The tray icon's menu is one of the window's children; the icon goes first.
    FTrayIcon.reset();
}

int TfmMainView::Scaled(int designPixels) const { return int(std::lround(designPixels * logicalDpiX() / kDesignDpi)); }

void TfmMainView::BuildComponents() {
    ilImages = MainImages();
    setWindowIcon(ilImages[8]);
    isSingleInstance = new TSingleInstance(this);
    isSingleInstance->setObjectName(QStringLiteral("isSingleInstance"));
    connect(isSingleInstance, &TSingleInstance::MessageQueued, this, &TfmMainView::isSingleInstanceMessageQueued,
            Qt::QueuedConnection);
    FModalWatch = new TModalLoopWatch([this] { ForwardedMayRun(); }, this);

    alMain = new TDiskActions(ilImages, this);
    alMain->setObjectName(QStringLiteral("alMain"));
    addActions(QList<QAction*>(alMain->All().begin(), alMain->All().end()));
    alMain->Selection = [this] { return SelectedVolumes(); };
    connect(alMain, &TDiskActions::Triggered, this, &TfmMainView::ExecuteAction);

    tbMain = new QToolBar(this);
    tbMain->setObjectName(QStringLiteral("tbMain"));
    tbMain->setFloatable(false);
    BuildToolBar(*tbMain, *alMain);
    tbMain->setIconSize(QSize(Scaled(32), Scaled(32)));
    // The design size is the least a button has: a longer caption (a translation) widens it, never cut.
    for (QToolButton* button : tbMain->findChildren<QToolButton*>()) {
        if (button->objectName().startsWith(QLatin1String("tb")))
            button->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
    addToolBar(tbMain);

    FDiskModel = new TDiskListModel(*FFacts, ilImages, this);
    stMainView = new QTreeView(this);
    stMainView->setObjectName(QStringLiteral("stMainView"));
    stMainView->setModel(FDiskModel);
    FGauge = &SetupDiskListView(*stMainView);
    // A disk added later widens the columns its texts need, as far as the list has room.
    connect(FDiskModel, &QAbstractItemModel::rowsInserted, this, [this] { WidenColumnsToContents(stMainView); });
    connect(stMainView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateActions(); });
    connect(stMainView, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.isValid()) alMain->Action(acProperties)->trigger();
    });
    setCentralWidget(stMainView);

    sbMain = new QStatusBar(this);
    sbMain->setObjectName(QStringLiteral("sbMain"));
    sbMain->setSizeGripEnabled(false);
    sbMain->setToolTip(QStringLiteral("Click to toggle between session totals and current speed"));
    const int widths[3] = {188, 188, 62};
    for (int i = 0; i < 3; ++i) {
        FPanels[i] = new QLabel(sbMain);
        FPanels[i]->setObjectName(QStringLiteral("sbMainPanel%1").arg(i));
        FPanels[i]->setFixedWidth(Scaled(widths[i]));
        sbMain->addWidget(FPanels[i]);
    }
    // The panels keep the widths their texts give them; what the window has no room for is cut at its edge,
    // and a longer text never widens the window.
    sbMain->setMinimumWidth(1);
    sbMain->installEventFilter(this);
    for (QLabel* panel : FPanels) panel->installEventFilter(this);
    setStatusBar(sbMain);

    BuildMenus();

    tmMain = new QTimer(this);
    tmMain->setObjectName(QStringLiteral("tmMain"));
    tmMain->setInterval(1000);
    connect(tmMain, &QTimer::timeout, this, &TfmMainView::tmMainTimer);
    tmMain->start();

    resize(Scaled(800), Scaled(425));
    if (QScreen* where = screen()) move(where->availableGeometry().center() - rect().center());
}

void TfmMainView::BuildMenus() {
    QMenuBar* mmMainMenu = menuBar();
    mmMainMenu->setObjectName(QStringLiteral("mmMainMenu"));
    mmiLanguage = BuildMainMenu(*mmMainMenu, *alMain);
    for (QMenu* menu : mmMainMenu->findChildren<QMenu*>())
        connect(menu, &QMenu::aboutToShow, this, [this] { UpdateActions(); });

    pmView = new QMenu(this);
    pmView->setObjectName(QStringLiteral("pmView"));
    BuildTreeMenu(*pmView, *alMain);
    connect(pmView, &QMenu::aboutToShow, this, [this] { UpdateActions(); });
    connect(stMainView, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { pmView->popup(stMainView->viewport()->mapToGlobal(at)); });

    pmTray = new QMenu(this);
    pmTray->setObjectName(QStringLiteral("pmTray"));
    FTrayDisks = BuildTrayMenu(*pmTray, *alMain, ilImages);
    connect(pmTray, &QMenu::aboutToShow, this, &TfmMainView::pmTrayPopup);
}

QLabel* TfmMainView::StatusPanel(int index) const { return FPanels[index]; }

void TfmMainView::FormCreate() {
    FStarting = true;
    struct TStarted {
        TfmMainView& View;
        ~TStarted() {
            // The session-end window was made while start-up ran; the end of the session is heard from here.
            if (View.FSessionEnd) View.FSessionEnd->WaitUntilListening();
            View.FStarting = false;
            View.ForwardedMayRun();
        }
    } started{*this};
    setWindowTitle(QString::fromUtf8(kApplicationTitle));
    // The server before anything that can fail: a later start of the user hands over to this window, however
    // its start-up goes, and never opens a second one. What it hands over waits until start-up has ended.
    Guarded([this] { StartSingleInstance(); });
    FDarkMode = NewDarkMode();
    if (IsDarkTheme()) ApplyDarkMode();
    FShowTrayIcon = true;
    FAllowEject = true;
    FUserAccess = true;
    FElevated = IsElevated();

    FTrayIcon = NewTrayIcon();
    FTrayIcon->SetIcon(ilImages[8]);
    FTrayIcon->OnClick = [this](TCustomTrayIcon&) { ShowMainWindow(); };
    FTrayIcon->SetCustomTip(false);
    FTrayIcon->SetPopupMenu(pmTray);

    FVolumes = std::make_unique<TUserVolumeList>();
    FVolumes->OnNotify = [this](TCommonUserVolume& disk, TListNotification action) {
        FDiskModel->VolumeListChanged(disk, action);
        UpdateActions();
    };
    FOptions = std::make_unique<TConfigOptions>();
    FApps = std::make_unique<TAutoStartingApps>();
    FFileApps = std::make_unique<TAutoStartingApps>();
    FConfig = std::make_unique<TConfigFile>(*FOptions, *FFileApps, *FVolumes);
    FSettings = std::make_unique<TUserSettings>();
    FRemovedHandles = std::make_unique<TVolumeHandleList>();
    FOperations = std::make_unique<TDiskOperations>(*this, *FVolumes, *FConfig, *FOptions);
    FEvents = std::make_unique<TEngineEvents>(*this, *FRemovedHandles);
    if (App()) App()->SetExceptionHandler([this](const std::exception& error) { ApplicationException(error); });
    // Every other window is widened for the language and translated as it is shown.
    new TFormTranslator(this, lang::Lang(), this);
    StartSessionEndListener();

    // A machine without the folder yet starts with an empty configuration; the first save makes the folder.
    FConfigFile = CommonAppFolder() + QStringLiteral("\\ramdisk.xml");

    // The configuration and the per-user settings are read each on its own: a broken ramdisk.xml must not
    // leave the settings unread, or the next save would write the start-up values over the user's own.
    try {
        LoadConfig(kConfigWindowParts);
    } catch (const std::exception& error) {
        ShowRaised(error, Tr("Error reading config file:") + QLatin1Char(' '));
    }
    try {
        LoadSettings();
    } catch (const std::exception& error) {
        ShowRaised(error);
    }
    try {
        BuildLanguageMenu();
    } catch (const std::exception& error) {
        ShowRaised(error);
    }

    try {
        RunStartupSteps();
    } catch (const std::exception& error) {
        ShowRaised(error);
    }
}

void TfmMainView::RunStartupSteps() {
    FTrayIcon->SetVisible(FShowTrayIcon);
    if (!InitializeVolumeLibrary()) throw std::runtime_error("Driver initialisation failed");
    try {
        MountLogonVolumes();
    } catch (const std::exception& error) {
        ShowRaised(error, Tr("One or more volumes could not be mounted.") + QLatin1Char(' '));
    }
    LoadBootVolumes();
    CheckTempVariables();
    if (!FElevated) StartApplications();
    RefreshStatus();
    FStartupLine = true;
    try {
        ProcessCommandLine(FCommandLine);
    } catch (...) {
        FStartupLine = false;
        throw;
    }
    FStartupLine = false;
    TranslateComponentTree();
    FInitialised = true;
    UpdateActions();
}

bool TfmMainView::CanControl() const { return FInitialised && (FElevated || FUserAccess); }

void TfmMainView::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!event->spontaneous()) FormShow();
}

void TfmMainView::FormShow() {
    if (FInitialised && !CanControl())
        ShowInfo(Utf8(Tr("You are running this application as a regular user and you cannot change any settings. "
                         "In order to control the application you should launch it as administrator.")));
    // The gauges take the theme the window is shown in (the dark mode follows the user's value at each showing).
    FGauge->SetDarkTheme(FDarkMode && FDarkMode->Applied());
    AdjustLayout();
    RefreshStatus();
    UpdateStatistics();
}

void TfmMainView::closeEvent(QCloseEvent* event) {
    if (!FClosing) {
        if (FShowTrayWarning && FShowTrayIcon) {
            ShowInfo(Utf8(Tr("The application will remain running in the notification area. In order to quit it "
                             "choose 'Quit' from the popup menu.")));
            FShowTrayWarning = false;
        }
        event->ignore();
        hide();
        return;
    }
    event->accept();
    FormDestroy();
    emit FinallyClosed();
}

void TfmMainView::ShowMainWindow() {
    showNormal();
    raise();
    activateWindow();
    RefreshStatus();
}

void TfmMainView::acExitExecute() {
    int mounted = MountedLogonCount();
    if (mounted > 0) {
        QString text = Tr("There are %d logon-time RAM disks mounted. If you quit the application now, they will "
                          "be immediately dismounted.",
                          {mounted}) +
                       QStringLiteral("\r\n\r\n") + Tr("Please confirm dismounting all these RAM disks.");
        if (!ConfirmWarning(Utf8(text))) return;
    }
    Quit();
}

void TfmMainView::Quit() {
    FClosing = true;
    close();
}

void TfmMainView::Guarded(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& error) {
        ShowRaised(error);
    }
}

void TfmMainView::DismountStep(const char* failureText, const char* separator) {
    try {
        DismountOnClosure();
    } catch (const EVolumeError& error) {
        ShowError(Utf8(Tr(failureText)) + separator + error.what());
    } catch (const std::exception& error) {
        ShowRaised(error);
    }
}

void TfmMainView::RunAcceptedMessages() {
    // From here on a later start hears a refusal; what the server accepted before runs now, as its sender was
    // told, and before the configuration is saved.
    isSingleInstance->StopAccepting();
    TInstanceMessage message;
    while (isSingleInstance->TakeMessage(message)) {
        if (message.Type == kRunCommandLine) Guarded([&] { ProcessCommandLine(message.Text); });
    }
}

void TfmMainView::FormDestroy() {
    if (FDestroyed) return;
    FDestroyed = true;
    RunAcceptedMessages();
    Guarded([this] { SaveSettings(); });
    if (CanControl()) Guarded([this] { SaveConfig(kConfigWindowParts); });
    DismountStep("Dismounting volumes on closure failed:", " ");
    Guarded([this] { FinalizeVolumeLibrary(); });
}

void TfmMainView::SessionEnding() {
    FClosing = true;
    RunAcceptedMessages();
    SetBlockReason(Tr("Saving to image..."));
    // A message box waits for the user while the session's end waits for this program: what the saves of
    // settings and configuration raise is shown after the "At Logon" disks are saved and unmounted, so that
    // a box never holds their save up until the shutdown gives up on the program.
    std::vector<std::exception_ptr> failures;
    auto noted = [&failures](const std::function<void()>& step) {
        try {
            step();
        } catch (const std::exception&) {
            failures.push_back(std::current_exception());
        }
    };
    noted([this] { SaveSettings(); });
    if (CanControl()) noted([this] { SaveConfig(kConfigWindowParts); });
    DismountStep("Dismounting volumes at session termination failed:", "\r\n");
    for (const std::exception_ptr& failure : failures) {
        Guarded([&failure] { std::rethrow_exception(failure); });
    }
    Guarded([this] { ClearBlockReason(); });
    // The icon leaves the notification area with the session; it stays while the disks are saved.
    if (FTrayIcon) FTrayIcon->SessionEnding();
}

void TfmMainView::DismountOnClosure() {
    if (FClosureDone) return;
    FClosureDone = true;
    if (!FVolumes) return;
    std::vector<uint64_t> handles = LogonHandles();
    if (handles.empty()) return;
    // An old report of a handle that a new volume reuses must not end the wait for this removal.
    for (uint64_t handle : handles) ::PrepareRemovalWait(*FRemovedHandles, handle);
    RunWork(handles.size() == 1 ? handles[0] : 0, [&] {
        RunWaitDialog(Tr("Unmounting..."), [&] {
            UnmountLogonVolumes();
            unsigned late = 0;
            for (uint64_t handle : handles) {
                if (!WaitForVolumeRemoval(handle)) ++late;
            }
            if (late > 0)
                throw EVolumeError::CreateFmt(
                    Utf8(Tr("%u of the unmounted RAM disks did not report their removal in time.", {late})));
        });
    });
}

bool TfmMainView::WaitForVolumeRemoval(uint64_t handle) {
    return WaitForRemoval(*FRemovedHandles, handle, FRemovalSleep);
}

void TfmMainView::ApplicationException(const std::exception& error) { ShowRaised(error); }

int TfmMainView::StatusWidth(int textWidth) { return ::StatusWidth(textWidth); }

void TfmMainView::SetPanel(int index, const QString& text) {
    QLabel* panel = FPanels[index];
    panel->setText(text);
    panel->setFixedWidth(StatusWidth(panel->fontMetrics().horizontalAdvance(text)));
}

void TfmMainView::RefreshStatus() {
    QString text = FreeMemoryText(AvailableMemory(), StatusFormatters());
    if (FTrayIcon)
        FTrayIcon->SetHint(Utf8(windowTitle() + QLatin1Char(' ') + QString::fromStdString(GetProductVersion()) +
                                QStringLiteral("\r\n") + text));
    SetPanel(0, text);
    stMainView->viewport()->update();
    UpdateActions();
}

void TfmMainView::UpdateStatistics() {
    SetPanel(1, StatisticsText(ReadStatistics(), FLast, FStatSpeed, StatusFormatters()));
}

void TfmMainView::tmMainTimer() {
    ++FTicks;
    if (!isVisible()) return;
    // Every row asked again: usage, mounted states and save times change without an event.
    FDiskModel->Refresh();
    UpdateActions();
    UpdateStatistics();
    if (FTicks % 60 == 0) RefreshStatus();
}

void TfmMainView::sbMainClick() {
    FStatSpeed = !FStatSpeed;
    UpdateStatistics();
    SaveSettings();
}

bool TfmMainView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
        (watched == sbMain || (watched->parent() == sbMain && qobject_cast<QLabel*>(watched)))) {
        sbMainClick();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void TfmMainView::isSingleInstanceMessageQueued() {
    // One message at a time, in order; what one raises goes to the application's handler, and the rest are
    // looked at again after it.
    struct TActing {
        TfmMainView& View;
        ~TActing() {
            View.FActingOnMessage = false;
            View.ForwardedMayRun();
        }
    };
    TInstanceMessage message;
    while (!ForwardedMustWait() && isSingleInstance->TakeMessage(message)) {
        FActingOnMessage = true;
        TActing acting{*this};
        if (message.Type == kRunCommandLine) {
            ProcessCommandLine(message.Text);
        } else if (message.Type == kShowWindow) {
            ShowMainWindow();
        }
    }
}

bool TfmMainView::ForwardedMustWait() {
    // Checked in this order: the modal watch is set only when nothing else holds the messages, for each of
    // these others calls ForwardedMayRun when it ends.
    return FDestroyed || FStarting || FActionDepth > 0 || FWorkDepth > 0 || FLineRunning || FActingOnMessage ||
           FModalWatch->ModalUp();
}

void TfmMainView::ForwardedMayRun() {
    if (isSingleInstance->QueuedCount() > 0)
        QMetaObject::invokeMethod(
            this, [this] { isSingleInstanceMessageQueued(); }, Qt::QueuedConnection);
}

void TfmMainView::NotificationForwarder(void* self, const TVolumeNotification& notification) {
    auto* view = static_cast<TfmMainView*>(self);
    TVolumeNotification copy = notification;
    QMetaObject::invokeMethod(
        view, [view, copy] { view->NotificationDispatcher(copy); }, Qt::QueuedConnection);
}

void TfmMainView::NotificationDispatcher(const TVolumeNotification& notification) {
    if (FEvents) FEvents->NotificationDispatcher(notification);
}

void TfmMainView::ProcessCommandLine(const QString& commandLine) {
    // A second start's line handed over while a wait dialog or question of this one is up would change the
    // disks under it.
    if (FLineRunning) {
        FPendingLines.push_back(commandLine);
        return;
    }
    FLineRunning = true;
    struct TLineDone {
        TfmMainView& View;
        ~TLineDone() {
            View.FLineRunning = false;
            View.ForwardedMayRun();
            for (const QString& line : std::exchange(View.FPendingLines, {}))
                QMetaObject::invokeMethod(
                    &View, [view = &View, line] { view->ProcessCommandLine(line); }, Qt::QueuedConnection);
        }
    } done{*this};
    TWindowCommandLine(WindowCommands()).ProcessCommandLine(commandLine.toStdString());
}

IWindowCommands& TfmMainView::WindowCommands() {
    if (!FCommands) {
        FCommands = std::make_unique<TMainWindowCommands>(*FOperations, *FVolumes, *FConfig, [this] {
            return (FInitialised || FStartupLine) && (FElevated || FUserAccess);
        });
        FCommands->OnWorkEnded = [this] {
            if (FEvents) FEvents->WorkEnded();
        };
    }
    return *FCommands;
}

void TfmMainView::SetDiskFacts(IDiskFacts* facts) {
    static_cast<TWindowFacts&>(*FFacts).Set(facts);
    FDiskModel->Refresh();
}

#include "moc_MainView.cpp"
