#pragma once
// The image dialogs' tests' shared pieces: the recording prompts and the fixture over a running machine.
#include "VolkitTestSupport.h"

#include "CommonTree.h"
#include "CreateImageDialog.h"
#include "DarkShot.h"
#include "FileNameEdit.h"
#include "FilePrompt.h"
#include "LanguageShots.h"
#include "ModalCtrl.h"
#include "MountImageDialog.h"
#include "Prompt.h"
#include "ScreenshotCompare.h"
#include "UnmountImageDialog.h"
#include "WaitDialog.h"

#include <core/OSUtil.h>
#include <core/Text.h>
#include <core/VirtualVolume.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <thread>

namespace imagedialogs_test {

// Records the boxes shown and answers from the script (OK once it is used up).
class TRecordingPrompt final : public IPrompt {
public:
    TPromptResult Show(const TPromptRequest& request) override {
        std::lock_guard lock(FLock);
        FShown.push_back(request);
        if (Answers.empty()) return {};
        const TPromptAnswer answer = Answers.front();
        Answers.pop_front();
        return {answer, false};
    }
    std::vector<TPromptRequest> Shown() {
        std::lock_guard lock(FLock);
        return FShown;
    }
    size_t Count() {
        std::lock_guard lock(FLock);
        return FShown.size();
    }
    std::deque<TPromptAnswer> Answers;

private:
    std::mutex FLock;
    std::vector<TPromptRequest> FShown;
};

// Answers file prompts from the script (Cancel once it is used up) and records what was asked.
class TScriptedFilePrompt final : public IFilePrompt {
public:
    std::optional<std::string> Ask(const TFilePromptRequest& request) override {
        Asked.push_back(request);
        if (Answers.empty()) return std::nullopt;
        std::optional<std::string> answer = Answers.front();
        Answers.pop_front();
        return answer;
    }
    std::deque<std::string> Answers;
    std::vector<TFilePromptRequest> Asked;
};

inline const std::string kImages = "C:\\Users\\alice\\images\\";

inline std::string ReadAll(const fs::path& path, size_t limit = SIZE_MAX) {
    std::ifstream in(path, std::ios::binary);
    std::string text(std::min<size_t>(limit, fs::file_size(path)), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

// Runs `step` once the next modal dialog is up (the dialog runs its own loop meanwhile).
template <class Dialog>
inline void WhenShown(const std::function<void(Dialog&)>& step) {
    QTimer::singleShot(0, [step] {
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr) << "the dialog is not up";
        step(*dialog);
    });
}

class ImageDialogs : public VolkitTest {
protected:
    void SetUp() override {
        VolkitTest::SetUp();
        // The window's thread is one of alice's program, as memgui's main thread is in the machine.
        FProcess = std::make_unique<sim::UserProcess>("memgui.exe", kAlice);
        FThread = std::make_unique<sim::HostedUserThread>(*FProcess, [](const sim::UserApc&) {});
        ASSERT_EQ(VolkitInitialize([](uint64_t, uint32_t) {}), 1);
        FPreviousScope = TfmCreateImage::SetWorkerScope([this](const std::function<void()>& body) {
            sim::HostedUserThread worker(*FProcess, [](const sim::UserApc&) {});
            body();
        });
        // Time of the wait dialog moves on by a second at every look, and its sleeps return at once.
        auto ticks = std::make_shared<std::atomic<int64_t>>(0);
        FPreviousClock = TWaitDialog::SetDefaultClock(
            {[ticks] { return std::chrono::steady_clock::time_point(std::chrono::seconds(++*ticks)); },
             [](std::chrono::milliseconds) {}});
    }
    void TearDown() override {
        sim::SetManualClock(false);
        // Alice's volumes go by her own hand: the images a test left mounted are hers.
        TOpenVolumeList left(ovfAll);
        for (size_t i = 0; i < left.Count(); i++) VolkitUnmount(left.GetItem(i).GetHandle(), 1);
        Settle();
        TWaitDialog::SetDefaultClock(FPreviousClock);
        TfmCreateImage::SetWorkerScope(FPreviousScope);
        VolkitInitialize(nullptr);
        FThread.reset();
        FProcess.reset();
        VolkitTest::TearDown();
    }

    // Runs the create dialog: `fill` sets its fields, then OK is clicked (and clicked again after each box the
    // check showed, until the dialog closes or `okClicks` ran out; then Cancel).
    bool CreateImage(const std::function<void(TfmCreateImage&)>& fill, std::string& fileName, int okClicks = 1) {
        WhenShown<TfmCreateImage>([fill, okClicks](TfmCreateImage& dialog) {
            fill(dialog);
            for (int click = 0; click < okClicks && dialog.isVisible(); click++) dialog.fmModalButtons->btOk->click();
            if (dialog.isVisible()) dialog.fmModalButtons->btCancel->click();
        });
        return TfmCreateImage::Execute(nullptr, fileName);
    }

    static void SetName(TFileNameEdit& edit, const std::string& name) {
        edit.Edit->setText(QString::fromStdString(name));
    }

    // Mounts the image on the letter through the volume model, as the main window does with the mount
    // dialog's answers.
    static void MountImage(const std::string& image, char letter) {
        TDiskVolume volume;
        volume.ImageFile = image;
        volume.Letter = letter;
        volume.Removable = true;
        volume.Mount();
    }

    // OK of the unmount dialog while the machine's clock moves on (the engine retries a refused lock on it,
    // until the question is asked); the number of boxes shown meanwhile.
    size_t ClickOkWithTheClockMoving(TfmUnmountImage& dialog) {
        const size_t before = Prompts.Count();
        std::atomic<bool> done = false;
        std::thread clock([&] {
            while (!done) {
                sim::AdvanceClockMs(500);
                std::this_thread::yield();
            }
        });
        dialog.setResult(QDialog::Rejected);
        dialog.fmModalButtons->btOk->click();
        done = true;
        clock.join();
        return Prompts.Shown().size() - before;
    }

    static size_t ImageVolumeCount() { return TOpenVolumeList(ovfImageVolumes).Count(); }
    // An unmounted volume leaves the library's list once its removal event has reached the library's own
    // thread: waited for, with the machine's housekeeping moved on meanwhile.
    static size_t ImageVolumesAfterRemoval() {
        for (int pass = 0; pass < 1000 && ImageVolumeCount() != 0; pass++) {
            Settle();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ImageVolumeCount();
    }

    TRecordingPrompt Prompts;
    TScopedPrompt PromptScope{Prompts};
    TScriptedFilePrompt Files;
    TScopedFilePrompt FileScope{Files};

private:
    std::unique_ptr<sim::UserProcess> FProcess;
    std::unique_ptr<sim::HostedUserThread> FThread;
    TfmCreateImage::TWorkerScope FPreviousScope;
    TWaitClock FPreviousClock;
};

} // namespace imagedialogs_test
