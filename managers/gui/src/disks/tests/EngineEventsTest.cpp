// The engine's events in the main window, against a running machine (the engine and the bus stand-in): a
// window stand-in holds the disks and the disk list and records what the events asked of it, with the
// thread it was asked on. The test's thread is the window's main thread and a thread of the user's program.
#include "EngineEvents.h"

#include "Application.h"
#include "DiskListFixture.h"
#include "DiskListModel.h"
#include "VolkitTestSupport.h"

#include "core/ImageCreator.h"
#include "core/VolumeError.h"

#include <QCoreApplication>
#include <QThread>
#include <ntddstor.h>

#include <optional>
#include <thread>

namespace {

class EngineEvents : public VolkitTest, public IEngineEventTarget {
protected:
    void SetUp() override {
        VolkitTest::SetUp();
        process_ = std::make_unique<sim::UserProcess>("memgui.exe", kAlice);
        thread_ = std::make_unique<sim::HostedUserThread>(*process_, [](const sim::UserApc&) {});
        volumes_.OnNotify = [this](TCommonUserVolume& disk, TListNotification action) {
            model_.VolumeListChanged(disk, action);
        };
        events_ = std::make_unique<TEngineEvents>(*this, removed_);
        ASSERT_TRUE(events_->Start()) << VolkitGetErrorCode();
    }
    void TearDown() override {
        // What a test left mounted goes as at the window's end: unmounted, and each removal waited for.
        if (events_) {
            for (uint64_t volume : VolkitTest::Volumes()) {
                EXPECT_EQ(VolkitUnmount(volume, 1), 1) << VolkitGetErrorCode();
                EXPECT_TRUE(WaitForRemoval(volume));
            }
        }
        events_.reset();
        VolkitInitialize(nullptr);
        volumes_.OnNotify = nullptr;
        thread_.reset();
        process_.reset();
        App()->SetExceptionHandler(nullptr);
        VolkitTest::TearDown();
    }

    // The window's side.
    TUserVolumeList& Volumes() override { return volumes_; }
    bool AllowEject() const override { return allowEject_; }
    bool CanControl() const override { return canControl_; }
    void SaveConfig(uint8_t parts) override { Record("SaveConfig " + std::to_string(parts)); }
    void RefreshStatus() override { Record("RefreshStatus"); }
    void RefreshList() override {
        model_.Refresh();
        std::string texts;
        for (size_t i = 0; i < volumes_.Count(); i++) {
            const TUserVolume& disk = volumes_.GetItem(i);
            if (!disk.ImageFile.empty()) texts += " " + model_.CellText(disk, dcImageFile).toStdString();
        }
        Record("RefreshList" + texts);
    }
    TDateTime Now() override { return facts_.Clock; }
    bool DismountWithRetry(TDismountable& disk) override {
        Record("Dismount " + disk.GetRootPath());
        if (onDismount_) return onDismount_(disk);
        auto* configured = dynamic_cast<TCommonUserVolume*>(&disk);
        if (configured && configured->ShouldSaveToImage()) configured->SaveImage();
        disk.Unmount(true);
        return true;
    }
    void RefreshUnmountImageDialog() override { Record("RefreshUnmountImageDialog"); }
    std::optional<uint64_t> RunningWork() const override { return work_; }

    void Record(const std::string& what) {
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) offMain_.push_back(what);
        log_.push_back(what);
    }

    // Runs the main thread's loop until the state holds; the bound only ends a test that went wrong.
    static bool WaitFor(const std::function<bool()>& done, int passes = 20000) {
        for (int pass = 0; pass < passes && !done(); pass++) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }

    // Runs the main thread's loop and moves the machine's clock on (its housekeeping destroys unmounted
    // volumes) until the volume's removal is recorded.
    bool WaitForRemoval(uint64_t handle) {
        for (int pass = 0; pass < 600 && !removed_.Contains(handle); pass++) {
            sim::WaitForIdle();
            if (!WaitFor([&] { return removed_.Contains(handle); }, 200)) sim::AdvanceClockMs(100);
        }
        return removed_.Contains(handle);
    }
    // A volume of another user comes and goes; events are acted on in their order, so once its removal is
    // recorded every event before it was handled.
    void Fence() {
        uint64_t handle = CreateVolumeAs(kBob);
        AsProgram(kBob, [&] { EXPECT_EQ(engineclient::EngineClient().Unmount(handle, true, false), STATUS_SUCCESS); });
        ASSERT_TRUE(WaitForRemoval(handle)) << "the removal of the fence volume was not recorded";
        removed_.Remove(handle);
    }
    // Fences and forgets what the set-up asked of the window.
    void Settled() {
        Fence();
        log_.clear();
    }

    // The eject of Explorer: the storage eject request to the volume's device.
    void Eject(char letter) {
        InApp([letter] {
            std::u16string path = u"\\\\.\\";
            path += (char16_t)letter;
            path += u':';
            HANDLE device = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
            DWORD bytes = 0;
            EXPECT_TRUE(DeviceIoControl(device, IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, nullptr, 0, &bytes, nullptr))
                << GetLastError();
            CloseHandle(device);
        });
    }

    TLogonVolume& MountLogonDisk(char letter, const std::string& image = {}) {
        auto disk = std::make_unique<TLogonVolume>();
        disk->SetLetter(letter);
        disk->Size = 16 * MiB;
        disk->FileSystem = fsFAT;
        disk->ImageFile = image;
        TLogonVolume& added = *disk;
        volumes_.Add(std::move(disk));
        added.Mount();
        return added;
    }

    static std::string MakeImage(const std::string& name) {
        TImageCreator creator;
        creator.FileName = "C:\\Users\\alice\\images\\" + name;
        creator.Size = 16 * MiB;
        creator.FileSystem = fsFAT;
        creator.VolumeLabel = "IMAGE";
        creator.Execute();
        return creator.FileName;
    }

    std::unique_ptr<sim::UserProcess> process_;
    std::unique_ptr<sim::HostedUserThread> thread_;
    FakeDiskFacts facts_;
    std::vector<QIcon> images_ = TestImages();
    TDiskListModel model_{facts_, images_};
    TUserVolumeList volumes_;
    TVolumeHandleList removed_;
    std::unique_ptr<TEngineEvents> events_;
    bool allowEject_ = true;
    bool canControl_ = true;
    std::optional<uint64_t> work_;
    std::function<bool(TDismountable&)> onDismount_;
    std::vector<std::string> log_;
    std::vector<std::string> offMain_;
};

using Log = std::vector<std::string>;

// Explorer's eject of a mounted "At Logon" disk unmounts it and keeps it from mounting at the next start, on
// the main thread, in the engine's order: the removal that follows is recorded for the unmount waits.
TEST_F(EngineEvents, AnEjectUnmountsTheDiskAndItsRemovalIsRecorded) {
    TLogonVolume& disk = MountLogonDisk('R');
    const uint64_t handle = disk.GetHandle();
    ASSERT_NE(handle, 0u);
    Settled();
    Eject('R');
    ASSERT_TRUE(WaitForRemoval(handle)) << "the removal came after the unmount";
    // The last one: the letters changed when the unmount took the letter away.
    EXPECT_EQ(log_, (Log{"Dismount R:\\", "SaveConfig 1", "RefreshStatus", "RefreshStatus"}));
    EXPECT_FALSE(disk.Mounted);
    EXPECT_FALSE(disk.AutoMount);
    EXPECT_TRUE(offMain_.empty()) << offMain_.front();
    EXPECT_FALSE(VolkitIsMemoryVolume(u'R'));
}

// The options decide: without alloweject nothing happens; without the right to control the disk is ejected
// but the configuration file is not written.
TEST_F(EngineEvents, TheOptionsDecideWhatAnEjectDoes) {
    struct Case {
        bool AllowEject, CanControl;
        Log Expected;
    };
    const Case cases[] = {
        {true, true, {"Dismount R:\\", "SaveConfig 1", "RefreshStatus", "RefreshStatus"}},
        {true, false, {"Dismount R:\\", "RefreshStatus", "RefreshStatus"}},
        {false, true, {}},
        {false, false, {}},
    };
    TLogonVolume& disk = MountLogonDisk('R');
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "alloweject " << c.AllowEject << ", control " << c.CanControl);
        if (!disk.Mounted) disk.Mount();
        disk.AutoMount = true;
        allowEject_ = c.AllowEject;
        canControl_ = c.CanControl;
        Settled();
        Eject('R');
        Fence();
        EXPECT_EQ(log_, c.Expected);
        EXPECT_EQ(disk.Mounted, !c.AllowEject);
        EXPECT_EQ(disk.AutoMount, !c.AllowEject);
    }
}

// A disk this window found mounted by another manager is that manager's to eject: every manager hears the
// eject, and only the one that mounted the disk unmounts it.
TEST_F(EngineEvents, AnotherManagersDiskIsLeftToIt) {
    const uint64_t theirs = CreateVolume(8 * MiB);
    ASSERT_EQ(VolkitCreateLink(theirs, 0, u'R', 0), 1) << VolkitGetErrorCode();
    auto disk = std::make_unique<TLogonVolume>();
    disk->SetLetter('R');
    volumes_.Add(std::move(disk));
    volumes_.MountLogonVolumes();
    ASSERT_TRUE(volumes_.GetItem(0).MountedByOtherUser);
    ASSERT_EQ(volumes_.GetItem(0).GetHandle(), theirs);
    Settled();
    Eject('R');
    Fence();
    EXPECT_EQ(log_, Log{});
    EXPECT_TRUE(VolkitIsMemoryVolume(u'R'));
}

// An image mounted through Mount Image is ejected too, and an open unmount-image dialog lists again.
TEST_F(EngineEvents, AnEjectedImageIsUnmountedAndTheUnmountImageDialogRefreshed) {
    TDiskVolume image;
    image.ImageFile = MakeImage("m.img");
    image.Letter = 'M';
    image.Mount();
    Settled();
    Eject('M');
    Fence();
    EXPECT_EQ(log_, (Log{"Dismount M:\\", "RefreshUnmountImageDialog", "RefreshStatus"})) << "then its letter went";
    EXPECT_FALSE(VolkitIsLetterUsed(u'M'));
}

// The engine's timed save shows "Saving to image..." in the disk's row until the finished event, then the
// time of the save.
TEST_F(EngineEvents, AnAutomaticSaveShowsInTheDisksRow) {
    auto disk = std::make_unique<TLogonVolume>();
    disk->SetLetter('R');
    disk->Size = 16 * MiB;
    disk->FileSystem = fsFAT;
    disk->ImageFile = MakeImage("r.img");
    disk->AutoFlush = true;
    disk->FlushMinutes = 1;
    volumes_.Add(std::move(disk));
    volumes_.GetItem(0).Mount();
    Settled();
    sim::AdvanceClockMs(60 * 1000);
    ASSERT_TRUE(WaitFor([&] { return log_.size() >= 2; })) << log_.size();
    const std::string name = "C:\\Users\\alice\\images\\r.img";
    EXPECT_EQ(log_, (Log{"RefreshList " + name + ": Saving to image...",
                         "RefreshList " + name + ": Last updated 0 minutes ago"}));
    EXPECT_EQ(volumes_.GetItem(0).LastSaveTime, facts_.Clock);
    EXPECT_TRUE(offMain_.empty());
}

// Letters given by the engine (an "At Startup" disk that got its letter late) turn the boot disk mounted;
// an "At Logon" disk is not read again even though a volume holds its letter.
TEST_F(EngineEvents, ChangedLettersReReadTheStartupDisksOnly) {
    events_->Stop();
    VolkitInitialize(nullptr);
    AsProgram(kAdmin, [] {
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        ASSERT_EQ(VolkitAddAutoVolumeEx(u'S', nullptr, 0, MEMV_MOUNT_MEMORY | MEMV_MOUNT_ALL_USERS, 0, 0, 8 * MiB,
                                        FILE_SYSTEM_FAT, "BOOT", nullptr, nullptr, 0, 0, 0),
                  1)
            << VolkitGetErrorCode();
        VolkitInitialize(nullptr);
    });
    ASSERT_TRUE(events_->Start());
    volumes_.LoadBootVolumes(false);
    auto logon = std::make_unique<TLogonVolume>();
    logon->SetLetter('T');
    volumes_.Add(std::move(logon));
    ASSERT_EQ(volumes_.Count(), 2u);
    TUserVolume& boot = volumes_.GetItem(0);
    ASSERT_EQ(boot.GetKind(), vkBoot);
    EXPECT_FALSE(boot.Mounted);
    Settled();

    const uint64_t late = CreateVolume(8 * MiB);
    const uint64_t other = CreateVolume(8 * MiB);
    ASSERT_EQ(VolkitCreateLink(other, 0, u'T', 0), 1) << VolkitGetErrorCode();
    ASSERT_EQ(VolkitCreateLink(late, 0, u'S', 0), 1) << VolkitGetErrorCode();
    Fence();
    EXPECT_TRUE(boot.Mounted);
    EXPECT_EQ(boot.GetHandle(), late);
    EXPECT_FALSE(volumes_.GetItem(1).Mounted) << "an \"At Logon\" disk is only its own manager's";
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_, Log(log_.size(), "RefreshStatus"));
    EXPECT_EQ(model_.data(model_.index(0, dcLetter), Qt::DecorationRole).value<QIcon>().cacheKey(),
              images_[kImageMounted].cacheKey())
        << "its row shows it mounted";
}

// While a wait dialog works on a disk, its eject and its saves wait for the dialog's end, and whatever comes
// after them waits too; the removals are recorded at once (the dialog's worker waits for them). A save of
// another disk, with nothing waiting before it, is shown at once.
TEST_F(EngineEvents, EventsWaitWhileAWaitDialogWorksAndRunInOrderAfterwards) {
    TLogonVolume& busy = MountLogonDisk('R', MakeImage("r.img"));
    TLogonVolume& free = MountLogonDisk('T', MakeImage("t.img"));
    const uint64_t busyHandle = busy.GetHandle();
    Settled();
    work_ = busyHandle;
    events_->NotificationDispatcher({vnAutosaveStarted, free.GetHandle()});
    EXPECT_EQ(log_, (Log{"RefreshList C:\\Users\\alice\\images\\r.img C:\\Users\\alice\\images\\t.img: Saving to "
                         "image..."}));
    log_.clear();
    events_->NotificationDispatcher({vnAutosaveStarted, busyHandle});
    Eject('R');
    Fence(); // a removal is recorded meanwhile
    events_->NotificationDispatcher({vnAutosaveFinished, free.GetHandle()});
    EXPECT_EQ(log_, Log{});
    EXPECT_EQ(events_->HeldCount(), 3u);
    EXPECT_TRUE(busy.Mounted) << "the disk the dialog works on is left to it";

    work_.reset();
    events_->WorkEnded();
    ASSERT_TRUE(WaitFor([&] { return events_->HeldCount() == 0 && log_.size() >= 5; }));
    EXPECT_NE(log_[0].find("r.img: Saving to image..."), std::string::npos) << log_[0];
    EXPECT_EQ(Log(log_.begin() + 1, log_.begin() + 4), (Log{"Dismount R:\\", "SaveConfig 1", "RefreshStatus"}));
    EXPECT_NE(log_[4].find("t.img: Last updated 0 minutes ago"), std::string::npos)
        << "the later save of the other disk ran last: " << log_[4];
    EXPECT_FALSE(busy.Mounted);
}

// A second eject of the disk while the force-unmount question about it is up waits for the answer; by then
// the disk is unmounted and the second eject finds nothing to free.
TEST_F(EngineEvents, AnEjectDuringTheForceQuestionCannotFreeTheDiskBeingUnmounted) {
    TLogonVolume& disk = MountLogonDisk('R');
    const uint64_t handle = disk.GetHandle();
    Settled();
    int calls = 0;
    onDismount_ = [&](TDismountable& target) {
        if (++calls > 1) return false;
        work_ = handle; // the question is up
        Eject('R');
        EXPECT_TRUE(WaitFor([&] { return events_->HeldCount() == 1; })) << "the second eject was dispatched";
        EXPECT_TRUE(disk.Mounted);
        target.Unmount(true); // answered: force
        work_.reset();
        events_->WorkEnded();
        return true;
    };
    Eject('R');
    ASSERT_TRUE(WaitForRemoval(handle));
    Fence();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(events_->HeldCount(), 0u);
    EXPECT_EQ(log_, (Log{"Dismount R:\\", "SaveConfig 1", "RefreshStatus", "RefreshStatus"}));
}

// An action that raises reaches the application's exception handler; the events held behind it still run.
TEST_F(EngineEvents, AFailedEjectIsReportedAndTheEventsAfterItStillRun) {
    std::vector<std::string> errors;
    App()->SetExceptionHandler([&](const std::exception& error) { errors.push_back(error.what()); });
    TLogonVolume& disk = MountLogonDisk('R');
    Settled();
    onDismount_ = [](TDismountable&) -> bool { throw EVolumeError::CreateFmt("Unmounting volume failed"); };
    work_ = 0;
    Eject('R');
    Fence();
    events_->NotificationDispatcher({vnLettersChanged, 0});
    work_.reset();
    events_->WorkEnded();
    ASSERT_TRUE(WaitFor([&] { return events_->HeldCount() == 0 && log_.size() >= 2; }));
    EXPECT_EQ(errors, std::vector<std::string>{"Unmounting volume failed"});
    EXPECT_EQ(log_, (Log{"Dismount R:\\", "RefreshStatus"}));
    EXPECT_TRUE(disk.AutoMount);
}

// After the window stopped hearing events, those still queued do nothing, and the library calls no one.
TEST_F(EngineEvents, NothingIsActedOnAfterTheStop) {
    MountLogonDisk('R');
    Settled();
    Eject('R');
    events_->Stop();
    uint64_t handle = CreateVolumeAs(kBob);
    AsProgram(kBob, [&] { engineclient::EngineClient().Unmount(handle, true, false); });
    for (int pass = 0; pass < 20; pass++) {
        sim::WaitForIdle();
        QCoreApplication::processEvents();
        sim::AdvanceClockMs(100);
    }
    EXPECT_EQ(log_, Log{});
    EXPECT_EQ(removed_.Count(), 0u);
    ASSERT_TRUE(events_->Start()) << "and they are heard again after a new start";
    Fence();
}

} // namespace
