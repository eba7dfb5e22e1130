// The image dialogs against a running machine (the bus stand-in and the engine): the checks of each dialog
// as tables with scripted prompts, and an image created, replaced only when the user agrees, mounted, listed
// and unmounted, forced when it is in use.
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

namespace {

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

const std::string kImages = "C:\\Users\\alice\\images\\";

std::string ReadAll(const fs::path& path, size_t limit = SIZE_MAX) {
    std::ifstream in(path, std::ios::binary);
    std::string text(std::min<size_t>(limit, fs::file_size(path)), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

// Runs `step` once the next modal dialog is up (the dialog runs its own loop meanwhile).
template <class Dialog>
void WhenShown(const std::function<void(Dialog&)>& step) {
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

TEST_F(ImageDialogs, CreateDialogJudgesTheNameAndShowsTheDrivesFreeSpace) {
    struct Case {
        const char* Name;
        bool OkEnabled;
        const char* SpaceText; // nullptr: hidden
    };
    const Case cases[] = {
        {"C:\\x.img", true, "Free Space on C:\\ 5 GB"},
        {"c:/x.img", true, "Free Space on C:\\ 5 GB"},
        {"\\\\srv\\share\\x.img", true, "Free Space on \\\\SRV\\SHARE\\ 1 GB"},
        {"//srv/share/x.img", true, "Free Space on \\\\SRV\\SHARE\\ 1 GB"},
        {"D:\\x.img", true, nullptr}, // the space of D: cannot be read
        {"x.img", false, nullptr},
        {"C:x.img", false, nullptr},
        {"\\x.img", false, nullptr},
        {"", false, nullptr},
    };
    TfmCreateImage dialog(nullptr);
    std::vector<std::string> asked;
    dialog.GetDiskSpace = [&](const std::string& root, int64_t& freeBytes) {
        asked.push_back(root);
        if (root == "C:\\")
            freeBytes = 5 * 1073741824LL + 1073741823LL; // just under 6 GB: shown as 5
        else if (root == "\\\\SRV\\SHARE\\")
            freeBytes = 1073741824LL;
        else
            return false;
        return true;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SetName(*dialog.feFileName, "placeholder");
        asked.clear();
        SetName(*dialog.feFileName, c.Name);
        EXPECT_EQ(dialog.fmModalButtons->btOk->isEnabled(), c.OkEnabled);
        EXPECT_EQ(dialog.lbSize->isVisibleTo(&dialog), c.SpaceText != nullptr);
        if (c.SpaceText) {
            EXPECT_EQ(dialog.lbSize->text().toStdString(), c.SpaceText);
        }
        if (!c.OkEnabled) {
            EXPECT_TRUE(asked.empty()) << "a relative name asks for no space";
        }
    }
}

TEST_F(ImageDialogs, CreateDialogStartsAsVolumeExfatAndHandsOverCleanedSettings) {
    TfmCreateImage dialog(nullptr);
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Create Image");
    EXPECT_EQ(dialog.cmbImageType->currentText().toStdString(), "Volume");
    EXPECT_EQ(dialog.cmbFileSystem->currentText().toStdString(), "exFAT");
    EXPECT_EQ(dialog.seSize->value(), 100);
    EXPECT_EQ(dialog.seSize->minimum(), 100);
    EXPECT_EQ(dialog.seSize->maximum(), 1000000000);
    EXPECT_EQ(dialog.seSize->singleStep(), 100);
    EXPECT_FALSE(dialog.fmModalButtons->btOk->isEnabled());
    EXPECT_TRUE(dialog.lbSize->font().bold());
    EXPECT_EQ(dialog.feFileName->DefaultSuffix, "img");
    EXPECT_EQ(dialog.feFileName->Filter, "Quillbarrow Volume Image (*.img)");

    struct Case {
        int FileSystem;
        const char* Label;
        int ImageType;
        int SizeMB;
        bool LabelEnabled;
        const char* SentLabel;
    };
    const std::string ntfs40(40, 'N');
    const Case cases[] = {
        {fsRAW, "ignored", 0, 100, false, ""},
        {fsFAT, "a:b", 1, 2047, true, "a_b"},
        {fsFAT32, "twelve chars", 0, 32767, true, "twelve char"},
        {fsNTFS, ntfs40.c_str(), 1, 1000000000, true, "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"},
        {fsExFAT, "", 0, 300, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.FileSystem);
        dialog.cmbFileSystem->setCurrentIndex(c.FileSystem);
        dialog.leLabel->setText(QString::fromUtf8(c.Label));
        dialog.cmbImageType->setCurrentIndex(c.ImageType);
        dialog.seSize->setValue(c.SizeMB);
        SetName(*dialog.feFileName, kImages + "settings.img");
        EXPECT_EQ(dialog.leLabel->isEnabled(), c.LabelEnabled);
        const TImageCreator creator = dialog.Creator();
        EXPECT_EQ(creator.FileName, kImages + "settings.img");
        EXPECT_EQ(creator.FileSystem, static_cast<uint32_t>(c.FileSystem));
        EXPECT_EQ(creator.VolumeLabel, c.SentLabel);
        EXPECT_EQ(creator.HardDiskImage, c.ImageType == 1);
        EXPECT_EQ(creator.Size, int64_t{c.SizeMB} * 1048576);
        EXPECT_FALSE(creator.Overwrite) << "nothing to replace was confirmed";
    }
}

// A size the field cannot hold is refused with the field's limits rather than taken as its last good value,
// and nothing is created from it.
TEST_F(ImageDialogs, CreateDialogRefusesSizesOutsideTheField) {
    for (const char* typed : {"50", "1000000001", "99999999999999999999", "-100", "", "abc"}) {
        SCOPED_TRACE(typed);
        Prompts.Answers.clear();
        const size_t before = Prompts.Count();
        std::string created = "stale";
        EXPECT_FALSE(CreateImage(
            [typed](TfmCreateImage& dialog) {
                SetName(*dialog.feFileName, kImages + "typed.img");
                dialog.seSize->findChild<QLineEdit*>()->setText(QString::fromUtf8(typed));
            },
            created));
        EXPECT_EQ(created, "");
        const std::vector<TPromptRequest> shown = Prompts.Shown();
        ASSERT_EQ(shown.size(), before + 1);
        EXPECT_EQ(shown.back().Icon, TPromptIcon::Error);
        EXPECT_EQ(shown.back().Text, "RAM disk size must be between 100 and 1000000000 MB");
        EXPECT_FALSE(fs::exists(HostImage("typed.img")));
    }
}

TEST_F(ImageDialogs, MountDialogOffersFreeLettersAndWantsAnExistingFile) {
    std::ofstream(HostImage("there.img"), std::ios::binary) << std::string(4096, 'x');
    TfmMountImage dialog(nullptr);
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Mount Image");
    EXPECT_FALSE(dialog.fmModalButtons->btOk->isEnabled());
    EXPECT_FALSE(dialog.cbDiskEmulation->isChecked());
    EXPECT_EQ(dialog.cmbDriveLetter->maxVisibleItems(), 20);
    const std::set<char> free = GetFreeDriveLetters();
    ASSERT_FALSE(free.empty());
    ASSERT_EQ(dialog.cmbDriveLetter->count(), static_cast<int>(free.size()));
    int item = 0;
    for (char letter : free)
        EXPECT_EQ(dialog.cmbDriveLetter->itemText(item++).toStdString(), std::string(1, letter) + ":");
    EXPECT_EQ(dialog.GetDriveLetter(), *free.begin());
    EXPECT_EQ(free.count('C'), 0u) << "the system drive is taken";

    struct Case {
        std::string Name;
        bool OkEnabled;
        bool Accepted;
    };
    const Case cases[] = {
        {"there.img", false, false},
        {"C:there.img", false, false},
        {kImages + "missing.img", true, false},
        {"C:\\Users\\alice\\images", true, false}, // a folder
        {"Q:\\there.img", true, false},            // no such drive
        {kImages + "there.img", true, true},
        {"c:/Users/alice/images/there.img", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SetName(*dialog.feFileName, c.Name);
        EXPECT_EQ(dialog.fmModalButtons->btOk->isEnabled(), c.OkEnabled);
        if (!c.OkEnabled) continue;
        dialog.setResult(QDialog::Rejected);
        const size_t before = Prompts.Count();
        dialog.fmModalButtons->btOk->click();
        EXPECT_EQ(dialog.result(), c.Accepted ? QDialog::Accepted : QDialog::Rejected);
        const std::vector<TPromptRequest> shown = Prompts.Shown();
        ASSERT_EQ(shown.size(), before + (c.Accepted ? 0 : 1));
        if (!c.Accepted) {
            EXPECT_EQ(shown.back().Text, "Specified image file does not exist");
        }
        if (c.Accepted) {
            EXPECT_EQ(dialog.GetImageFile(), c.Name);
        }
    }
    dialog.cbDiskEmulation->setChecked(true);
    EXPECT_TRUE(dialog.GetHardDiskEmulation());

    // The browse button asks for an existing ".img" and takes the answer.
    Files.Answers = {kImages + "there.img"};
    SetName(*dialog.feFileName, "");
    dialog.feFileName->Button->click();
    ASSERT_EQ(Files.Asked.size(), 1u);
    EXPECT_EQ(Files.Asked[0].Kind, TFilePromptKind::Open);
    EXPECT_EQ(Files.Asked[0].DefaultSuffix, "img");
    EXPECT_EQ(dialog.GetImageFile(), kImages + "there.img");
    EXPECT_TRUE(dialog.fmModalButtons->btOk->isEnabled());
}

TEST_F(ImageDialogs, UnmountDialogWithoutImagesKeepsOkDisabled) {
    CreateVolume(4 * MiB); // a RAM disk is not listed
    TfmUnmountImage dialog(nullptr);
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Unmount Image");
    EXPECT_EQ(dialog.stImages->model()->rowCount(), 0);
    EXPECT_FALSE(dialog.fmModalButtons->btOk->isEnabled());
    EXPECT_EQ(dialog.stImages->model()->headerData(2, Qt::Horizontal).toString().toStdString(), "Image File");
}

// The whole way: an image created through the engine (and an existing file replaced only when the user agrees),
// mounted on the letter the mount dialog offers, listed, and unmounted.
TEST_F(ImageDialogs, AnImageIsCreatedMountedListedAndUnmounted) {
    // An existing file stays byte for byte as it was when the user refuses to replace it.
    const std::string kept = "not an image, but mine\n" + std::string(5000, '\x5A');
    std::ofstream(HostImage("kept.img"), std::ios::binary) << kept;
    Prompts.Answers = {TPromptAnswer::Cancel};
    std::string created;
    EXPECT_FALSE(
        CreateImage([](TfmCreateImage& dialog) { SetName(*dialog.feFileName, kImages + "kept.img"); }, created));
    ASSERT_EQ(Prompts.Count(), 1u);
    EXPECT_EQ(Prompts.Shown()[0].Icon, TPromptIcon::Warning);
    EXPECT_EQ(Prompts.Shown()[0].Buttons, TPromptButtons::OkCancel);
    EXPECT_EQ(Prompts.Shown()[0].Text,
              "The file C:\\Users\\alice\\images\\kept.img already exists. Do you want to replace it?");
    EXPECT_EQ(created, "");
    EXPECT_EQ(ReadAll(HostImage("kept.img")), kept);

    // Agreeing replaces it.
    Prompts.Answers = {TPromptAnswer::Ok};
    EXPECT_TRUE(
        CreateImage([](TfmCreateImage& dialog) { SetName(*dialog.feFileName, kImages + "kept.img"); }, created));
    EXPECT_EQ(fs::file_size(HostImage("kept.img")), 4096 + 100 * MiB + 4096);

    // A new file, named through the save prompt, asks nothing.
    Files.Answers = {kImages + "new.img"};
    const size_t boxes = Prompts.Count();
    ASSERT_TRUE(CreateImage(
        [](TfmCreateImage& dialog) {
            dialog.feFileName->Button->click();
            dialog.seSize->setValue(200);
            dialog.leLabel->setText("IMAGES");
        },
        created));
    EXPECT_EQ(Prompts.Count(), boxes);
    ASSERT_EQ(Files.Asked.size(), 1u);
    EXPECT_EQ(Files.Asked[0].Kind, TFilePromptKind::Save);
    EXPECT_EQ(created, kImages + "new.img");
    ASSERT_TRUE(fs::exists(HostImage("new.img")));
    // The header block, the 200 MB of the volume and the trailer block; the header names the image's size.
    EXPECT_EQ(fs::file_size(HostImage("new.img")), 4096 + 200 * MiB + 4096);
    const std::string header = ReadAll(HostImage("new.img"), 96);
    uint32_t signature = 0;
    uint64_t dataSize = 0;
    std::memcpy(&signature, header.data(), 4);
    std::memcpy(&dataSize, header.data() + 88, 8);
    EXPECT_EQ(signature, 0x1D475F3Eu);
    EXPECT_EQ(dataSize, 200 * MiB);

    // Mounted on the first letter the mount dialog offers.
    char letter = 0;
    {
        TfmMountImage dialog(nullptr);
        SetName(*dialog.feFileName, created);
        dialog.fmModalButtons->btOk->click();
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
        letter = dialog.GetDriveLetter();
        MountImage(dialog.GetImageFile(), letter);
    }
    ASSERT_EQ(ImageVolumeCount(), 1u);

    TfmUnmountImage dialog(nullptr);
    QAbstractItemModel& rows = *dialog.stImages->model();
    ASSERT_EQ(rows.rowCount(), 1);
    EXPECT_EQ(rows.index(0, 0).data().toString().toStdString(), std::string(1, letter) + ":");
    EXPECT_EQ(rows.index(0, 1).data().toString().toStdString(), "200");
    EXPECT_EQ(rows.index(0, 2).data().toString().toStdString(), created);
    EXPECT_FALSE(rows.index(0, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
    EXPECT_FALSE(dialog.fmModalButtons->btOk->isEnabled());
    dialog.stImages->setCurrentIndex(rows.index(0, 0));
    EXPECT_TRUE(dialog.fmModalButtons->btOk->isEnabled());
    const size_t before = Prompts.Count();
    dialog.fmModalButtons->btOk->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(Prompts.Count(), before) << "an unused volume goes without a question";
    EXPECT_EQ(ImageVolumesAfterRemoval(), 0u);
}

// A volume with its root folder open: declining the forced unmount keeps it mounted and the dialog open with
// the error; agreeing forces it.
TEST_F(ImageDialogs, AVolumeInUseIsUnmountedOnlyByForce) {
    std::string created;
    ASSERT_TRUE(CreateImage(
        [](TfmCreateImage& dialog) {
            SetName(*dialog.feFileName, kImages + "busy.img");
            dialog.cmbFileSystem->setCurrentIndex(fsFAT);
        },
        created));
    MountImage(created, 'M');
    // A handle on the root folder keeps the volume in use, as an open file would.
    HANDLE held = CreateFileW(u"M:\\", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();

    sim::SetManualClock(true);
    auto unmount = [this](TfmUnmountImage& dialog) { return ClickOkWithTheClockMoving(dialog); };

    TfmUnmountImage dialog(nullptr);
    ASSERT_EQ(dialog.stImages->model()->rowCount(), 1);
    dialog.stImages->setCurrentIndex(dialog.stImages->model()->index(0, 0));
    Prompts.Answers = {TPromptAnswer::Cancel};
    ASSERT_EQ(unmount(dialog), 2u);
    std::vector<TPromptRequest> shown = Prompts.Shown();
    EXPECT_EQ(shown[0].Icon, TPromptIcon::Warning);
    EXPECT_EQ(shown[0].Text,
              "Unable to dismount volume M: Perhaps it contains open files or is locked. Force dismount?");
    EXPECT_EQ(shown[1].Icon, TPromptIcon::Error);
    EXPECT_EQ(shown[1].Text.rfind("Unmounting volume failed", 0), 0u) << shown[1].Text;
    EXPECT_EQ(dialog.result(), QDialog::Rejected) << "the dialog stays open";
    EXPECT_EQ(ImageVolumeCount(), 1u);
    EXPECT_EQ(dialog.stImages->model()->rowCount(), 1);

    Prompts.Answers = {TPromptAnswer::Ok};
    EXPECT_EQ(unmount(dialog), 1u);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    CloseHandle(held);
    sim::SetManualClock(false);
    EXPECT_EQ(ImageVolumesAfterRemoval(), 0u);
}

// A volume without a letter in force (taken away here; never given is the same to the engine) has no letter
// text, and the force question names its image.
TEST_F(ImageDialogs, AVolumeWithoutALetterIsNamedByItsImage) {
    std::string created;
    ASSERT_TRUE(
        CreateImage([](TfmCreateImage& dialog) { SetName(*dialog.feFileName, kImages + "bare.img"); }, created));
    MountImage(created, 'M');
    HANDLE held = CreateFileW(u"M:\\", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    TOpenVolumeList volumes(ovfImageVolumes);
    ASSERT_EQ(volumes.Count(), 1u);
    ASSERT_TRUE(VolkitDeleteLink(volumes.GetItem(0).GetHandle(), 0));
    // A second image mounted and never given a letter.
    std::string never;
    ASSERT_TRUE(CreateImage([](TfmCreateImage& dialog) { SetName(*dialog.feFileName, kImages + "never.img"); }, never));
    MountResult result{};
    ASSERT_TRUE(VolkitMountImage(Utf8ToUtf16(never).c_str(), MEMV_MOUNT_REMOVABLE, &result));

    TfmUnmountImage dialog(nullptr);
    QAbstractItemModel& rows = *dialog.stImages->model();
    ASSERT_EQ(rows.rowCount(), 2);
    int bare = -1;
    for (int row = 0; row < 2; row++) {
        EXPECT_EQ(rows.index(row, 0).data().toString(), QString()) << row;
        if (rows.index(row, 2).data().toString().toStdString() == created) bare = row;
    }
    ASSERT_GE(bare, 0);
    dialog.stImages->setCurrentIndex(rows.index(bare, 0));
    sim::SetManualClock(true);
    Prompts.Answers = {TPromptAnswer::Ok};
    ASSERT_EQ(ClickOkWithTheClockMoving(dialog), 1u);
    EXPECT_EQ(Prompts.Shown().back().Text,
              "Unable to dismount volume " + created + " Perhaps it contains open files or is locked. Force dismount?");
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    CloseHandle(held);
    sim::SetManualClock(false);
}

// The main window reloads the list after an eject: the rows follow the engine's volumes.
TEST_F(ImageDialogs, RefreshListRebuildsTheRows) {
    std::string first, second;
    for (std::string* name : {&first, &second}) {
        const std::string file = kImages + (name == &first ? "one.img" : "two.img");
        ASSERT_TRUE(CreateImage([&](TfmCreateImage& dialog) { SetName(*dialog.feFileName, file); }, *name));
    }
    MountImage(first, 'M');
    MountImage(second, 'N');
    TfmUnmountImage dialog(nullptr);
    ASSERT_EQ(dialog.stImages->model()->rowCount(), 2);
    dialog.stImages->setCurrentIndex(dialog.stImages->model()->index(0, 0));
    EXPECT_TRUE(dialog.fmModalButtons->btOk->isEnabled());

    TOpenVolumeList now(ovfImageVolumes);
    for (size_t i = 0; i < now.Count(); i++)
        if (now.GetItem(i).GetLetter() == 'M') now.GetItem(i).Unmount(true);
    Settle();
    dialog.RefreshList();
    QAbstractItemModel& rows = *dialog.stImages->model();
    ASSERT_EQ(rows.rowCount(), 1);
    EXPECT_EQ(rows.index(0, 0).data().toString().toStdString(), "N:");
    EXPECT_EQ(rows.index(0, 2).data().toString().toStdString(), second);
    EXPECT_FALSE(dialog.fmModalButtons->btOk->isEnabled()) << "the selection went with the rows";
}

TEST_F(ImageDialogs, Screenshots) {
    std::string created;
    ASSERT_TRUE(
        CreateImage([](TfmCreateImage& dialog) { SetName(*dialog.feFileName, kImages + "shown.img"); }, created));
    MountImage(created, 'M');

    TfmCreateImage create(nullptr);
    create.GetDiskSpace = [](const std::string&, int64_t& freeBytes) {
        freeBytes = 120 * 1073741824LL;
        return true;
    };
    SetName(*create.feFileName, kImages + "new.img");
    create.leLabel->setText("IMAGES");
    TfmMountImage mount(nullptr);
    SetName(*mount.feFileName, created);
    TfmUnmountImage unmount(nullptr);
    unmount.stImages->setCurrentIndex(unmount.stImages->model()->index(0, 0));
    const std::pair<QDialog*, const char*> shots[] = {
        {&create, "create-image-en"}, {&mount, "mount-image-en"}, {&unmount, "unmount-image-en"}};
    for (const auto& [dialog, file] : shots) {
        dialog->show();
        QApplication::processEvents();
        const QImage image = dialog->grab().toImage();
        EXPECT_GT(image.width(), 300);
        EXPECT_TRUE(guitest::MatchesStoredPicture(image, QString::fromUtf8(file)));
        dialog->hide();
    }
    guitest::TDarkScope dark;
    for (const auto& [dialog, file] : shots) {
        SCOPED_TRACE(file);
        dialog->show();
        QApplication::processEvents();
        const QImage image = dialog->grab().toImage();
        EXPECT_TRUE(guitest::MatchesStoredPicture(image, QString::fromUtf8(file) + QStringLiteral("-dark")));
        EXPECT_EQ(guitest::LightBlocks(image, guitest::IconPlaces(dialog)), 0);
        dialog->hide();
    }
    // The shown volume goes through the dialog, and its removal is waited for as the library learns of it: the
    // fixture's own clean-up does not wait for the library's thread.
    unmount.fmModalButtons->btOk->click();
    EXPECT_EQ(ImageVolumesAfterRemoval(), 0u);
}

// The image dialogs in the languages with the longest texts and in Japanese, owned by the main window: each
// opens on the screen, widened, with every text (the unmount list's headers too) whole, light and dark.
TEST_F(ImageDialogs, ShownInLanguages) {
    std::string created;
    ASSERT_TRUE(
        CreateImage([](TfmCreateImage& dialog) { SetName(*dialog.feFileName, kImages + "shown.img"); }, created));
    MountImage(created, 'M');
    const auto icons = [](QWidget* window) { return guitest::IconPlaces(window); };
    guitest::ShowInLanguages(
        "create-image",
        [](QWidget* owner) {
            auto create = std::make_unique<TfmCreateImage>(owner);
            create->GetDiskSpace = [](const std::string&, int64_t& freeBytes) {
                freeBytes = 120 * 1073741824LL;
                return true;
            };
            SetName(*create->feFileName, kImages + "new.img");
            create->leLabel->setText("IMAGES");
            return create;
        },
        icons);
    guitest::ShowInLanguages(
        "mount-image",
        [&](QWidget* owner) {
            auto mount = std::make_unique<TfmMountImage>(owner);
            SetName(*mount->feFileName, created);
            return mount;
        },
        icons);
    guitest::ShowInLanguages(
        "unmount-image",
        [](QWidget* owner) {
            auto unmount = std::make_unique<TfmUnmountImage>(owner);
            unmount->stImages->setCurrentIndex(unmount->stImages->model()->index(0, 0));
            return unmount;
        },
        icons);
    TfmUnmountImage unmount(nullptr);
    unmount.show();
    QApplication::processEvents();
    unmount.stImages->setCurrentIndex(unmount.stImages->model()->index(0, 0));
    unmount.fmModalButtons->btOk->click();
    EXPECT_EQ(ImageVolumesAfterRemoval(), 0u);
}

} // namespace
