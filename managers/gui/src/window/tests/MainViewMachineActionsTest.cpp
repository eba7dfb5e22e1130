// The main window on a machine running the bus stand-in and the engine: the actions of its menus on real
// volumes, an eject reported during a wait dialog, a second start's line held by the disk dialog and modal
// boxes, and a handed-over argument with the add command's refusals.
#include "MainViewMachineFixture.h"

namespace guitest {
namespace mainview_machine_test {

TEST_F(MainViewOnAMachine, TheMenusActionsRunTheDiskOperationsOnTheSelection) {
    TMachineMainView view;
    Start(view);
    QMenu& diskMenu = *view.findChild<QMenu*>(QStringLiteral("miDisk"));
    view.AddDisk = LogonDiskOn('R');
    MenuItem(diskMenu, "acAdd")->trigger();
    ASSERT_EQ(view.DiskModel()->rowCount(), 1);
    TUserVolume& disk = *view.DiskModel()->NodeVolume(view.DiskModel()->index(0, 0));
    EXPECT_TRUE(disk.Mounted);
    EXPECT_TRUE(IsMemoryVolume('R'));
    EXPECT_EQ(view.DiskModel()->CellText(disk, dcLetter), QStringLiteral("R:"));
    EXPECT_EQ(view.DiskModel()->index(0, dcLetter).data(Qt::DecorationRole).value<QIcon>().cacheKey(),
              view.Actions().Action(acMount)->icon().cacheKey())
        << "the mounted picture";

    // Nothing selected: no disk action; the mounted disk selected: the ones for a mounted disk.
    EXPECT_FALSE(view.Actions().Action(acUnmount)->isEnabled());
    view.DiskView()->setCurrentIndex(view.DiskModel()->index(0, 0));
    EXPECT_TRUE(view.Actions().Action(acUnmount)->isEnabled());
    EXPECT_TRUE(view.Actions().Action(acSaveToImage)->isEnabled());
    EXPECT_FALSE(view.Actions().Action(acMount)->isEnabled());

    MenuItem(*view.TreeMenu(), "acUnmount")->trigger();
    EXPECT_FALSE(disk.Mounted);
    EXPECT_FALSE(IsMemoryVolume('R'));
    EXPECT_FALSE(disk.AutoMount);
    EXPECT_TRUE(view.Actions().Action(acMount)->isEnabled()) << "the rules follow the operation";
    EXPECT_FALSE(view.Actions().Action(acUnmount)->isEnabled());

    // A double click on the row edits the disk (the dialog is cancelled here).
    view.AddDisk = [](TfmAddDisk&) { return false; };
    emit view.DiskView()->doubleClicked(view.DiskModel()->index(0, dcSize));
    EXPECT_EQ(view.DiskDialogs, 2);

    MenuItem(diskMenu, "acMount")->trigger();
    EXPECT_TRUE(IsMemoryVolume('R'));
    MenuItem(diskMenu, "acDelete")->trigger();
    EXPECT_EQ(view.DiskModel()->rowCount(), 0);
    EXPECT_EQ(view.Volumes().Count(), 0u);
    EXPECT_FALSE(IsMemoryVolume('R'));
    EXPECT_EQ(Prompt.Texts(), std::vector<std::string>{});
    view.acExitExecute();
}

TEST_F(MainViewOnAMachine, AnEjectDuringAWaitDialogIsCarriedOutWhenItHasEnded) {
    TMachineMainView view;
    Start(view);
    view.AddDisk = LogonDiskOn('R');
    view.Actions().Action(acAdd)->trigger();
    ASSERT_EQ(view.Volumes().Count(), 1u);
    TUserVolume& ejected = view.Volumes().GetItem(0);
    ASSERT_TRUE(ejected.Mounted);

    // The engine asks to eject R while the next disk is being mounted.
    size_t heldMeanwhile = 0;
    bool mountedMeanwhile = false;
    view.BeforeWait = [&](const QString& text) {
        if (text != QStringLiteral("Mounting...")) return;
        view.NotificationDispatcher({vnEjectRequest, ejected.GetHandle()});
        heldMeanwhile = view.EngineEvents()->HeldCount();
        mountedMeanwhile = IsMemoryVolume('R');
    };
    view.AddDisk = LogonDiskOn('S');
    view.Actions().Action(acAdd)->trigger();
    view.BeforeWait = nullptr;
    // The eject is held (with the letter changes of the first mount when they came late).
    EXPECT_GE(heldMeanwhile, 1u);
    EXPECT_TRUE(mountedMeanwhile);
    ASSERT_EQ(view.Volumes().Count(), 2u);
    EXPECT_TRUE(view.Volumes().GetItem(1).Mounted);

    RunUntil([&] { return !ejected.Mounted; });
    EXPECT_FALSE(ejected.Mounted);
    EXPECT_FALSE(IsMemoryVolume('R'));
    EXPECT_FALSE(ejected.AutoMount) << "an ejected disk is not mounted at the next start";
    EXPECT_TRUE(IsMemoryVolume('S'));
    EXPECT_EQ(view.EngineEvents()->HeldCount(), 0u);
    EXPECT_EQ(Prompt.Texts(), std::vector<std::string>{});
    Prompt.Answers = {{TPromptAnswer::Ok, false}};
    view.acExitExecute();
    EXPECT_TRUE(view.FormDestroyed());
    EXPECT_FALSE(IsMemoryVolume('S'));
}

TEST_F(MainViewOnAMachine, ASecondStartsLineWaitsForTheDiskDialogAndModalBoxesThenRuns) {
    TMachineMainView view;
    Start(view);
    for (char letter : {'R', 'S'}) {
        view.AddDisk = LogonDiskOn(letter);
        view.Actions().Action(acAdd)->trigger();
    }
    ASSERT_EQ(Listed(view), "RS");
    ASSERT_EQ(RamDisks(), "RS");

    // The Properties of R are open when a second start asks to delete R: the line waits for the dialog.
    std::string listedInDialog, mountedInDialog;
    view.AddDisk = [&](TfmAddDisk&) {
        Forward(view, QStringLiteral("memgui.exe /del:R"));
        listedInDialog = Listed(view);
        mountedInDialog = RamDisks();
        // OK over a disk the line freed would write into freed memory.
        return listedInDialog == "RS";
    };
    view.DiskView()->setCurrentIndex(view.DiskModel()->index(0, 0));
    view.Actions().Action(acProperties)->trigger();
    EXPECT_EQ(listedInDialog, "RS");
    EXPECT_EQ(mountedInDialog, "RS");
    AwaitState([&] { return Listed(view) == "S"; });
    EXPECT_EQ(Listed(view), "S");
    EXPECT_EQ(RamDisks(), "S");

    // A modal box of the window: the line waits until it is gone.
    QDialog box(&view);
    box.setModal(true);
    box.show();
    Forward(view, QStringLiteral("memgui.exe /del:S"));
    EXPECT_EQ(Listed(view), "S");
    EXPECT_EQ(RamDisks(), "S");
    box.hide();
    AwaitState([&] { return Listed(view).empty(); });
    EXPECT_EQ(Listed(view), "");
    EXPECT_EQ(RamDisks(), "");
    EXPECT_EQ(view.SingleInstance()->QueuedCount(), 0u);
    // The Properties' OK asked whether to remount R (no: the answer of an empty script).
    Prompt.Shown.clear();
    Quit(view);
}

TEST_F(MainViewOnAMachine, AHandedOverArgumentStaysOneAndTheAddCommandRefusesWhatItCannotRead) {
    TMachineMainView view;
    Start(view);
    view.AddDisk = LogonDiskOn('R');
    view.Actions().Action(acAdd)->trigger();
    ASSERT_EQ(Listed(view), "R");
    struct Case {
        const char* name;
        std::vector<std::string> arguments; // the second start's, as its process has them
        std::string listed, mounted;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"a quote inside the label",
         {"memgui.exe", "/add:type=logon,letter=N,size=16M,fs=fat,mount=no,label=Ann\" /del:all \"Bee"},
         "RN",
         "R",
         {}},
        {"mount=false",
         {"memgui.exe", "/add:type=logon,letter=P,size=16M,fs=fat,mount=false"},
         "RN",
         "R",
         {"incorrect value for mount: false (yes or no)"}},
        {"a size past 64 bits",
         {"memgui.exe", "/add:type=logon,letter=P,size=17179869185G,fs=fat"},
         "RN",
         "R",
         {"incorrect value for size: 17179869185G (bytes, or a number with K, M or G)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prompt.Shown.clear();
        Forward(view, QString::fromStdString(JoinCommandLine(c.arguments)));
        EXPECT_EQ(Listed(view), c.listed);
        EXPECT_EQ(RamDisks(), c.mounted);
        EXPECT_EQ(Prompt.Texts(), c.shown);
    }
    EXPECT_EQ(view.Volumes().GetItem(1).VolumeLabel, "Ann /del:all Bee") << "the list's own quotes are dropped";
    Prompt.Shown.clear();
    Quit(view);
}

} // namespace mainview_machine_test
} // namespace guitest
