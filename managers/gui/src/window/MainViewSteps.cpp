// The program's bodies of the main window's steps (tests replace them): the theme, the folders, ramdisk.xml and
// the user's settings, the language menu, the engine's library, the single-instance server, the "At Logon" and
// "At Startup" disks, the TEMP checks, the applications, the translation and layout of the form, the wait
// dialog, the session's end and what the status line reads of the machine.
#include "MainView.h"

#include "AutoStartingApps.h"
#include "ConfigFile.h"
#include "DarkMode.h"
#include "DiskListModel.h"
#include "DiskMenus.h"
#include "FormTranslation.h"
#include "LanguageMenu.h"
#include "SessionEndListener.h"
#include "SingleInstance.h"
#include "StartFlags.h"
#include "TempFolderGuard.h"
#include "TrayIcon.h"
#include "UserEnvironment.h"
#include "UserSettings.h"
#include "WaitDialog.h"
#include "WindowsVersion.h"

#include "core/OSUtil.h"
#include "core/VolumeError.h"

#include <QMenuBar>
#include <QScreen>
#include <QTreeView>

#include <algorithm>
#include <chrono>
#include <future>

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
    // Until the user's own list is read, the window shows the file's.
    if (parts & cpOptions) *FApps = *FFileApps;
}

void TfmMainView::LoadSettings() {
    FSettings->Load();
    FStatSpeed = FSettings->StatSpeed;
    FShowTrayWarning = FSettings->ShowTrayWarning;
    FTempBackup = QString::fromStdString(FSettings->TempBackup);
    FShowTempRootWarning = FSettings->ShowTempRootWarning;
}

void TfmMainView::BuildLanguageMenu() {
    if (!mmiLanguage) return;
    FLanguageMenu = new TLanguageMenu(mmiLanguage, lang::Lang(), this);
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

void TfmMainView::MountLogonVolumes() {
    // The list's walk, with the disk that fails named by its letter and image: the reason alone does not
    // tell the user which entry to mend. As in the list's own walk, the first failure ends it.
    for (size_t i = 0; i < FVolumes->Count(); ++i) {
        TUserVolume& disk = FVolumes->GetItem(i);
        if (disk.GetKind() != vkLogon) continue;
        disk.Refresh();
        if (!disk.AutoMount || disk.MountedByOtherUser) continue;
        try {
            disk.Mount();
        } catch (const std::exception& error) {
            std::string name = disk.GetLetterString() + ":";
            if (!disk.ImageFile.empty()) name += " (" + disk.ImageFile + ")";
            throw EVolumeError::CreateFmt(name + "\r\n" + error.what());
        }
    }
}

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
        ApplicationException(error);
        return;
    }
    FApps->StartAll([](const std::string& text) { return OSUtilInstance().ExpandEnvVars(text); });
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
    // and on its screen; then every column at least as wide as its header text wants, and as its rows' texts
    // want where the list has room.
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
    WidenColumnsToContents(stMainView);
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
        thread.SetText(text.toStdString());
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
