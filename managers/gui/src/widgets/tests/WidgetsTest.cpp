// The small shared pieces: the OK/Cancel frame, the common tree set-up, the on-demand image lists and the
// shell's document opener on the machine.
#include "CommonTree.h"
#include "FileIcon.h"
#include "FixedHeightHeader.h"
#include "MachineUser.h"
#include "ModalCtrl.h"
#include "ShellDocuments.h"

#include "core/OSError.h"

#include <win32sim/Win32Controls.h>
#include <windows.h>

#include <QDialog>
#include <QHeaderView>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTreeView>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using ModalCtrlTest = guitest::TMachineUserTest;

// Builds a shown dialog holding the horizontal or the vertical OK/Cancel frame. The vertical one
// is held through the TfmModalCtrl pointer, so both layouts are driven through the same button
// members.
struct TDialogWithButtons {
    explicit TDialogWithButtons(bool vertical) {
        auto* layout = new QVBoxLayout(&dialog);
        buttons = vertical ? new TfmModalCtrlVert(&dialog) : new TfmModalCtrl(&dialog);
        layout->addWidget(buttons);
        dialog.show();
    }
    QDialog dialog;
    TfmModalCtrl* buttons;
};

// Each case runs on both layouts. It expects the code that finished() reports, or -1 when the
// dialog must stay open.
TEST_F(ModalCtrlTest, OkAcceptsCancelAndEscapeReject) {
    struct Case {
        const char* name;
        std::function<void(TDialogWithButtons&)> act;
        int result; // -1: still open
    };
    const Case cases[] = {
        {"OK", [](TDialogWithButtons& d) { QTest::mouseClick(d.buttons->btOk, Qt::LeftButton); }, QDialog::Accepted},
        {"Enter on the default button", [](TDialogWithButtons& d) { QTest::keyClick(&d.dialog, Qt::Key_Return); },
         QDialog::Accepted},
        {"Cancel", [](TDialogWithButtons& d) { QTest::mouseClick(d.buttons->btCancel, Qt::LeftButton); },
         QDialog::Rejected},
        {"Escape", [](TDialogWithButtons& d) { QTest::keyClick(&d.dialog, Qt::Key_Escape); }, QDialog::Rejected},
        {"OK refused by the dialog's check",
         [](TDialogWithButtons& d) {
             // A check returning false must keep the dialog open, so no finished() code arrives.
             d.buttons->OnOk = [] { return false; };
             QTest::mouseClick(d.buttons->btOk, Qt::LeftButton);
         },
         -1},
        {"OK disabled",
         [](TDialogWithButtons& d) {
             d.buttons->SetOkEnabled(false);
             QTest::mouseClick(d.buttons->btOk, Qt::LeftButton);
         },
         -1},
    };
    // Every case gets a fresh dialog, so an OnOk handler or a disabled OK from one case never
    // carries into the next.
    for (bool vertical : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (vertical ? ", vertical" : ""));
            TDialogWithButtons d(vertical);
            int result = -1;
            // result keeps -1 unless finished() fires, so -1 means the dialog never closed.
            QObject::connect(&d.dialog, &QDialog::finished, [&](int r) { result = r; });
            c.act(d);
            EXPECT_EQ(result, c.result);
            // The dialog is visible exactly when no result is expected.
            EXPECT_EQ(d.dialog.isVisible(), c.result == -1);
        }
}

// OK is the default button, which is why Enter accepts in the previous test. Across, OK sits left
// of Cancel on the same top; down, OK sits above Cancel on the same left.
TEST_F(ModalCtrlTest, ButtonsSideBySideOrOkAboveCancel) {
    TDialogWithButtons across(false), down(true);
    EXPECT_EQ(across.buttons->btOk->text(), QStringLiteral("OK"));
    EXPECT_EQ(across.buttons->btCancel->text(), QStringLiteral("Cancel"));
    EXPECT_TRUE(across.buttons->btOk->isDefault());
    EXPECT_LT(across.buttons->btOk->geometry().right(), across.buttons->btCancel->geometry().left());
    EXPECT_EQ(across.buttons->btOk->geometry().top(), across.buttons->btCancel->geometry().top());
    EXPECT_LT(down.buttons->btOk->geometry().bottom(), down.buttons->btCancel->geometry().top());
    EXPECT_EQ(down.buttons->btOk->geometry().left(), down.buttons->btCancel->geometry().left());
}

// The shared set-up selects whole rows and shows a flat list that cannot expand. The header is
// shown with its last section stretching.
TEST(CommonTreeTest, ListsShareOneSetUpAndCarryAValuePerRow) {
    TLazVirtualStringTree tree;
    EXPECT_EQ(tree.selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_FALSE(tree.rootIsDecorated());
    EXPECT_FALSE(tree.itemsExpandable());
    EXPECT_TRUE(tree.allColumnsShowFocus());
    EXPECT_FALSE(tree.header()->isHidden());
    EXPECT_TRUE(tree.header()->stretchLastSection());
    // The inactive highlight equals the active one, so a selection stays as visible when the tree
    // loses focus.
    EXPECT_EQ(tree.palette().color(QPalette::Inactive, QPalette::Highlight),
              tree.palette().color(QPalette::Active, QPalette::Highlight));

    QStandardItemModel model(3, 2);
    tree.setModel(&model);
    // Values are set only on column 1; the reads below come from columns 0 and 1 and an invalid
    // index.
    for (int row = 0; row < 3; row++)
        ASSERT_TRUE(TLazVirtualStringTree::SetNodeValue(model, model.index(row, 1), 0xFFFF'0000'0000'0000ull + row));
    // Any cell of a row gives the row's value.
    EXPECT_EQ(TLazVirtualStringTree::GetNodeValue(model.index(2, 0)), 0xFFFF'0000'0000'0002ull);
    EXPECT_EQ(TLazVirtualStringTree::GetNodeValue(model.index(1, 1)), 0xFFFF'0000'0000'0001ull);
    // An invalid index reads as 0.
    EXPECT_EQ(TLazVirtualStringTree::GetNodeValue(QModelIndex()), 0u);
}

TEST(CommonTreeTest, DoubleClickCountsOnlyOnARow) {
    TLazVirtualStringTree tree;
    QStandardItemModel model(1, 1);
    model.setItem(0, 0, new QStandardItem(QStringLiteral("R:")));
    tree.setModel(&model);
    tree.resize(200, 200);
    tree.show();
    // The tree must be exposed before visualRect and the clicks map to real positions.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    std::vector<int> rows;
    QObject::connect(&tree, &TLazVirtualStringTree::nodeDoubleClicked,
                     [&](const QModelIndex& index) { rows.push_back(index.row()); });
    const QPoint onRow = tree.visualRect(model.index(0, 0)).center();
    // A double click is a press, a release and the double click itself, as the window system sends it.
    for (const QPoint at : {onRow, QPoint(100, 180)}) { // on the row, below the rows
        QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(tree.viewport(), Qt::LeftButton, {}, at);
    }
    EXPECT_EQ(rows, (std::vector<int>{0}));
}

// A tree with the fixed-height header lays out, measures its sections and keeps the settings of the header it
// replaced as one with Qt's own header of that height: only the header's hint skips the bold measure.
TEST(FixedHeightHeaderTest, ATreeLooksAndMeasuresAsWithQtsHeaderOfThatHeight) {
    QStandardItemModel model(2, 3);
    model.setHorizontalHeaderLabels(
        {QStringLiteral("Drive"), QStringLiteral("A rather longer caption"), QStringLiteral("Image File")});
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 3; ++column)
            model.setItem(row, column, new QStandardItem(QStringLiteral("cell %1 of a row").arg(column)));
    // Each tree as the disk list sets its up: a fixed height, fixed widths and one stretching section.
    const auto setUp = [&](QTreeView& tree, bool fixedHeader) {
        tree.setModel(&model);
        tree.header()->setDefaultAlignment(Qt::AlignRight | Qt::AlignBottom);
        tree.header()->setSectionsClickable(true);
        if (fixedHeader) TFixedHeightHeader::Install(tree, 27);
        tree.header()->setFixedHeight(27);
        tree.header()->setStretchLastSection(false);
        tree.setColumnWidth(0, 40);
        tree.header()->setSectionResizeMode(2, QHeaderView::Stretch);
        tree.resize(420, 160);
        tree.show();
        return QTest::qWaitForWindowExposed(&tree);
    };
    QTreeView qts, fixed;
    ASSERT_TRUE(setUp(qts, false));
    ASSERT_TRUE(setUp(fixed, true));
    ASSERT_NE(qobject_cast<TFixedHeightHeader*>(fixed.header()), nullptr);

    // The hint reports the fixed 27, not a height measured from the captions.
    EXPECT_EQ(fixed.header()->sizeHint().height(), 27);
    EXPECT_EQ(fixed.header()->geometry(), qts.header()->geometry());
    EXPECT_EQ(fixed.viewport()->geometry(), qts.viewport()->geometry());
    EXPECT_EQ(fixed.header()->defaultAlignment(), Qt::AlignRight | Qt::AlignBottom) << "taken over";
    EXPECT_EQ(fixed.header()->sectionsMovable(), qts.header()->sectionsMovable());
    EXPECT_TRUE(fixed.header()->sectionsClickable());
    for (int column = 0; column < 3; ++column) {
        SCOPED_TRACE(column);
        EXPECT_EQ(fixed.columnWidth(column), qts.columnWidth(column));
        // What a double click on a section's edge fits the column to.
        EXPECT_EQ(fixed.header()->sectionSizeHint(column), qts.header()->sectionSizeHint(column));
    }
    // The two trees must grab to the same pixels.
    EXPECT_EQ(fixed.grab().toImage(), qts.grab().toImage());

    // A height no longer fixed is measured as Qt measures it.
    fixed.header()->setMinimumHeight(0);
    qts.header()->setMinimumHeight(0);
    // Both minimums that setFixedHeight raised are lowered, so each hint is measured again and
    // must agree.
    EXPECT_EQ(fixed.header()->sizeHint(), qts.header()->sizeHint());
}

// An image list whose images are plain colours named by their key; a key "none" has no image.
class TColourList final : public TDynamicImageList {
public:
    // Every image in this list is 16 by 16.
    TColourList() : TDynamicImageList(QSize(16, 16)) {}
    // Loads counts LoadImage calls, so the test can see which lookups reached the loader.
    int Loads = 0;

protected:
    // Returning false marks the key as having no image; otherwise the image it is handed is filled
    // with the colour named by the key.
    bool LoadImage(const std::string& key, QImage& image) override {
        Loads++;
        if (key == "none") return false;
        image.fill(QColor(QString::fromStdString(key)));
        return true;
    }
};

// "none" is asked twice but loaded once, and its failure takes no slot, so red gets 0 and blue
// gets 1. The second red is cached, giving 3 loads (none, red, blue) and 2 images.
TEST(ImageListTest, EachKeyIsLoadedOnceFailuresIncluded) {
    TColourList list;
    EXPECT_EQ(list.GetImageIndex("none"), -1);
    EXPECT_EQ(list.GetImageIndex("none"), -1);
    EXPECT_EQ(list.GetImageIndex("red"), 0);
    EXPECT_EQ(list.GetImageIndex("blue"), 1);
    EXPECT_EQ(list.GetImageIndex("red"), 0);
    EXPECT_EQ(list.Loads, 3);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Image(1).size(), QSize(16, 16));
    EXPECT_EQ(list.Image(1).pixelColor(8, 8), QColor(Qt::blue));
}

// The source returns a null icon for the missing path, giving -1, and it is asked only once for
// that path. y.cmd then takes index 0, since the failure took no slot.
TEST(FileIconTest, IconsComeFromTheSourceOncePerPath) {
    std::vector<std::string> asked;
    TFileIconCache cache(QSize(16, 16), [&](const std::string& path) {
        asked.push_back(path);
        if (path == "C:\\Tools\\missing.exe") return QIcon();
        QPixmap pixmap(32, 32);
        pixmap.fill(Qt::green);
        return QIcon(pixmap);
    });
    EXPECT_EQ(cache.GetImageIndex("C:\\Tools\\missing.exe"), -1);
    EXPECT_EQ(cache.GetImageIndex("C:\\Tools\\missing.exe"), -1);
    EXPECT_EQ(cache.GetImageIndex("C:\\Tools\\y.cmd"), 0);
    EXPECT_EQ(asked, (std::vector<std::string>{"C:\\Tools\\missing.exe", "C:\\Tools\\y.cmd"}));
    // Pixel (15, 15) is the last one of a 16-pixel image, so the 32-pixel pixmap was scaled down
    // rather than cropped or padded.
    EXPECT_EQ(cache.Image(0).pixelColor(15, 15), QColor(Qt::green)); // drawn at the list's size
}

class MachineShellTest : public ::testing::Test {
protected:
    // Clearing the shell result handler keeps one test's answer from reaching the next, and the
    // machine is shut down after every test.
    void TearDown() override {
        win32sim::SetShellExecuteResult({});
        machine_.Shutdown();
    }
    sim::Machine machine_;
};

TEST_F(MachineShellTest, FileIconsOfTheMachinesFiles) {
    const std::filesystem::path folder = std::filesystem::path(sim::HostDriveFolder('C')) / "Tools";
    std::filesystem::create_directories(folder);
    // Only x.exe is written to the machine's C: folder; absent.exe never exists, so its lookup
    // gives -1.
    std::ofstream(folder / "x.exe") << "MZ";
    guitest::RunAs(guitest::kAlice, [] {
        TFileIconCache cache(QSize(16, 16));
        EXPECT_EQ(cache.GetImageIndex("C:\\Tools\\x.exe"), 0);
        EXPECT_EQ(cache.GetImageIndex("C:\\Tools\\absent.exe"), -1);
    });
}

TEST_F(MachineShellTest, DocumentOpensWithTheDefaultVerbWithoutWaiting) {
    // Earlier executions are cleared, so the size check below counts only this call.
    win32sim::ClearShellExecutions();
    // The machine has no R: here: the test answers that the document opened.
    win32sim::SetShellExecuteResult([](const win32sim::ShellExecution&) { return DWORD{ERROR_SUCCESS}; });
    // The non-ASCII path must reach the shell as the same UTF-16 text.
    guitest::RunAs(guitest::kAlice, [] { OpenDocument("R:\\Größe"); });
    const std::vector<win32sim::ShellExecution> executions = win32sim::ShellExecutions();
    ASSERT_EQ(executions.size(), 1u);
    EXPECT_EQ(executions[0].File, u"R:\\Größe");
    EXPECT_FALSE(executions[0].HasVerb);
    EXPECT_EQ(executions[0].Show, SW_SHOWDEFAULT);
    EXPECT_EQ(executions[0].Owner, nullptr);
    // A zero mask sets no flags, so no process handle comes back to wait on.
    EXPECT_EQ(executions[0].Mask, 0u);
    EXPECT_TRUE(executions[0].Parameters.empty());
}

// With the handler answering ERROR_FILE_NOT_FOUND, OpenDocument must throw EOSError carrying that
// code. A normal return is reported by ADD_FAILURE, and any other exception type escapes the
// lambda.
TEST_F(MachineShellTest, FailureRaisesTheShellsError) {
    win32sim::SetShellExecuteResult([](const win32sim::ShellExecution&) { return DWORD{ERROR_FILE_NOT_FOUND}; });
    guitest::RunAs(guitest::kAlice, [] {
        try {
            OpenDocument("R:\\missing.txt");
            ADD_FAILURE() << "nothing raised";
        } catch (const EOSError& e) {
            EXPECT_EQ(e.ErrorCode, uint32_t{ERROR_FILE_NOT_FOUND});
        }
    });
}

} // namespace
