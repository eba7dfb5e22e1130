/*
 * Builds the program's main window: a tool bar, menus and a tray menu sharing one set of actions,
 * a disk list, and a three-panel status bar refreshed by a one-second timer. FormCreate makes the
 * state objects, reads ramdisk.xml and the per-user settings, then runs the start-up steps. Those
 * steps initialise the volume library, answer later starts as the single instance, and run the
 * command line. Closing only hides the window unless Quit has set FClosing. The real close, like
 * the end of the session, saves settings and configuration and dismounts logon disks. Disk
 * commands go through TDiskOperations and TMainWindowCommands, made on first use.
 */
#include "MainView.h"

#include "Application.h"
#include "AutoStartingApps.h"
#include "ConfigFile.h"
#include "DarkMode.h"
#include "DiskOperations.h"
#include "FilePrompt.h"
#include "FormTranslation.h"
#include "LanguageMenu.h"
#include "Formatting.h"
#include "MachineFolder.h"
#include "MainImages.h"
#include "MainWindowCommands.h"
#include "MessageBoxes.h"
#include "SessionEndListener.h"
#include "SilentAbort.h"
#include "SingleInstance.h"
#include "StartFlags.h"
#include "StatusLine.h"
#include "TempFolderGuard.h"
#include "Translation.h"
#include "TrayIcon.h"
#include "UserSettings.h"
#include "UserEnvironment.h"
#include "WaitDialog.h"
#include "WindowCommandLine.h"
#include "WindowsVersion.h"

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
#include <QStandardItemModel>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>

#include <chrono>
#include <cmath>
#include <future>
#include <stdexcept>
#include <utility>

namespace {

// Sizes are given at the design density of 120 pixels per inch.
constexpr double kDesignDpi = 120.0;

// A null entry is a separator. kToolButtonNames gives the button at the same position its object
// name, so the two arrays must stay aligned.
const char* const kToolButtons[] = {"acAdd",     "acDelete",      "acRefresh", nullptr,       "acMount",
                                    "acUnmount", "acSaveToImage", nullptr,     "acUserManual"};
const char* const kToolButtonNames[] = {"tbAdd",         "tbDelete",      "tbRefresh", nullptr, "tbMountDisk",
                                        "tbUnmountDisk", "tbSaveToImage", nullptr,     "tbHelp"};

struct TColumn {
    const char* Header;
    int Width; // 0: the default
};
// Widths are at design density and pass through Scaled; 0 keeps the view's default width. The last
// column stretches to fill the view.
const TColumn kColumns[] = {{"Letter", 0}, {"Size (MB)", 100}, {"Disk Usage", 125}, {"File System", 100},
                            {"Flags", 75}, {"Creation", 162},  {"Image File", 150}};

// toStdString produces UTF-8, which the message and configuration calls take.
std::string Utf8(const QString& text) { return text.toStdString(); }

TStatusFormatters StatusFormatters() {
    return {[](uint64_t bytes) { return QString::fromStdString(FormatSize(bytes)); },
            [](uint64_t bytes) { return QString::fromStdString(FormatSpeed(bytes)); },
            [](const QString& text) { return QString::fromStdString(FormatNumbers(text.toStdString())); }};
}

// Shows what a step raised, as the application's handler would; a silent abort shows nothing.
void ShowRaised(const std::exception& error, const QString& prefix = QString()) {
    if (dynamic_cast<const ESilentAbort*>(&error)) return;
    ShowError(Utf8(prefix) + error.what());
}

} // namespace

// The disk operations' view of the window: its control rule, status line, wait dialog, removal waits, TEMP
// guard and the file prompt of a save.
class TfmMainView::TOperationsTarget final : public IDiskOperationsTarget {
public:
    explicit TOperationsTarget(TfmMainView& view) : FView(view) {}
    bool CanControl() const override { return FView.CanControl(); }
    void RefreshStatus() override { FView.RefreshStatus(); }
    // This target has no list to rebuild and offers no mount-image dialog, so an operation that
    // asks for one gets no choice back.
    void RefreshDiskList() override {}
    std::optional<TMountImageChoice> ExecuteMountImageDialog() override { return std::nullopt; }
    std::optional<std::string> PromptImageFileToSave(const QString& filter, const QString& extension) override {
        QString suffix = extension;
        // QFileDialog wants the suffix without its dot, so ".img" becomes "img".
        if (suffix.startsWith(QLatin1Char('.'))) suffix.remove(0, 1);
        return FilePrompt().Ask({TFilePromptKind::Save, &FView, Utf8(filter), Utf8(suffix), {}});
    }
    QWidget* DialogOwner() override { return &FView; }
    void CheckTempNotOnDisk(const TUserVolume& disk) override { TTempFolderGuard::CheckTempNotOnDisk(disk); }
    // The handle is prepared in the window's removal list, which NotificationDispatcher fills.
    void PrepareRemovalWait(uint64_t handle) override { ::PrepareRemovalWait(*FView.FRemovedHandles, handle); }
    bool WaitForVolumeRemoval(uint64_t handle) override { return FView.WaitForVolumeRemoval(handle); }
    void RunWaitDialog(const QString& text, const std::function<void()>& work) override {
        FView.RunWaitDialog(text, work);
    }

private:
    TfmMainView& FView;
};

TfmMainView::TfmMainView(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("fmMainView"));
    BuildComponents();
}

TfmMainView::~TfmMainView() {
    // FAlive is shared with the session-end listener's thread. Clearing it first lets that
    // thread's wait loop return before the listener is reset.
    FAlive->store(false);
    FSessionEnd.reset();
    // The handler captures this window, so it is removed before the window is gone.
    if (App()) App()->SetExceptionHandler(nullptr);
    // The tray icon's menu is one of the window's children; the icon goes first.
    FTrayIcon.reset();
}

// Converts a length at 120 dpi to this screen: 32 at 96 dpi is lround(25.6) = 26, and 32 at 144
// dpi is lround(38.4) = 38.
int TfmMainView::Scaled(int designPixels) const { return int(std::lround(designPixels * logicalDpiX() / kDesignDpi)); }

void TfmMainView::BuildComponents() {
    ilImages = MainImages();
    // Image 8 is also the tray icon and the acShowApp action's image.
    setWindowIcon(ilImages[8]);
    isSingleInstance = new TSingleInstance(this);
    isSingleInstance->setObjectName(QStringLiteral("isSingleInstance"));
    // Queued, so a message from another start is handled from the event loop rather than inside
    // the single-instance object's own call.
    connect(isSingleInstance, &TSingleInstance::MessageQueued, this, &TfmMainView::isSingleInstanceMessageQueued,
            Qt::QueuedConnection);

    alMain = std::make_unique<TMainActions>(this, ilImages);
    // Adding every action to the window makes its shortcut work while the window has focus, even
    // for actions in no menu.
    addActions(QList<QAction*>(alMain->All().begin(), alMain->All().end()));
    connect(alMain->Find("acExit"), &QAction::triggered, this, &TfmMainView::acExitExecute);
    connect(alMain->Find("acShowApp"), &QAction::triggered, this, &TfmMainView::ShowMainWindow);
    connect(alMain->Find("acRefresh"), &QAction::triggered, this, &TfmMainView::RefreshStatus);
    connect(alMain->Find("acAbout"), &QAction::triggered, this,
            [] { ShowInfo(std::string(kApplicationTitle) + " " + GetProductVersion()); });

    tbMain = new QToolBar(this);
    tbMain->setObjectName(QStringLiteral("tbMain"));
    tbMain->setMovable(false);
    tbMain->setFloatable(false);
    tbMain->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    tbMain->setIconSize(QSize(Scaled(32), Scaled(32)));
    for (size_t i = 0; i < std::size(kToolButtons); ++i) {
        if (!kToolButtons[i]) {
            tbMain->addSeparator();
            continue;
        }
        QAction* action = alMain->Find(kToolButtons[i]);
        tbMain->addAction(action);
        // The tool bar makes one button per action; its object name comes from kToolButtonNames at
        // the same index.
        QWidget* button = tbMain->widgetForAction(action);
        button->setObjectName(QString::fromLatin1(kToolButtonNames[i]));
        button->setMinimumSize(Scaled(62), Scaled(50));
    }
    addToolBar(tbMain);

    // The model starts with no rows and one column per kColumns entry.
    FDiskModel = new QStandardItemModel(0, int(std::size(kColumns)), this);
    for (int column = 0; column < int(std::size(kColumns)); ++column)
        FDiskModel->setHeaderData(column, Qt::Horizontal, QString::fromUtf8(kColumns[column].Header));
    stMainView = new QTreeView(this);
    stMainView->setObjectName(QStringLiteral("stMainView"));
    stMainView->setModel(FDiskModel);
    stMainView->setRootIsDecorated(false);
    stMainView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    stMainView->setContextMenuPolicy(Qt::CustomContextMenu);
    stMainView->header()->setFixedHeight(Scaled(32));
    stMainView->header()->setStretchLastSection(true);
    for (int column = 0; column < int(std::size(kColumns)); ++column) {
        if (kColumns[column].Width) stMainView->setColumnWidth(column, Scaled(kColumns[column].Width));
    }
    setCentralWidget(stMainView);

    sbMain = new QStatusBar(this);
    sbMain->setObjectName(QStringLiteral("sbMain"));
    sbMain->setSizeGripEnabled(false);
    sbMain->setToolTip(QStringLiteral("Click to toggle between session totals and current speed"));
    const int widths[3] = {188, 188, 62};
    for (int i = 0; i < 3; ++i) {
        // Panel 0 shows free memory and panel 1 the statistics; SetPanel later resizes each panel
        // to its text.
        FPanels[i] = new QLabel(sbMain);
        FPanels[i]->setObjectName(QStringLiteral("sbMainPanel%1").arg(i));
        FPanels[i]->setFixedWidth(Scaled(widths[i]));
        sbMain->addWidget(FPanels[i]);
    }
    // Both the bar and each label are filtered, because a click on a panel reaches the label, not
    // the bar.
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
    // Centring comes after the resize, so that rect() already has the final size.
    if (QScreen* where = screen()) move(where->availableGeometry().center() - rect().center());
}

void TfmMainView::BuildMenus() {
    // A null name in the list adds a separator.
    auto add = [this](QMenu* menu, std::initializer_list<const char*> names) {
        for (const char* name : names) {
            if (name) {
                menu->addAction(alMain->Find(name));
            } else {
                menu->addSeparator();
            }
        }
    };
    QMenuBar* mmMainMenu = menuBar();
    mmMainMenu->setObjectName(QStringLiteral("mmMainMenu"));
    auto submenu = [](QWidget* parent, const char* name, const char* title) {
        auto* menu = new QMenu(QString::fromUtf8(title), parent);
        menu->setObjectName(QString::fromLatin1(name));
        return menu;
    };
    QMenu* file = submenu(this, "mmiFile", "File");
    add(file, {"acExportDisks", "acImportDisks", nullptr, "acExit"});
    QMenu* disk = submenu(this, "mmiDisk", "Disk");
    add(disk, {"acAdd", "acDelete", "acRefresh", nullptr, "acMount", "acUnmount", nullptr, "acMountAll", "acUnmountAll",
               nullptr, "acProperties"});
    QMenu* image = submenu(this, "mmiImage", "Image");
    add(image, {"acCreateImage", "acMountImage", "acUnmountImage"});
    QMenu* tools = submenu(this, "mmiTools", "Tools");
    add(tools, {"acApplications", "acSettings", "acSetTempFolder"});
    QMenu* help = submenu(this, "mmiHelp", "Help");
    add(help, {"acAbout", "acWebSite", "acUserManual", nullptr});
    // The Language submenu starts empty; BuildLanguageMenu finds it by the name mmiLanguage and
    // fills it.
    help->addMenu(submenu(help, "mmiLanguage", "Language"));
    add(help, {"acLoadLanguage"});
    for (QMenu* menu : {file, disk, image, tools, help}) mmMainMenu->addMenu(menu);

    // The pop-ups have no title. pmView opens at the clicked point of the list, and pmTray is
    // handed to the tray icon in FormCreate.
    pmView = submenu(this, "pmView", "");
    add(pmView, {"acBrowse", "acDelete", nullptr, "acMount", "acUnmount", "acSaveToImage", nullptr, "acProperties"});
    connect(stMainView, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { pmView->popup(stMainView->viewport()->mapToGlobal(at)); });

    pmTray = submenu(this, "pmTray", "");
    QAction* show = alMain->Find("acShowApp");
    pmTray->addAction(show);
    pmTray->setDefaultAction(show);
    pmTray->addSeparator();
    pmTray->addMenu(submenu(pmTray, "pmiDisks", "RAM Disk"));
    QMenu* images = submenu(pmTray, "pmiImages", "Disk Image");
    add(images, {"acCreateImage", "acMountImage", "acUnmountImage"});
    pmTray->addMenu(images);
    pmTray->addSeparator();
    QMenu* trayHelp = submenu(pmTray, "pmiHelp", "Help");
    trayHelp->setIcon(ilImages[5]);
    add(trayHelp, {"acAbout", "acUserManual", "acWebSite"});
    pmTray->addMenu(trayHelp);
    pmTray->addAction(alMain->Find("acExit"));
}

QLabel* TfmMainView::StatusPanel(int index) const { return FPanels[index]; }

void TfmMainView::FormCreate() {
    setWindowTitle(QString::fromUtf8(kApplicationTitle));
    FDarkMode = NewDarkMode();
    if (IsDarkTheme()) ApplyDarkMode();
    // These are the defaults before reading. LoadConfig copies them into the options first, so any
    // field Load leaves unset keeps them.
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
    FOptions = std::make_unique<TConfigOptions>();
    FApps = std::make_unique<TAutoStartingApps>();
    FConfig = std::make_unique<TConfigFile>(*FOptions, *FApps, *FVolumes);
    FSettings = std::make_unique<TUserSettings>();
    FRemovedHandles = std::make_unique<TVolumeHandleList>();
    // While this window lives, application exceptions are shown through ShowRaised; the destructor
    // removes the handler.
    if (App()) App()->SetExceptionHandler([this](const std::exception& error) { ApplicationException(error); });
    StartSessionEndListener();

    QString folder = CommonAppFolder();
    // Without the common folder nothing more is read or started, so FInitialised stays false and
    // CanControl refuses control.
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
    // The tray icon follows the configuration before any step that can fail.
    FTrayIcon->SetVisible(FShowTrayIcon);
    // A driver failure ends the start-up steps here. FormCreate shows the error and still starts
    // the single-instance server.
    if (!InitializeVolumeLibrary()) throw std::runtime_error("Driver initialisation failed");
    FInstanceStarted = true;
    StartSingleInstance();
    try {
        MountLogonVolumes();
    } catch (const std::exception& error) {
        // Logon disks that fail to mount are reported, but the remaining steps still run.
        ShowRaised(error, Tr("One or more volumes could not be mounted.") + QLatin1Char(' '));
    }
    LoadBootVolumes();
    CheckTempVariables();
    // Applications start only when the window is not elevated.
    if (!FElevated) StartApplications();
    RefreshStatus();
    // FStartupLine lets the command line's commands run before FInitialised is set. It is cleared
    // on both the normal path and the throwing path.
    FStartupLine = true;
    try {
        ProcessCommandLine(FCommandLine);
    } catch (...) {
        FStartupLine = false;
        throw;
    }
    FStartupLine = false;
    // FInitialised is set last, so CanControl stays false unless every step succeeded.
    TranslateComponentTree();
    FInitialised = true;
}

// Control needs a finished start-up and either elevation or the configuration's user access.
bool TfmMainView::CanControl() const { return FInitialised && (FElevated || FUserAccess); }

void TfmMainView::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Only shows the program makes itself run FormShow; spontaneous shows from the system do not.
    if (!event->spontaneous()) FormShow();
}

void TfmMainView::FormShow() {
    // The regular-user notice appears on each such show while control is refused.
    if (FInitialised && !CanControl())
        ShowInfo(Utf8(Tr("You are running this application as a regular user and you cannot change any settings. "
                         "In order to control the application you should launch it as administrator.")));
    AdjustLayout();
    RefreshStatus();
    UpdateStatistics();
}

void TfmMainView::closeEvent(QCloseEvent* event) {
    // Without FClosing the window is only hidden. The tray warning appears once and is cleared,
    // and the next SaveSettings stores that.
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
        // Tr fills %d from the list; with 2 mounted the text reads "There are 2 logon-time RAM
        // disks mounted...". With none mounted, no question is asked.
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

// Shows a step's exception instead of passing it on, so later closing steps still run.
void TfmMainView::Guarded(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& error) {
        ShowRaised(error);
    }
}

// A volume error is shown after the caller's text and separator; other exceptions are shown as
// they are.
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
    // Runs once; a second close returns here.
    if (FDestroyed) return;
    FDestroyed = true;
    Guarded([this] { SaveSettings(); });
    // Only a window allowed to control the disks writes the configuration.
    if (CanControl()) Guarded([this] { SaveConfig(kConfigWindowParts); });
    DismountStep("Dismounting volumes on closure failed:", " ");
    Guarded([this] { FinalizeVolumeLibrary(); });
}

void TfmMainView::SessionEnding() {
    FClosing = true;
    // Gives the system a reason to wait while the session ends. The reason is cleared after the
    // last step, even when earlier steps failed.
    SetBlockReason(Tr("Saving to image..."));
    Guarded([this] { SaveSettings(); });
    if (CanControl()) Guarded([this] { SaveConfig(kConfigWindowParts); });
    DismountStep("Dismounting volumes at session termination failed:", "\r\n");
    Guarded([this] { ClearBlockReason(); });
}

void TfmMainView::DismountOnClosure() {
    // Both closing and the end of the session call this, and only the first call dismounts.
    if (FClosureDone) return;
    FClosureDone = true;
    if (!FVolumes) return;
    std::vector<uint64_t> handles = LogonHandles();
    // Only logon disks mounted by this user are counted; with none, no wait dialog opens.
    if (handles.empty()) return;
    // An old report of a handle that a new volume reuses must not end the wait for this removal.
    for (uint64_t handle : handles) PrepareRemovalWait(*FRemovedHandles, handle);
    // The work runs through the wait dialog, and the number of disks whose removal was not
    // reported is thrown as a volume error.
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
}

bool TfmMainView::WaitForVolumeRemoval(uint64_t handle) {
    return WaitForRemoval(*FRemovedHandles, handle, FRemovalSleep);
}

void TfmMainView::ApplicationException(const std::exception& error) { ShowRaised(error); }

int TfmMainView::StatusWidth(int textWidth) { return ::StatusWidth(textWidth); }

void TfmMainView::SetPanel(int index, const QString& text) {
    QLabel* panel = FPanels[index];
    panel->setText(text);
    // The panel's width follows its text: the text's pixel width is passed to StatusWidth.
    panel->setFixedWidth(StatusWidth(panel->fontMetrics().horizontalAdvance(text)));
}

void TfmMainView::RefreshStatus() {
    // The free-memory text fills panel 0 and, after the title and version, the tray icon's hint.
    QString text = FreeMemoryText(AvailableMemory(), StatusFormatters());
    if (FTrayIcon)
        FTrayIcon->SetHint(Utf8(windowTitle() + QLatin1Char(' ') + QString::fromStdString(GetProductVersion()) +
                                QStringLiteral("\r\n") + text));
    SetPanel(0, text);
    stMainView->viewport()->update();
}

void TfmMainView::UpdateStatistics() {
    SetPanel(1, StatisticsText(ReadStatistics(), FLast, FStatSpeed, StatusFormatters()));
}

void TfmMainView::tmMainTimer() {
    // Ticks count even while the window is hidden. Free memory refreshes on a 60th tick only if
    // the window is visible then; otherwise it waits for the next multiple of 60.
    ++FTicks;
    if (!isVisible()) return;
    stMainView->viewport()->update();
    UpdateStatistics();
    if (FTicks % 60 == 0) RefreshStatus();
}

void TfmMainView::sbMainClick() {
    // Switches panel 1 between session totals and current speed, and saves the choice at once.
    FStatSpeed = !FStatSpeed;
    UpdateStatistics();
    SaveSettings();
}

bool TfmMainView::eventFilter(QObject* watched, QEvent* event) {
    // A left-button release on the bar or on one of its label panels toggles the statistics and is
    // consumed.
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
        (watched == sbMain || (watched->parent() == sbMain && qobject_cast<QLabel*>(watched)))) {
        sbMainClick();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void TfmMainView::isSingleInstanceMessageQueued() {
    TInstanceMessage message;
    // Returns when no message is waiting.
    if (!isSingleInstance->TakeMessage(message)) return;
    if (message.Type == kRunCommandLine) {
        // A line from another start goes through the same queueing as the window's own line.
        ProcessCommandLine(message.Text);
    } else if (message.Type == kShowWindow) {
        ShowMainWindow();
    }
}

void TfmMainView::NotificationForwarder(void* self, const TVolumeNotification& notification) {
    // The notification is copied and run through the window's event loop, so the handle list is
    // only touched on the window's thread.
    auto* view = static_cast<TfmMainView*>(self);
    TVolumeNotification copy = notification;
    QMetaObject::invokeMethod(
        view, [view, copy] { view->NotificationDispatcher(copy); }, Qt::QueuedConnection);
}

void TfmMainView::NotificationDispatcher(const TVolumeNotification& notification) {
    // Only removals are recorded; WaitForVolumeRemoval looks for the handle among them.
    if (notification.Kind == vnVolumeRemoved && FRemovedHandles) FRemovedHandles->Add(notification.Handle);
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
    // The window's current options go into the record first, so fields Load does not set keep the
    // window's values.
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
    QMenu* menu = findChild<QMenu*>(QStringLiteral("mmiLanguage"));
    if (!menu) return;
    FLanguageMenu = new TLanguageMenu(menu, lang::Lang(), this);
    // Each language change retranslates the window and redoes the status line. The change is saved
    // only when store is true and the settings were read, so a failed load is not overwritten.
    connect(FLanguageMenu, &TLanguageMenu::LanguageChanged, this, [this](bool store) {
        TranslateComponentTree();
        RefreshStatus();
        if (store && FSettings->Loaded()) SaveSettings();
    });
    FLanguageMenu->Build();
}

bool TfmMainView::InitializeVolumeLibrary() { return ::InitializeVolumeLibrary({&NotificationForwarder, this}); }

void TfmMainView::StartSingleInstance() {
    // The server id is derived from the user's name, so one user's later starts reach that user's
    // window.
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
    // written by any user of the machine. The window keeps it, so that what it shows is what starts.
    TAutoStartingApps own;
    // If the read fails, its error is shown, nothing starts, and the kept list stays as it was.
    try {
        own.LoadFromUserSettings();
    } catch (const std::exception& error) {
        ShowRaised(error);
        return;
    }
    *FApps = own;
    // Environment variables in each entry are expanded before it starts.
    own.StartAll([](const std::string& text) { return OSUtilInstance().ExpandEnvVars(text); });
}

void TfmMainView::ProcessCommandLine(const QString& commandLine) {
    // A second start's line handed over while a wait dialog or question of this one is up would change the
    // disks under it.
    if (FLineRunning) {
        FPendingLines.push_back(commandLine);
        return;
    }
    FLineRunning = true;
    // The guard's destructor runs on both return and exception. It clears FLineRunning and queues
    // each waiting line as its own event, so the lines run one after another and never inside this
    // call.
    struct TLineDone {
        TfmMainView& View;
        ~TLineDone() {
            View.FLineRunning = false;
            for (const QString& line : std::exchange(View.FPendingLines, {}))
                QMetaObject::invokeMethod(
                    &View, [view = &View, line] { view->ProcessCommandLine(line); }, Qt::QueuedConnection);
        }
    } done{*this};
    TWindowCommandLine(WindowCommands()).ProcessCommandLine(commandLine.toStdString());
}

IWindowCommands& TfmMainView::WindowCommands() {
    // These are made on first use, which must come after FormCreate has made the volumes,
    // configuration and options they refer to.
    if (!FCommands) {
        FOperationsTarget = std::make_unique<TOperationsTarget>(*this);
        FOperations = std::make_unique<TDiskOperations>(*FOperationsTarget, *FVolumes, *FConfig, *FOptions);
        FCommands = std::make_unique<TMainWindowCommands>(*FOperations, *FVolumes, *FConfig, [this] {
            // Like CanControl, but also true during the start-up command line, before FInitialised
            // is set.
            return (FInitialised || FStartupLine) && (FElevated || FUserAccess);
        });
    }
    return *FCommands;
}

void TfmMainView::TranslateComponentTree() { ::TranslateComponentTree(this); }

void TfmMainView::AdjustLayout() {}

void TfmMainView::SaveSettings() {
    // Does nothing before FormCreate has made the settings.
    if (!FSettings) return;
    FSettings->StatSpeed = FStatSpeed;
    FSettings->ShowTrayWarning = FShowTrayWarning;
    FSettings->TempBackup = FTempBackup.toStdString();
    FSettings->ShowTempRootWarning = FShowTempRootWarning;
    FSettings->Save();
}

void TfmMainView::SaveConfig(int parts) {
    // With no configuration object or no file name, as after a missing common folder, nothing is
    // written.
    if (!FConfig || FConfigFile.isEmpty()) return;
    OptionsToConfig();
    FConfig->FileName = FConfigFile.toStdString();
    // The cause tells Save whether this write belongs to closing or to an ordinary change.
    FConfig->Save(static_cast<uint8_t>(parts), {}, FClosing ? TSaveCause::Closing : TSaveCause::Change);
}

void TfmMainView::FinalizeVolumeLibrary() { ::FinalizeVolumeLibrary(); }

int TfmMainView::MountedLogonCount() { return FVolumes ? FVolumes->MountedLogonCount() : 0; }

std::vector<uint64_t> TfmMainView::LogonHandles() {
    std::vector<uint64_t> handles;
    for (size_t i = 0; i < FVolumes->Count(); ++i) {
        const TUserVolume& disk = FVolumes->GetItem(i);
        // Logon disks mounted by another user are left out.
        if (disk.GetKind() == vkLogon && disk.Mounted && !disk.MountedByOtherUser) handles.push_back(disk.GetHandle());
    }
    return handles;
}

void TfmMainView::UnmountLogonVolumes() { FVolumes->UnmountVolumes(vgLogon); }

void TfmMainView::RunWaitDialog(const QString& text, const std::function<void()>& work) {
    // The text is set on the dialog's thread object before the work runs.
    TWaitDialog dialog([&](TWaitThread& thread) {
        thread.SetText(Utf8(text));
        work();
    });
    dialog.Execute();
}

void TfmMainView::StartSessionEndListener() {
    // The listener keeps its own share of FAlive, which outlives the window.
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
        // Checks every 50 ms; if the window goes first, the wait returns without the session-end
        // steps having run to the end.
        while (finished.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout) {
            if (!alive->load()) return;
        }
    });
}

void TfmMainView::SetBlockReason(const QString& reason) {
    // Does nothing once the listener has been reset.
    if (FSessionEnd) FSessionEnd->SetBlockReason(reason.toStdU16String());
}

void TfmMainView::ClearBlockReason() {
    if (FSessionEnd) FSessionEnd->ClearBlockReason();
}

uint64_t TfmMainView::AvailableMemory() { return GetAvailableMemory(); }

std::optional<TEngineCounters> TfmMainView::ReadStatistics() { return ReadEngineStatistics(); }

bool TfmMainView::IsElevated() { return Elevated(); }

#include "moc_MainView.cpp"
