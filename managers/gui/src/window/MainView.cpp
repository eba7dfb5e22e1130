#include "MainView.h"

#include "AboutDialog.h"
#include "AddDiskDialog.h"
#include "Application.h"
#include "AutoLaunchDialog.h"
#include "AutoStartingApps.h"
#include "ConfigFile.h"
#include "CreateImageDialog.h"
#include "DarkMode.h"
#include "DiskListModel.h"
#include "DiskMenus.h"
#include "DiskOperations.h"
#include "FilePrompt.h"
#include "FormTranslation.h"
#include "LanguageMenu.h"
#include "Formatting.h"
#include "MachineFolder.h"
#include "MainImages.h"
#include "MainWindowCommands.h"
#include "MessageBoxes.h"
#include "MountImageDialog.h"
#include "ProgramFile.h"
#include "SessionEndListener.h"
#include "SettingsDialog.h"
#include "SilentAbort.h"
#include "ModalLoopWatch.h"
#include "SingleInstance.h"
#include "StartFlags.h"
#include "StatusLine.h"
#include "TempFolderDialog.h"
#include "TempFolderGuard.h"
#include "Translation.h"
#include "TrayIcon.h"
#include "UnmountImageDialog.h"
#include "UsageGaugeDelegate.h"
#include "UserSettings.h"
#include "UserEnvironment.h"
#include "WaitDialog.h"
#include "WindowCommandLine.h"
#include "WindowsVersion.h"

#include "core/AutoStart.h"
#include "core/OSUtil.h"
#include "core/VolumeError.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHeaderView>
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

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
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

// The file prompt's filter from a "Name|*.ext" pair: "Name (*.ext)".
std::string PromptFilter(const QString& filter) {
    const qsizetype bar = filter.indexOf(QLatin1Char('|'));
    if (bar < 0) return filter.toStdString();
    return (filter.left(bar) + QStringLiteral(" (") + filter.mid(bar + 1) + QLatin1Char(')')).toStdString();
}

// Shows what a step raised, as the application's handler would; a silent abort shows nothing.
void ShowRaised(const std::exception& error, const QString& prefix = QString()) {
    if (dynamic_cast<const ESilentAbort*>(&error)) return;
    ShowError(Utf8(prefix) + error.what());
}

} // namespace

TfmMainView::TfmMainView(QWidget* parent) : QMainWindow(parent), FFacts(std::make_unique<TWindowFacts>(FMachineFacts)) {
    setObjectName(QStringLiteral("fmMainView"));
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
    FLanguageItems = BuildMainMenu(*mmMainMenu, *alMain);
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
    connect(pmTray, &QMenu::aboutToShow, this, &TfmMainView::TrayPopup);
}

void TfmMainView::TrayPopup() {
    const TUserVolumeList none;
    const TUserVolumeList& list = FVolumes ? *FVolumes : none;
    RebuildTrayDisks(*FTrayDisks, list, *FFacts, *alMain, ActionState(), ilImages,
                     [this](TDiskActionId command, size_t index) {
                         if (FVolumes && index < FVolumes->Count())
                             RunDiskOperation(command, {&FVolumes->GetItem(index)});
                     });
    UpdateActions();
}

QLabel* TfmMainView::StatusPanel(int index) const { return FPanels[index]; }

void TfmMainView::FormCreate() {
    FStarting = true;
    struct TStarted {
        TfmMainView& View;
        ~TStarted() {
            View.FStarting = false;
            View.ForwardedMayRun();
        }
    } started{*this};
    setWindowTitle(QString::fromUtf8(kApplicationTitle));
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
    FConfig = std::make_unique<TConfigFile>(*FOptions, *FApps, *FVolumes);
    FSettings = std::make_unique<TUserSettings>();
    FRemovedHandles = std::make_unique<TVolumeHandleList>();
    FOperations = std::make_unique<TDiskOperations>(*this, *FVolumes, *FConfig, *FOptions);
    FEvents = std::make_unique<TEngineEvents>(*this, *FRemovedHandles);
    if (App()) App()->SetExceptionHandler([this](const std::exception& error) { ApplicationException(error); });
    // Every other window is widened for the language and translated as it is shown.
    new TFormTranslator(this, lang::Lang(), this);
    StartSessionEndListener();

    QString folder = CommonAppFolder();
    if (!FolderExists(folder)) {
        ShowError("Path not found: " + Utf8(folder));
        return;
    }
    FConfigFile = folder + QStringLiteral("\\ramdisk.xml");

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
        // Even an uninitialised window answers a later start, so that one user never runs two windows.
        if (!FInstanceStarted) {
            FInstanceStarted = true;
            try {
                StartSingleInstance();
            } catch (const std::exception&) {}
        }
    }
}

void TfmMainView::RunStartupSteps() {
    FTrayIcon->SetVisible(FShowTrayIcon);
    if (!InitializeVolumeLibrary()) throw std::runtime_error("Driver initialisation failed");
    FInstanceStarted = true;
    StartSingleInstance();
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

void TfmMainView::FormDestroy() {
    if (FDestroyed) return;
    FDestroyed = true;
    Guarded([this] { SaveSettings(); });
    if (CanControl()) Guarded([this] { SaveConfig(kConfigWindowParts); });
    DismountStep("Dismounting volumes on closure failed:", " ");
    Guarded([this] { FinalizeVolumeLibrary(); });
}

void TfmMainView::SessionEnding() {
    FClosing = true;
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

// The program's steps.

bool TfmMainView::IsDarkTheme() { return OSUtilInstance().IsDarkTheme(); }

std::unique_ptr<TDarkMode> TfmMainView::NewDarkMode() {
    return std::make_unique<TDarkMode>([] { return OSUtilInstance().IsDarkTheme(); }, ReportedWindowsVersion());
}

void TfmMainView::ApplyDarkMode() {
    if (FDarkMode) FDarkMode->Apply();
}

std::unique_ptr<TCustomTrayIcon> TfmMainView::NewTrayIcon() { return std::make_unique<TTrayIcon>(); }

QString TfmMainView::CommonAppFolder() {
    return QString::fromStdString(OSUtilInstance().GetCommonAppFolder("Quillbarrow", "RAM Disk"));
}

bool TfmMainView::FolderExists(const QString& folder) { return MachineFolderExists(folder.toStdU16String()); }

// The window's option fields and the options record of ramdisk.xml, each way.
void TfmMainView::OptionsFromConfig() {
    FShowTrayIcon = FOptions->ShowTrayIcon;
    FAllowEject = FOptions->AllowEject;
    FUserAccess = FOptions->UserAccess;
    FLocalLinks = FOptions->LocalLinks;
}

void TfmMainView::OptionsToConfig() {
    FOptions->ShowTrayIcon = FShowTrayIcon;
    FOptions->AllowEject = FAllowEject;
    FOptions->UserAccess = FUserAccess;
    FOptions->LocalLinks = FLocalLinks;
}

void TfmMainView::LoadConfig(int parts) {
    OptionsToConfig();
    FConfig->FileName = FConfigFile.toStdString();
    FConfig->Load(static_cast<uint8_t>(parts));
    OptionsFromConfig();
}

void TfmMainView::LoadSettings() {
    FSettings->Load();
    FStatSpeed = FSettings->StatSpeed;
    FShowTrayWarning = FSettings->ShowTrayWarning;
    FTempBackup = QString::fromStdString(FSettings->TempBackup);
    FShowTempRootWarning = FSettings->ShowTempRootWarning;
}

void TfmMainView::BuildLanguageMenu() {
    if (!FLanguageItems) return;
    FLanguageMenu = new TLanguageMenu(FLanguageItems, lang::Lang(), this);
    connect(FLanguageMenu, &TLanguageMenu::LanguageChanged, this, [this](bool store) {
        TranslateComponentTree();
        AdjustLayout();
        RefreshStatus();
        if (store && FSettings->Loaded()) SaveSettings();
    });
    FLanguageMenu->Build();
}

bool TfmMainView::InitializeVolumeLibrary() { return ::InitializeVolumeLibrary({&NotificationForwarder, this}); }

void TfmMainView::StartSingleInstance() {
    isSingleInstance->SetServerId(FRunFolder, SingleInstanceServerId(FUserName));
    isSingleInstance->StartServer();
}

void TfmMainView::MountLogonVolumes() { FVolumes->MountLogonVolumes(); }

void TfmMainView::LoadBootVolumes() { FVolumes->LoadBootVolumes(FLocalLinks); }

void TfmMainView::CheckTempVariables() {
    const TTempVariables process = ProcessTempVariables();
    TTempFolderGuard().CheckTempVariables(FLocalLinks, FShowTempRootWarning, process.Temp, process.Tmp);
}

void TfmMainView::StartApplications() {
    // The list that starts is the user's own (HKEY_CURRENT_USER): the one ramdisk.xml holds could have been
    // written by any user of the machine. The window keeps the user's list, so that what it shows is what
    // starts; without one it keeps the file's, which starts once the user has saved it in the dialog.
    TAutoStartingApps own;
    try {
        if (own.LoadFromUserSettings()) *FApps = own;
    } catch (const std::exception& error) {
        ShowRaised(error);
        return;
    }
    FApps->StartAll([](const std::string& text) { return OSUtilInstance().ExpandEnvVars(text); });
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

void TfmMainView::TranslateComponentTree() {
    ::TranslateComponentTree(this);
    // The actions, menus and rows from their English texts; the tray menu is no child of the window's widgets.
    alMain->Retranslate();
    RetranslateMenus(*menuBar());
    RetranslateMenus(*pmTray);
    FDiskModel->Retranslate();
}

void TfmMainView::AdjustLayout() {
    // The width the language's texts need (no wider than the screen), the window kept centred where it stands
    // and on its screen; then every column at least as wide as its header text wants.
    QRect frame = geometry();
    const QPoint centre = frame.center();
    frame.setWidth(MainWindowWidth(lang::Lang(), logicalDpiX()));
    if (QScreen* where = screen()) frame.setWidth(std::min(frame.width(), where->availableGeometry().width()));
    frame.moveCenter(QPoint(centre.x(), frame.center().y()));
    if (QScreen* where = screen()) {
        const QRect room = where->availableGeometry();
        if (frame.right() > room.right()) frame.moveRight(room.right());
        if (frame.left() < room.left()) frame.moveLeft(room.left());
    }
    setGeometry(frame);
    WidenColumnsForHeaders(stMainView);
}

void TfmMainView::SaveSettings() {
    if (!FSettings) return;
    FSettings->StatSpeed = FStatSpeed;
    FSettings->ShowTrayWarning = FShowTrayWarning;
    FSettings->TempBackup = FTempBackup.toStdString();
    FSettings->ShowTempRootWarning = FShowTempRootWarning;
    FSettings->Save();
}

void TfmMainView::SaveConfig(uint8_t parts) {
    if (!FConfig || FConfigFile.isEmpty()) return;
    OptionsToConfig();
    FConfig->FileName = FConfigFile.toStdString();
    FConfig->Save(parts, {}, FClosing ? TSaveCause::Closing : TSaveCause::Change);
}

void TfmMainView::FinalizeVolumeLibrary() { ::FinalizeVolumeLibrary(); }

int TfmMainView::MountedLogonCount() { return FVolumes ? FVolumes->MountedLogonCount() : 0; }

std::vector<uint64_t> TfmMainView::LogonHandles() {
    std::vector<uint64_t> handles;
    for (size_t i = 0; i < FVolumes->Count(); ++i) {
        const TUserVolume& disk = FVolumes->GetItem(i);
        if (disk.GetKind() == vkLogon && disk.Mounted && !disk.MountedByOtherUser) handles.push_back(disk.GetHandle());
    }
    return handles;
}

void TfmMainView::UnmountLogonVolumes() { FVolumes->UnmountVolumes(vgLogon); }

void TfmMainView::RunWaitDialog(const QString& text, const std::function<void()>& work) {
    TWaitDialog dialog([&](TWaitThread& thread) {
        thread.SetText(Utf8(text));
        work();
    });
    dialog.Execute();
}

void TfmMainView::StartSessionEndListener() {
    std::shared_ptr<std::atomic<bool>> alive = FAlive;
    FSessionEnd = std::make_unique<TSessionEndListener>([this, alive] {
        // On the listener's thread: the work is the main thread's; this thread waits for it, or for the
        // window's end, before the machine hears the answer.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        QMetaObject::invokeMethod(
            this,
            [this, done] {
                try {
                    SessionEnding();
                } catch (const std::exception& error) {
                    ApplicationException(error);
                }
                done->set_value();
            },
            Qt::QueuedConnection);
        while (finished.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout) {
            if (!alive->load()) return;
        }
    });
}

void TfmMainView::SetBlockReason(const QString& reason) {
    if (FSessionEnd) FSessionEnd->SetBlockReason(reason.toStdU16String());
}

void TfmMainView::ClearBlockReason() {
    if (FSessionEnd) FSessionEnd->ClearBlockReason();
}

uint64_t TfmMainView::AvailableMemory() { return GetAvailableMemory(); }

std::optional<TEngineCounters> TfmMainView::ReadStatistics() { return ReadEngineStatistics(); }

bool TfmMainView::IsElevated() { return Elevated(); }

// The disk list and its actions.

void TfmMainView::SetDiskFacts(IDiskFacts* facts) {
    static_cast<TWindowFacts&>(*FFacts).Set(facts);
    FDiskModel->Refresh();
}

std::vector<TUserVolume*> TfmMainView::SelectedVolumes() const {
    return FDiskModel->SelectedVolumes(*stMainView->selectionModel());
}

TDiskListState TfmMainView::ActionState() const {
    return FDiskModel->State(*stMainView->selectionModel(), CanControl(), FElevated);
}

void TfmMainView::UpdateActions() {
    if (!FActionsSuspended) alMain->Update(ActionState());
}

void TfmMainView::SuspendActions(bool suspended) {
    FActionsSuspended = suspended;
    UpdateActions();
}

void TfmMainView::RefreshDiskList() {
    FDiskModel->Refresh();
    stMainView->viewport()->update();
    UpdateActions();
}

void TfmMainView::WorkBegins(uint64_t handle) {
    // Nested work on another disk is work on several.
    if (FWorkDepth++ == 0)
        FWorkHandle = handle;
    else if (FWorkHandle != handle)
        FWorkHandle = 0;
}

void TfmMainView::WorkEnds() {
    if (--FWorkDepth > 0) return;
    if (FEvents) FEvents->WorkEnded();
    ForwardedMayRun();
}

void TfmMainView::RunWork(uint64_t handle, const std::function<void()>& work) {
    struct TScope {
        TfmMainView& View;
        ~TScope() { View.WorkEnds(); }
    } scope{*this};
    WorkBegins(handle);
    work();
}

std::optional<uint64_t> TfmMainView::RunningWork() const {
    // The window's own work (its actions, the events' unmounts) and a command line's work, which runs the
    // same operations; both at once is work on several disks unless they are on the same one.
    std::optional<uint64_t> line = FCommands ? FCommands->RunningWork() : std::nullopt;
    if (FWorkDepth == 0) return line;
    if (line && *line != FWorkHandle) return 0;
    return FWorkHandle;
}

void TfmMainView::RunDiskOperation(TDiskActionId id, const std::vector<TUserVolume*>& disks) {
    if (!FOperations) return;
    const uint64_t handle = disks.size() == 1 ? disks.front()->GetHandle() : 0;
    RunWork(handle, [&] { FOperations->Execute(id, disks); });
    UpdateActions();
}

void TfmMainView::ExecuteAction(TDiskActionId id) {
    struct TAction {
        TfmMainView& View;
        ~TAction() {
            if (--View.FActionDepth == 0) View.ForwardedMayRun();
        }
    } action{*this};
    ++FActionDepth;
    switch (id) {
    case acRefresh:
        RefreshDiskList();
        RefreshStatus();
        return;
    case acShowApp: ShowMainWindow(); return;
    case acExit: acExitExecute(); return;
    case acAbout: RunAbout(); return;
    case acCreateImage: RunCreateImage(); return;
    case acUnmountImage: RunUnmountImage(); return;
    case acExportDisks: ExportDisks(); return;
    case acImportDisks: ImportDisks(); return;
    case acApplications: RunApplications(); return;
    case acSettings: RunSettings(); return;
    case acSetTempFolder: RunTempFolder(); return;
    case acLoadLanguage: LoadLanguage(); return;
    default: break;
    }
    // The operations on disks: the selection's, or the list's for the ones that take no selection.
    RunDiskOperation(id, SelectedVolumes());
}

bool TfmMainView::ExecuteDialog(QDialog& dialog) { return dialog.exec() == QDialog::Accepted; }

bool TfmMainView::ExecuteAddDiskDialog(TfmAddDisk& dialog) {
    // The image field's buttons: an existing image of the machine, or a new one made by the create-image dialog.
    dialog.BrowseImageFile = [](QWidget* owner, const QString& filter) {
        TFilePromptRequest request;
        request.Kind = TFilePromptKind::Open;
        request.Owner = owner;
        request.Filter = PromptFilter(filter);
        return FilePrompt().Ask(request);
    };
    dialog.CreateImage = [](QWidget* owner) -> std::optional<std::string> {
        std::string file;
        if (!TfmCreateImage::Execute(owner, file)) return std::nullopt;
        return file;
    };
    return ExecuteDialog(dialog);
}

std::optional<TMountImageChoice> TfmMainView::ExecuteMountImageDialog() {
    TfmMountImage dialog(this);
    if (!ExecuteDialog(dialog)) return std::nullopt;
    return TMountImageChoice{dialog.GetImageFile(), dialog.GetDriveLetter(), dialog.GetHardDiskEmulation()};
}

std::optional<std::string> TfmMainView::PromptImageFileToSave(const QString& filter, const QString& defaultExtension) {
    TFilePromptRequest request;
    request.Kind = TFilePromptKind::Save;
    request.Owner = this;
    request.Filter = PromptFilter(filter);
    request.DefaultSuffix = defaultExtension.startsWith(QLatin1Char('.')) ? defaultExtension.mid(1).toStdString()
                                                                          : defaultExtension.toStdString();
    return FilePrompt().Ask(request);
}

void TfmMainView::CheckTempNotOnDisk(const TUserVolume& disk) { TTempFolderGuard::CheckTempNotOnDisk(disk); }

void TfmMainView::PrepareRemovalWait(uint64_t handle) {
    if (FRemovedHandles) ::PrepareRemovalWait(*FRemovedHandles, handle);
}

void TfmMainView::Sleep(unsigned milliseconds) { FRemovalSleep(milliseconds); }

TDateTime TfmMainView::Now() { return FFacts->Now(); }

bool TfmMainView::DismountWithRetry(TDismountable& disk) {
    if (!FOperations) return false;
    auto* engine = dynamic_cast<IEngineVolume*>(&disk);
    bool done = false;
    RunWork(engine ? engine->GetHandle() : 0, [&] { done = FOperations->DismountWithRetry(disk); });
    return done;
}

void TfmMainView::RefreshUnmountImageDialog() {
    if (FUnmountImage && FUnmountImage->isVisible()) FUnmountImage->RefreshList();
}

void TfmMainView::RunAbout() {
    TfmAbout dialog(this);
    ExecuteDialog(dialog);
}

void TfmMainView::RunCreateImage() {
    std::string file;
    if (TfmCreateImage::Execute(this, file))
        ShowInfo(Utf8(Tr("Image file created in '%s'. You can now mount it by choosing Image > Mount Image.",
                         {Utf16(QString::fromStdString(file))})));
}

void TfmMainView::RunUnmountImage() {
    TfmUnmountImage dialog(this);
    FUnmountImage = &dialog;
    struct TForget {
        TfmUnmountImage*& Dialog;
        ~TForget() { Dialog = nullptr; }
    } forget{FUnmountImage};
    ExecuteDialog(dialog);
    RefreshStatus();
}

void TfmMainView::RunApplications() {
    TfmAutoLaunch dialog(this, *FApps);
    if (!ExecuteDialog(dialog)) return;
    // The user's own settings keep the list that starts; ramdisk.xml gets it with the next save of the file.
    *FApps = dialog.Apps();
    try {
        FApps->SaveToUserSettings();
    } catch (const std::exception& error) {
        ShowRaised(error);
    }
}

void TfmMainView::RunSettings() {
    TfmSettings dialog(this);
    const TAutoStart autoStart(ProgramFileName());
    const bool launched = autoStart.GetEnabled();
    dialog.cbLoadWithWindows->setChecked(launched);
    dialog.cbAllowNonAdminModify->setChecked(FUserAccess);
    dialog.cbSystemWideLinks->setChecked(!FLocalLinks);
    dialog.cbShowTrayIcon->setChecked(FShowTrayIcon);
    dialog.cbAllowEject->setChecked(FAllowEject);
    if (!ExecuteDialog(dialog)) return;
    FUserAccess = dialog.cbAllowNonAdminModify->isChecked();
    FLocalLinks = !dialog.cbSystemWideLinks->isChecked();
    FShowTrayIcon = dialog.cbShowTrayIcon->isChecked();
    FAllowEject = dialog.cbAllowEject->isChecked();
    SaveConfig(kConfigWindowParts);
    SaveSettings();
    if (FTrayIcon) FTrayIcon->SetVisible(FShowTrayIcon);
    if (dialog.cbLoadWithWindows->isChecked() != launched) autoStart.SetEnabled(dialog.cbLoadWithWindows->isChecked());
    UpdateActions();
}

void TfmMainView::RunTempFolder() {
    TfmTempFolder dialog(this, FTempBackup.toStdString());
    if (!ExecuteDialog(dialog)) return;
    FTempBackup = QString::fromStdString(dialog.History());
    SaveSettings();
}

void TfmMainView::LoadLanguage() {
    TFilePromptRequest request;
    request.Kind = TFilePromptKind::Open;
    request.Owner = this;
    request.Filter = PromptFilter(QStringLiteral("INI files|*.ini"));
    const std::optional<std::string> file = FilePrompt().Ask(request);
    if (file && FLanguageMenu) FLanguageMenu->LoadFile(QString::fromStdString(*file));
}

void TfmMainView::ExportDisks() {
    TFilePromptRequest request;
    request.Kind = TFilePromptKind::Save;
    request.Owner = this;
    request.Filter = PromptFilter(QStringLiteral("XML|*.xml"));
    request.DefaultSuffix = "xml";
    if (const std::optional<std::string> file = FilePrompt().Ask(request)) FConfig->Export(*file);
}

void TfmMainView::ImportDisks() {
    if (FVolumes->Count() > 0 &&
        !ConfirmWarning(Utf8(Tr("This will dismount and delete all the disks currently configured. Continue?"))))
        return;
    TFilePromptRequest request;
    request.Kind = TFilePromptKind::Open;
    request.Owner = this;
    request.Filter = PromptFilter(QStringLiteral("XML|*.xml"));
    const std::optional<std::string> file = FilePrompt().Ask(request);
    if (!file) return;
    OptionsToConfig();
    FConfig->FileName = FConfigFile.toStdString();
    // The file is read whole first: a file the reader refuses changes nothing, the disks stay as they are.
    FConfig->Import(*file, [this] {
        RunWork(0, [this] { RunWaitDialog(Tr("Unmounting..."), [this] { FVolumes->UnmountVolumes(vgAll); }); });
        bool boot = false;
        for (size_t i = 0; i < FVolumes->Count(); ++i) boot = boot || FVolumes->GetItem(i).GetKind() == vkBoot;
        // Only administrators may delete the stored "At Startup" disks; a list without any needs no deletion.
        if (boot) TUserVolumeList::DeleteAllBootVolumes();
        FVolumes->Clear();
    });
    RefreshStatus();
    RefreshDiskList();
}

#include "moc_MainView.cpp"
