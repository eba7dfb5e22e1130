#pragma once
// Recording stand-ins for the main window's tests: a window whose every start-up and closure step writes its
// name to a log and fails on request, a tray icon without a shell, and a prompt that records and answers
// from a script. The window runs on a thread of a machine user's process (the texts are translated in his
// language).
#include "DarkMode.h"
#include "MainView.h"
#include "Prompt.h"
#include "TrayIcon.h"

#include "SilentAbort.h"
#include "core/VolumeError.h"

#include <sim/Machine.h>
#include <sim/User.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace guitest {

class TRecordingPrompt final : public IPrompt {
public:
    TPromptResult Show(const TPromptRequest& request) override {
        if (OnShow) OnShow();
        Shown.push_back(request);
        if (Answers.empty()) return {};
        TPromptResult answer = Answers.front();
        Answers.pop_front();
        return answer;
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const auto& request : Shown) texts.push_back(request.Text);
        return texts;
    }
    std::deque<TPromptResult> Answers;
    std::vector<TPromptRequest> Shown;
    // Called as each box comes up, before it is recorded.
    std::function<void()> OnShow;
};

class TFakeTrayIcon final : public TCustomTrayIcon {
public:
    ~TFakeTrayIcon() override { Release(); }
    int Added = 0;
    int Deleted = 0;

protected:
    void ShellAdd() override { ++Added; }
    void ShellModify() override {}
    void ShellDelete() override { ++Deleted; }
};

// How a failing step fails.
enum class TFailure { Raise, SilentAbort, VolumeError, ReturnFalse };

class TRecordingMainView : public TfmMainView {
public:
    std::vector<std::string> Log;
    std::map<std::string, TFailure> Failing;
    bool Elevated = false;
    bool UserAccess = true;
    bool TrayWarning = true;
    int LogonDisks = 0;
    // Handles of the mounted "At Logon" disks; the unmount reports each as removed unless listed in Lost:
    // through the library's event thread and the main thread's events, or, with ReportDirectly, straight
    // into the list (for waits whose sleep the test drives without letting the main thread run).
    std::vector<uint64_t> Handles;
    std::set<uint64_t> Lost;
    bool ReportDirectly = false;
    std::optional<TEngineCounters> Counters;
    uint64_t FreeMemory = 3ull << 30;
    // The theme value the window's dark mode follows; without it the window has none.
    std::function<bool()> DarkValue;

    void SetLocalUserAccess(bool value) { FUserAccess = value; }

protected:
    void Step(const std::string& name) {
        Log.push_back(name);
        auto failing = Failing.find(name);
        if (failing == Failing.end()) return;
        switch (failing->second) {
        case TFailure::Raise: throw std::runtime_error(name + " failed");
        case TFailure::SilentAbort: throw ESilentAbort(name);
        case TFailure::VolumeError: throw EVolumeError::CreateFmt(name + " failed");
        case TFailure::ReturnFalse: break;
        }
    }
    bool Succeeds(const std::string& name) {
        Step(name);
        auto failing = Failing.find(name);
        return failing == Failing.end() || failing->second != TFailure::ReturnFalse;
    }

    bool IsDarkTheme() override { return Succeeds("IsDarkTheme") && false; }
    std::unique_ptr<TDarkMode> NewDarkMode() override {
        return DarkValue ? std::make_unique<TDarkMode>(DarkValue, TWindowsVersion{10, 0, 19045}) : nullptr;
    }
    void ApplyDarkMode() override { Step("ApplyDarkMode"); }
    std::unique_ptr<TCustomTrayIcon> NewTrayIcon() override {
        Step("NewTrayIcon");
        return std::make_unique<TFakeTrayIcon>();
    }
    QString CommonAppFolder() override {
        Step("CommonAppFolder");
        return QStringLiteral("C:\\ProgramData\\Quillbarrow\\RAM Disk");
    }
    void LoadConfig(int parts) override {
        Step("LoadConfig " + std::to_string(parts));
        FUserAccess = UserAccess;
    }
    void LoadSettings() override {
        Step("LoadSettings");
        FShowTrayWarning = TrayWarning;
    }
    void BuildLanguageMenu() override { Step("BuildLanguageMenu"); }
    bool InitializeVolumeLibrary() override { return Succeeds("InitializeVolumeLibrary"); }
    void StartSingleInstance() override { Step("StartSingleInstance"); }
    void MountLogonVolumes() override { Step("MountLogonVolumes"); }
    void LoadBootVolumes() override { Step("LoadBootVolumes"); }
    void CheckTempVariables() override { Step("CheckTempVariables"); }
    void StartApplications() override { Step("StartApplications"); }
    void ProcessCommandLine(const QString& line) override { Step("ProcessCommandLine " + line.toStdString()); }
    void TranslateComponentTree() override { Step("TranslateComponentTree"); }
    void AdjustLayout() override {
        Step("AdjustLayout");
        TfmMainView::AdjustLayout();
    }
    void SaveSettings() override { Step("SaveSettings"); }
    void SaveConfig(uint8_t parts) override { Step("SaveConfig " + std::to_string(parts)); }
    void FinalizeVolumeLibrary() override { Step("FinalizeVolumeLibrary"); }
    int MountedLogonCount() override { return LogonDisks; }
    std::vector<uint64_t> LogonHandles() override { return Handles; }
    void UnmountLogonVolumes() override {
        Step("UnmountLogonVolumes");
        // The engine's removal events, as the library's thread hands them over.
        for (uint64_t handle : Handles) {
            if (Lost.count(handle)) continue;
            if (ReportDirectly) {
                RemovedHandles().Add(handle);
            } else {
                NotificationForwarder(this, {vnVolumeRemoved, handle});
            }
        }
    }
    // The work runs on a worker while this thread goes on with its events, as under the wait dialog.
    void RunWaitDialog(const QString& text, const std::function<void()>& work) override;
    void StartSessionEndListener() override {}
    void SetBlockReason(const QString& reason) override { Step("SetBlockReason " + reason.toStdString()); }
    void ClearBlockReason() override { Step("ClearBlockReason"); }
    uint64_t AvailableMemory() override {
        Log.push_back("AvailableMemory");
        return FreeMemory;
    }
    std::optional<TEngineCounters> ReadStatistics() override {
        Log.push_back("ReadStatistics");
        return Counters;
    }
    bool IsElevated() override {
        Log.push_back("IsElevated");
        return Elevated;
    }
};

// The machine whose user runs the window's thread.
class MainViewTest : public ::testing::Test {
protected:
    MainViewTest();
    ~MainViewTest() override;

    // Only the named steps of the log, in their order.
    static std::vector<std::string> Steps(const std::vector<std::string>& log);

    sim::Machine Machine;
    sim::UserProcess Process;
    std::unique_ptr<sim::HostedUserThread> Thread;
    TRecordingPrompt Prompt;
    std::unique_ptr<TScopedPrompt> Prompts;
};

} // namespace guitest
