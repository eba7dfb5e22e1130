#pragma once
// The main window of memgui and the owner of what the manager keeps while it runs: the configured disks, the
// options of ramdisk.xml, the per-user settings, the tray icon and the single-instance server. FormCreate runs
// the whole start-up in its fixed order; closing hides the window to the tray; Quit and the end of the session
// save, then unmount the "At Logon" disks, each step guarded on its own so that a failed save never keeps the
// disks mounted.
//
// The steps that other parts of the manager own (configuration file, settings, languages, TEMP checks,
// applications, the window's command line) are virtual methods of their own, so that each is wired where it
// is built and tests can record and fail any step.
//
// The window is the target of the disk operations and of the engine's events: the actions run the operations
// on the selected disks, and while an operation, its wait dialog or its force question is up the events that
// would touch the disks wait for it to end.
//
// MainView.cpp holds the form's own life: its parts, start-up, closing, the end of the session, the status
// line and the timer, a second start's messages. The commands that run a dialog are TMainViewDialogs'
// (MainViewDialogs.h); the disk list, its actions and the operations' target are in MainViewDisks.cpp, the
// program's bodies of the steps in MainViewSteps.cpp.
#include "DiskActions.h"
#include "DiskFacts.h"
#include "DiskOperations.h"
#include "DiskOperationsTarget.h"
#include "EngineEventTarget.h"
#include "EngineEvents.h"
#include "EngineStatistics.h"
#include "RemovalWait.h"
#include "VolumeHandleList.h"

#include "core/UserVolumeList.h"
#include "core/VolumeNotification.h"

#include <QMainWindow>
#include <QString>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QDialog;
class QLabel;
class QMenu;
class QStatusBar;
class QTimer;
class QToolBar;
class QTreeView;
class TConfigFile;
class TCustomTrayIcon;
class TDarkMode;
class TFontDatabaseLoad;
class IWindowCommands;
class TDiskListModel;
class TMainWindowCommands;
class TUsageGaugeDelegate;
class TLanguageMenu;
class TUserSettings;
struct TConfigOptions;
class TAutoStartingApps;
class TSessionEndListener;
class TSingleInstance;
class TModalLoopWatch;
class TMainViewDialogs;

// The parts of ramdisk.xml: 1 the window's own file (options, "At Logon" disks, applications).
inline constexpr int kConfigWindowParts = 1;

class TfmMainView : public QMainWindow, public IDiskOperationsTarget, public IEngineEventTarget {
    Q_OBJECT
public:
    explicit TfmMainView(QWidget* parent = nullptr);
    ~TfmMainView() override;

    // What start-up needs from the program: the folder of the single-instance socket, the user name of the
    // server id and the process's own command line.
    void SetRunFolder(const QString& folder) { FRunFolder = folder; }
    void SetUserName(const QString& name) { FUserName = name; }
    void SetCommandLine(const QString& line) { FCommandLine = line; }
    // The sleep of the removal waits (the real one by default).
    void SetRemovalSleep(TSleep sleep) { FRemovalSleep = std::move(sleep); }
    // What the disk list asks of the system (the machine by default; not owned, null: the machine again).
    void SetDiskFacts(IDiskFacts* facts);

    // The creation handler: the whole start-up. Raises nothing; failures are shown and leave the window
    // uninitialised.
    void FormCreate();
    // The final clean-up while the event loop still runs: settings, configuration, the unmount, the library.
    // Runs once; the final close calls it, and the program calls it when the loop ended another way.
    void FormDestroy();
    // The end of the session: saves, then unmounts the "At Logon" disks, with the block reason set meanwhile.
    void SessionEnding();

    void ShowMainWindow();
    // The Quit action: asks when "At Logon" disks are mounted, then Quit.
    void acExitExecute();
    void Quit();
    bool CanControl() const override;
    // Unmounts the "At Logon" disks once per process and waits for each one's removal.
    void DismountOnClosure();
    // Waits for the handle's removal event; false on a time-out.
    bool WaitForVolumeRemoval(uint64_t handle) override;
    void ApplicationException(const std::exception& error);

    // Status line and timer.
    void RefreshStatus() override;
    void UpdateStatistics();
    void tmMainTimer();
    void sbMainClick();
    static int StatusWidth(int textWidth);

    // The single-instance server's event: takes the queued messages in order and acts on each, but only
    // while the window is free: during start-up, the window's actions and work, a command line and any modal
    // dialog or box they stay queued, and they run once that has ended.
    void isSingleInstanceMessageQueued();

    // The engine's notifications: from the library's thread to the main thread.
    static void NotificationForwarder(void* self, const TVolumeNotification& notification);
    void NotificationDispatcher(const TVolumeNotification& notification);

    // The disk list and its actions.
    // The window's state as the actions' rules see it, and every action's enabled state from it (not while
    // the actions are suspended).
    TDiskListState ActionState() const;
    void UpdateActions();
    // The selected disks, in list order.
    std::vector<TUserVolume*> SelectedVolumes() const;
    // What an action of the table does in the window.
    void ExecuteAction(TDiskActionId id);
    // Runs work on disks as the window's work: the engine's ejects and letter changes (and the saves of the
    // disk, `handle`, or of any disk when it is 0) wait until it has ended.
    void RunWork(uint64_t handle, const std::function<void()>& work);
    // The disk operations on the selection or the disk at an index of the list, as the window's work.
    void RunDiskOperation(TDiskActionId id, const std::vector<TUserVolume*>& disks);
    // Export Disks, Import Disks.
    void ExportDisks();
    void ImportDisks();

    // State, for the program and tests.
    bool Initialised() const { return FInitialised; }
    bool Closing() const { return FClosing; }
    bool ClosureDone() const { return FClosureDone; }
    bool FormDestroyed() const { return FDestroyed; }
    bool ShowTrayIcon() const { return FShowTrayIcon; }
    bool StatSpeed() const { return FStatSpeed; }
    uint32_t Ticks() const { return FTicks; }
    const QString& ConfigFile() const { return FConfigFile; }
    TUserVolumeList& Volumes() override { return *FVolumes; }
    TVolumeHandleList& RemovedHandles() { return *FRemovedHandles; }
    TCustomTrayIcon* TrayIcon() const { return FTrayIcon.get(); }
    TSingleInstance* SingleInstance() const { return isSingleInstance; }
    TDiskActions& Actions() const { return *alMain; }
    QLabel* StatusPanel(int index) const;
    // The disk tree's rows (one per disk).
    TDiskListModel* DiskModel() const { return FDiskModel; }
    QTreeView* DiskView() const { return stMainView; }
    QMenu* TrayMenu() const { return pmTray; }
    QMenu* TrayDisksMenu() const { return FTrayDisks; }
    QMenu* TreeMenu() const { return pmView; }
    // Made by the creation handler (null before it).
    TDiskOperations* DiskOperations() const { return FOperations.get(); }
    TConfigFile* Config() const { return FConfig.get(); }
    TEngineEvents* EngineEvents() const { return FEvents.get(); }
    TAutoStartingApps* Apps() const { return FApps.get(); }

    // The targets' parts.
    bool AllowEject() const override { return FAllowEject; }
    void RefreshDiskList() override;
    void RefreshList() override { RefreshDiskList(); }
    TDateTime Now() override;
    bool DismountWithRetry(TDismountable& disk) override;
    void RefreshUnmountImageDialog() override;
    std::optional<uint64_t> RunningWork() const override;
    bool ExecuteAddDiskDialog(TfmAddDisk& dialog) override;
    std::optional<TMountImageChoice> ExecuteMountImageDialog() override;
    std::optional<std::string> PromptImageFileToSave(const QString& filter, const QString& defaultExtension) override;
    QWidget* DialogOwner() override { return this; }
    void PrepareRemovalWait(uint64_t handle) override;
    void Sleep(unsigned milliseconds) override;
    void SuspendActions(bool suspended) override;

signals:
    // The window closed for good: the program's event loop ends.
    void FinallyClosed();

protected:
    // Steps of start-up and closure that the window calls in its order. The bodies here are the program's.
    virtual bool IsDarkTheme();
    // The dark theme of the window's forms: it follows the user's value at every showing of a form, also when
    // the program started light.
    virtual std::unique_ptr<TDarkMode> NewDarkMode();
    virtual void ApplyDarkMode();
    virtual std::unique_ptr<TCustomTrayIcon> NewTrayIcon();
    virtual QString CommonAppFolder();
    virtual void LoadConfig(int parts);
    virtual void LoadSettings();
    virtual void BuildLanguageMenu();
    virtual bool InitializeVolumeLibrary();
    virtual void StartSingleInstance();
    virtual void MountLogonVolumes();
    virtual void LoadBootVolumes();
    virtual void CheckTempVariables();
    virtual void StartApplications();
    // Runs the commands of a line: the process's own at the end of start-up, or one a second start handed
    // over. A line that comes while another runs waits for it and then runs from the event loop.
    virtual void ProcessCommandLine(const QString& commandLine);
    // What the command line's commands act on: the window's disks through its disk operations.
    virtual IWindowCommands& WindowCommands();
    virtual void TranslateComponentTree();
    virtual void AdjustLayout();
    virtual void SaveSettings();
    void SaveConfig(uint8_t parts) override;
    virtual void FinalizeVolumeLibrary();
    virtual int MountedLogonCount();
    // The engine handles of the mounted "At Logon" disks of this user, in list order.
    virtual std::vector<uint64_t> LogonHandles();
    virtual void UnmountLogonVolumes();
    // Runs the work under a wait dialog showing the text, on a worker thread; the worker's exception comes
    // back here.
    void RunWaitDialog(const QString& text, const std::function<void()>& work) override;
    // Runs one of the window's own dialogs modally; true on OK.
    virtual bool ExecuteDialog(QDialog& dialog);
    // The TEMP guard before a disk is unmounted.
    void CheckTempNotOnDisk(const TUserVolume& disk) override;
    // Starts hearing of the session's end: SessionEnding then runs on this thread, and the notice is answered
    // once it has returned.
    virtual void StartSessionEndListener();
    virtual void SetBlockReason(const QString& reason);
    virtual void ClearBlockReason();
    virtual uint64_t AvailableMemory();
    virtual std::optional<TEngineCounters> ReadStatistics();
    virtual bool IsElevated();

    // Form events.
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void FormShow();

    // Settings the window keeps (read and written by the settings and the configuration file).
    bool FShowTrayIcon = false;
    bool FAllowEject = false;
    bool FUserAccess = false;
    bool FLocalLinks = false;
    bool FStatSpeed = false;
    bool FShowTrayWarning = false;
    bool FShowTempRootWarning = false;
    QString FTempBackup;

private:
    friend class TMainViewDialogs;

    void BuildComponents();
    void OptionsFromConfig();
    void OptionsToConfig();
    void BuildMenus();
    // The tray menu's popup handler: the disks' submenu rebuilt, the actions brought up to date.
    void pmTrayPopup();
    void WorkBegins(uint64_t handle);
    void WorkEnds();
    // A second start's messages wait while the window is busy (isSingleInstanceMessageQueued); once it may
    // be free, they are looked at again from the event loop.
    bool ForwardedMustWait();
    void ForwardedMayRun();
    void RunStartupSteps();
    // The end of the window: the server refuses what comes from now on, and what it accepted runs.
    void RunAcceptedMessages();
    void SetPanel(int index, const QString& text);
    void DismountStep(const char* failureText, const char* separator);
    // Runs one step of closure; what it raises is shown and the next step runs.
    void Guarded(const std::function<void()>& step);
    int Scaled(int designPixels) const;

    // Components, named as the form keeps them.
    std::vector<QIcon> ilImages;
    TSingleInstance* isSingleInstance = nullptr;
    QTreeView* stMainView = nullptr;
    TDiskListModel* FDiskModel = nullptr;
    TUsageGaugeDelegate* FGauge = nullptr;
    QToolBar* tbMain = nullptr;
    TDiskActions* alMain = nullptr;
    QStatusBar* sbMain = nullptr;
    QLabel* FPanels[3] = {};
    QMenu* pmTray = nullptr;
    QMenu* pmView = nullptr;
    QMenu* FTrayDisks = nullptr;
    QMenu* mmiLanguage = nullptr;
    QTimer* tmMain = nullptr;

    std::unique_ptr<TCustomTrayIcon> FTrayIcon;
    std::unique_ptr<TSessionEndListener> FSessionEnd;
    // Cleared when the window goes: a session-end notice then stops waiting for it.
    std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
    bool FClosureDone = false;
    uint32_t FTicks = 0;
    QString FConfigFile;
    bool FClosing = false;
    bool FInitialised = false;
    bool FDestroyed = false;
    bool FElevated = false;
    std::unique_ptr<TUserVolumeList> FVolumes;
    TEngineCounters FLast;
    std::unique_ptr<TVolumeHandleList> FRemovedHandles;
    std::unique_ptr<TDiskOperations> FOperations;
    std::unique_ptr<TEngineEvents> FEvents;
    // The machine's disk facts, and the ones in use.
    TMachineDiskFacts FMachineFacts;
    std::unique_ptr<IDiskFacts> FFacts;
    // The work on disks that is up now: how deep it nests and the one disk it is on (0: several or none).
    int FWorkDepth = 0;
    uint64_t FWorkHandle = 0;
    bool FActionsSuspended = false;
    // The commands that run a dialog, over this window.
    std::unique_ptr<TMainViewDialogs> FDialogs;
    // The system's fonts read while the window is built.
    std::unique_ptr<TFontDatabaseLoad> FFontLoad;

    // The command line's commands over the window's disk operations, made at the first line.
    std::unique_ptr<TMainWindowCommands> FCommands;
    // Start-up runs its own line: the window counts as initialised for it.
    bool FStartupLine = false;
    bool FLineRunning = false;
    std::vector<QString> FPendingLines;
    // What holds a second start's messages besides the work above: start-up, an action of the window, a
    // message being acted on, a modal loop.
    bool FStarting = false;
    int FActionDepth = 0;
    bool FActingOnMessage = false;
    TModalLoopWatch* FModalWatch = nullptr;

    // The options, disks and applications of ramdisk.xml with their file, the user's settings, the language
    // menu and the dark theme.
    std::unique_ptr<TConfigOptions> FOptions;
    std::unique_ptr<TAutoStartingApps> FApps;
    // The applications of ramdisk.xml's shared list as the file holds them: every save writes them back
    // unchanged, whatever this user's own list (FApps) is.
    std::unique_ptr<TAutoStartingApps> FFileApps;
    std::unique_ptr<TConfigFile> FConfig;
    std::unique_ptr<TUserSettings> FSettings;
    TLanguageMenu* FLanguageMenu = nullptr;
    std::unique_ptr<TDarkMode> FDarkMode;

    QString FRunFolder;
    QString FUserName;
    QString FCommandLine;
    TSleep FRemovalSleep = RealSleep();
};
