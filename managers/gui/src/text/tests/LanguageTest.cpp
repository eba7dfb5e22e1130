// The language menu and the translation of forms: a small form translated back and forth between built-in
// languages and a user's language file, every text each time; the settings written by a built-in choice only;
// forms widened once for a language by its scale, translated at every showing.
#include "AddDiskDialog.h"
#include "ControlParts.h"
#include "FormTranslation.h"
#include "LanguageMenu.h"
#include "UserSettings.h"

#include "core/Text.h"

#include <sim/Machine.h>
#include <sim/Process.h>
#include <sim/User.h>
#include <windows.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTabBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;

const sim::UserIdentity kAlice{"alice", false, 2, {0x4301, 0}};

// A small form with a text of every kind the translation reaches.
struct TSmallForm {
    TSmallForm() {
        Form.setWindowTitle("Settings");
        auto* layout = new QVBoxLayout(&Form);
        Label = new QLabel("Disk Usage", &Form);
        Button = new QPushButton("&Add", &Form);
        Button->setToolTip("Add a New Disk");
        Group = new QGroupBox("General", &Form);
        Edit = new QLineEdit(&Form);
        Edit->setPlaceholderText("Image File");
        Edit->setText("Delete"); // what a user typed stays
        Combo = new QComboBox(&Form);
        Combo->addItems({"At Logon", "At Startup"});
        Combo->setCurrentIndex(1);
        Tabs = new QTabBar(&Form);
        Tabs->addTab("Letter");
        Tabs->addTab("File System");
        Tree = new QTreeWidget(&Form);
        Tree->setHeaderLabels({"Letter", "Size (MB)"});
        Bar = new QMenuBar(&Form);
        Menu = Bar->addMenu("Help");
        Action = Menu->addAction("About");
        Quit = new QAction("Quit", &Form);
        Quit->setToolTip("Mount All Disks");
        Tool = new QToolButton(&Form);
        Tool->setDefaultAction(Quit);
        Languages = Bar->addMenu("Language");
        for (QWidget* w : std::initializer_list<QWidget*>{Label, Button, Group, Edit, Combo, Tabs, Tree, Tool})
            layout->addWidget(w);
    }

    QDialog Form;
    QLabel* Label;
    QPushButton* Button;
    QGroupBox* Group;
    QLineEdit* Edit;
    QComboBox* Combo;
    QTabBar* Tabs;
    QTreeWidget* Tree;
    QMenuBar* Bar;
    QMenu* Menu;
    QAction* Action;
    QAction* Quit;
    QToolButton* Tool;
    QMenu* Languages;
};

class Languages : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(fs::path(sim::HostDriveFolder('C')) / "Users" / "alice");
        // The test's own thread is a thread of alice's program, as the manager's main thread is.
        process_ = std::make_unique<sim::UserProcess>("memgui.exe", kAlice);
        thread_ = std::make_unique<sim::HostedUserThread>(*process_, [](const sim::UserApc&) {});
    }
    void TearDown() override {
        thread_.reset();
        process_.reset();
        machine_.Shutdown();
    }

    QString T(const char16_t* key) const { return QString::fromStdU16String(language_.Translate(key)); }

    // Every text of the form is the current language's translation of its English text.
    void ExpectTranslated(const TSmallForm& f, const std::map<std::u16string, QString>& overrides = {}) const {
        const auto expected = [&](const char16_t* key) {
            const auto o = overrides.find(key);
            return o != overrides.end() ? o->second : T(key);
        };
        EXPECT_EQ(f.Form.windowTitle(), expected(u"Settings"));
        EXPECT_EQ(f.Label->text(), expected(u"Disk Usage"));
        EXPECT_EQ(f.Button->text(), expected(u"Add"));
        EXPECT_EQ(f.Button->toolTip(), expected(u"Add a New Disk"));
        EXPECT_EQ(f.Group->title(), expected(u"General"));
        EXPECT_EQ(f.Edit->placeholderText(), expected(u"Image File"));
        EXPECT_EQ(f.Edit->text(), "Delete");
        EXPECT_EQ(f.Combo->itemText(0), expected(u"At Logon"));
        EXPECT_EQ(f.Combo->itemText(1), expected(u"At Startup"));
        EXPECT_EQ(f.Combo->currentIndex(), 1);
        EXPECT_EQ(f.Tabs->tabText(0), expected(u"Letter"));
        EXPECT_EQ(f.Tabs->tabText(1), expected(u"File System"));
        EXPECT_EQ(f.Tree->headerItem()->text(0), expected(u"Letter"));
        EXPECT_EQ(f.Tree->headerItem()->text(1), expected(u"Size (MB)"));
        EXPECT_EQ(f.Menu->title(), expected(u"Help"));
        EXPECT_EQ(f.Action->text(), expected(u"About"));
        EXPECT_EQ(f.Quit->text(), expected(u"Quit"));
        EXPECT_EQ(f.Quit->toolTip(), expected(u"Mount All Disks"));
        EXPECT_EQ(f.Tool->text(), f.Quit->text()) << "the button shows its action";
        EXPECT_EQ(f.Languages->title(), expected(u"Language"));
    }

    sim::Machine machine_;
    std::unique_ptr<sim::UserProcess> process_;
    std::unique_ptr<sim::HostedUserThread> thread_;
    lang::TEmbeddedResources resources_;
    lang::TLanguage language_{resources_, 0x0409};
};

QAction* Item(TLanguageMenu& menu, const QString& name) {
    for (QAction* action : menu.Menu()->actions())
        if (action->data().toString() == name) return action;
    return nullptr;
}

std::u16string StoredLanguage() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return u"-";
    char16_t buffer[64] = {};
    DWORD type = 0, size = sizeof(buffer);
    const LSTATUS error = RegQueryValueExW(key, u"Language", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return error == ERROR_SUCCESS ? std::u16string(buffer) : u"-";
}

// Built-in, then another built-in, a user's file, a built-in again and back: every text of the form follows,
// also from the file's language, and only the built-in choices are stored.
TEST_F(Languages, SwitchingBackAndForthTranslatesTheWholeFormEveryTime) {
    TSmallForm f;
    TUserSettings settings(language_);
    settings.Load();
    TLanguageMenu menu(f.Languages, language_);
    std::vector<bool> reports;
    QObject::connect(&menu, &TLanguageMenu::LanguageChanged, [&](bool store) {
        reports.push_back(store);
        TranslateComponentTree(&f.Form, language_);
        if (store) settings.Save();
    });

    menu.Build();
    EXPECT_EQ(reports, std::vector<bool>{true}) << "the current language is clicked at once";
    EXPECT_EQ(StoredLanguage(), u"English");
    ASSERT_EQ(f.Languages->actions().size(), 18);
    EXPECT_EQ(menu.CheckedItem(), Item(menu, "English"));
    ExpectTranslated(f);
    EXPECT_EQ(f.Button->text(), "Add") << "hot-key markers go";

    Item(menu, "German")->trigger();
    EXPECT_EQ(language_.CurrentName(), u"German");
    EXPECT_EQ(StoredLanguage(), u"German");
    ExpectTranslated(f);
    EXPECT_NE(f.Label->text(), "Disk Usage");
    EXPECT_EQ(Item(menu, "German")->text(), "German") << "language names are not translated";

    std::ofstream(fs::path(sim::HostDriveFolder('C')) / "Users" / "alice" / "mine.ini", std::ios::binary)
        << "[Mine]\r\nDisk Usage=Belegung meiner Scheibe\r\nAdd=Dazu\r\nAt Startup=Beim Hochfahren\r\n"
           "Quit=Schluss\r\nSettings=Einstellerei\r\n";
    menu.LoadFile("C:\\Users\\alice\\mine.ini");
    EXPECT_EQ(reports.back(), false);
    EXPECT_EQ(StoredLanguage(), u"German") << "a file's language is never stored";
    ASSERT_NE(menu.CheckedItem(), nullptr);
    EXPECT_EQ(menu.CheckedItem()->text(), "Mine");
    ExpectTranslated(f, {{u"Disk Usage", "Belegung meiner Scheibe"},
                         {u"Add", "Dazu"},
                         {u"At Startup", "Beim Hochfahren"},
                         {u"Quit", "Schluss"},
                         {u"Settings", "Einstellerei"}});
    EXPECT_EQ(f.Group->title(), "General") << "a key the file lacks is English";

    // From the file's texts into Russian: nothing stays in the file's language.
    Item(menu, "Russian")->trigger();
    EXPECT_FALSE(language_.CustomFileLoaded());
    EXPECT_EQ(StoredLanguage(), u"Russian");
    EXPECT_EQ(f.Languages->actions().size(), 18) << "the file's item is gone";
    ExpectTranslated(f);
    EXPECT_EQ(f.Label->text(), T(u"Disk Usage"));

    // A text the program sets meanwhile is translated from then on.
    f.Label->setText("Quit");
    Item(menu, "English")->trigger();
    EXPECT_EQ(f.Label->text(), "Quit");
    f.Label->setText("Disk Usage");
    ExpectTranslated(f);
}

TEST_F(Languages, ARefusedLanguageFileLeavesTheMenuAndTheLanguage) {
    TSmallForm f;
    TLanguageMenu menu(f.Languages, language_);
    menu.Build();
    Item(menu, "French")->trigger();
    EXPECT_THROW(menu.LoadFile("C:\\Users\\alice\\missing.ini"), lang::ELanguageError);
    EXPECT_EQ(language_.CurrentName(), u"French");
    EXPECT_EQ(menu.CheckedItem(), Item(menu, "French"));
}

// Rounding to the nearest, ties to even; a form grows on both sides; children placed without a layout move
// and widen by their anchors; a widget whose parts place themselves keeps its parts.
TEST(FormScaling, ScaleControlFollowsAnchorsAndRoundsTiesToEven) {
    QWidget form;
    form.setGeometry(200, 100, 101, 80);
    auto* left = new QWidget(&form);
    left->setGeometry(10, 5, 50, 10); // 12.5 -> 12, 62.5 -> 62
    auto* right = new QWidget(&form);
    right->setGeometry(14, 20, 30, 10);
    right->setProperty(kAnchorsProperty, int(Qt::AlignRight)); // stays
    auto* both = new QWidget(&form);
    both->setGeometry(14, 35, 30, 10); // 17.5 -> 18, width kept
    both->setProperty(kAnchorsProperty, int(Qt::AlignLeft | Qt::AlignRight));
    auto* composite = new QWidget(&form);
    composite->setGeometry(2, 50, 6, 10);
    composite->setProperty(kPlacesPartsProperty, true);
    auto* part = new QWidget(composite);
    part->setGeometry(2, 0, 2, 5);
    ScaleControl(&form, 1.25);
    EXPECT_EQ(form.geometry(), QRect(200 - 12, 100, 126, 80)); // 126.25 -> 126; 25.25 -> 25, half 12
    EXPECT_EQ(left->geometry(), QRect(12, 5, 62, 10));
    EXPECT_EQ(right->geometry(), QRect(14, 20, 30, 10));
    EXPECT_EQ(both->geometry(), QRect(18, 35, 30, 10));
    EXPECT_EQ(composite->geometry(), QRect(2, 50, 8, 10)); // 2.5 -> 2, 7.5 -> 8
    EXPECT_EQ(part->geometry(), QRect(2, 0, 2, 5));

    QWidget german;
    german.setGeometry(300, 0, 101, 10);
    ScaleControl(&german, 1.3); // 131.3 -> 131, 30.3 -> 30
    EXPECT_EQ(german.geometry(), QRect(285, 0, 131, 10));
}

// The parts of Qt's composite controls are the controls' own: widening a form leaves them where their control
// put them, also when the control itself keeps its size (a spin box's line edit would cover its arrows).
TEST(FormScaling, CompositeControlsKeepTheirParts) {
    QWidget form;
    auto* layout = new QVBoxLayout(&form);
    auto* spin = new QSpinBox(&form);
    auto* combo = new QComboBox(&form);
    combo->setEditable(true);
    combo->addItem("C:\\Users\\alice\\AppData\\Local\\Temp");
    auto* text = new QPlainTextEdit(&form);
    auto* list = new QTreeWidget(&form);
    list->setHeaderLabels({"Image File", "Drive"});
    for (QWidget* control : std::initializer_list<QWidget*>{spin, combo, text, list}) {
        control->setFixedWidth(160); // the form's layout keeps the control's width
        layout->addWidget(control, 0, Qt::AlignLeft);
    }
    form.show();
    QApplication::processEvents();
    ASSERT_TRUE(guitest::PartsInPlace(&form));
    const int width = form.width();
    ScaleControl(&form, 1.3);
    QApplication::processEvents();
    EXPECT_EQ(form.width(), static_cast<int>(std::nearbyint(width * 1.3)));
    EXPECT_TRUE(guitest::PartsInPlace(&form));
}

TEST_F(Languages, FormsAreWidenedOnceAndTranslatedAtEveryShowing) {
    QWidget mainWindow;
    TFormTranslator translator(&mainWindow, language_);
    language_.SetLanguage(u"German");
    QDialog dialog;
    dialog.setWindowTitle("About");
    dialog.setGeometry(100, 100, 200, 100);
    dialog.show();
    EXPECT_EQ(dialog.width(), 260);
    EXPECT_EQ(dialog.windowTitle(), T(u"About"));
    dialog.hide();
    language_.SetLanguage(u"Polish");
    dialog.show();
    EXPECT_EQ(dialog.width(), 260) << "widened once";
    EXPECT_EQ(dialog.windowTitle(), T(u"About"));
    dialog.hide();

    language_.SetLanguage(u"English");
    QDialog plain;
    plain.setGeometry(100, 100, 200, 100);
    plain.show();
    EXPECT_EQ(plain.width(), 200) << "scale 1: not widened";
    plain.hide();

    mainWindow.setGeometry(0, 0, 300, 100);
    mainWindow.setWindowTitle("Quit");
    language_.SetLanguage(u"German");
    mainWindow.show();
    EXPECT_EQ(mainWindow.width(), 300) << "the main window has its own layout routine";
    EXPECT_EQ(mainWindow.windowTitle(), "Quit");
    mainWindow.hide();
    EXPECT_EQ(MainWindowWidth(language_), 884);
}

// A dialog widened for its language opens where Qt places it, centred over its owner and on the screen: it
// grows on both sides of the place it would have had, for the program's own hook and for the add dialog's.
TEST_F(Languages, AWidenedDialogOpensCentredOverItsOwner) {
    TAddDiskMachine machine;
    machine.AvailableMemory = [] { return uint64_t{16384} << 20; };
    machine.FreeDriveLetters = [] { return std::set<char>{'R', 'S'}; };
    machine.FileExists = [](const std::string&) { return false; };
    machine.FileSize = [](const std::string&) { return int64_t{0}; };
    machine.HighestNumaNode = [] { return std::optional<uint32_t>(0); };
    machine.Windows8OrLater = [] { return true; };
    for (const char16_t* name : {u"English", u"German", u"Japanese"}) {
        SCOPED_TRACE(QString::fromStdU16String(name).toStdString());
        lang::Lang().SetLanguage(name);
        QWidget owner;
        owner.setGeometry(60, 80, 680, 425);
        owner.show();
        TFormTranslator translator(&owner);
        QDialog plain(&owner);
        auto* layout = new QVBoxLayout(&plain);
        layout->addWidget(new QLabel(QStringLiteral("R: 1024 MB"), &plain)); // the same in every language
        TfmAddDisk add(&owner, 0, machine);
        for (QDialog* dialog : {&plain, static_cast<QDialog*>(&add)}) {
            SCOPED_TRACE(dialog->metaObject()->className());
            dialog->show();
            QApplication::processEvents();
            EXPECT_EQ(dialog->width(),
                      static_cast<int>(std::nearbyint(dialog->sizeHint().width() * lang::Lang().WindowScale())));
            EXPECT_TRUE(dialog->screen()->availableGeometry().contains(dialog->geometry()))
                << dialog->x() << "," << dialog->y();
            EXPECT_LE(std::abs(dialog->geometry().center().x() - owner.geometry().center().x()), 1);
            dialog->hide();
        }
    }
    lang::Lang().SetLanguage(u"English");
}

TEST(FormScaling, ColumnsGrowToTheirHeaderTextAndNeverShrink) {
    QTreeWidget tree;
    tree.setHeaderLabels({"Disk Usage", "A"});
    tree.setColumnWidth(0, 20);
    tree.setColumnWidth(1, 300);
    WidenColumnsForHeaders(&tree);
    const int text = QFontMetrics(tree.font()).horizontalAdvance("Disk Usage");
    EXPECT_EQ(tree.columnWidth(0), static_cast<int>(std::nearbyint(1.25 * text)));
    EXPECT_EQ(tree.columnWidth(1), 300);
}

// Columns grow to their rows' texts from the left while the list has room, the stretching last column keeping
// room for its header; a column wider than its texts stays as wide.
TEST(FormScaling, ColumnsGrowToTheirRowsWhereTheListHasRoom) {
    QTreeWidget tree;
    tree.setHeaderLabels({"Drive", "Creation", "Flags", "Image File"});
    tree.setRootIsDecorated(false);
    new QTreeWidgetItem(&tree, {"R:", "At Logon, saved to its image every hour", "P", "C:\\Images\\r.img"});
    for (int column = 0; column < 3; ++column) tree.setColumnWidth(column, 60);
    tree.resize(400, 200);
    tree.show();
    QApplication::processEvents();
    const QAbstractItemView& rows = tree;
    const int room = tree.viewport()->width();
    const int header =
        static_cast<int>(std::nearbyint(1.25 * QFontMetrics(tree.font()).horizontalAdvance("Image File")));
    ASSERT_GT(rows.sizeHintForColumn(1), room - 180 - header) << "the fixture leaves too much room";
    WidenColumnsToContents(&tree);
    EXPECT_EQ(tree.columnWidth(0), 60) << "wide enough";
    EXPECT_EQ(tree.columnWidth(1), room - 120 - header) << "as far as the room goes";
    EXPECT_EQ(tree.columnWidth(2), 60);

    tree.resize(1200, 200);
    QApplication::processEvents();
    WidenColumnsToContents(&tree);
    EXPECT_EQ(tree.columnWidth(1), rows.sizeHintForColumn(1)) << "its whole text";
}

// The tool bar's captions fit its buttons in every language: none is wider, in the program's font, than 1.4 times
// the English caption (a little beyond the largest window scale), or than a 62-pixel button when that is wider.
TEST(LanguageData, ToolBarCaptionsFitTheirButtons) {
    lang::TEmbeddedResources resources;
    lang::TLanguage language(resources, 0x0409);
    const QFontMetrics metrics(QApplication::font());
    std::vector<std::u16string> names;
    language.ListLanguages(names);
    for (const char16_t* key :
         {u"Add", u"Delete", u"Refresh", u"Mount", u"Unmount", u"Save to Image", u"User Manual"}) {
        const int english = metrics.horizontalAdvance(QString::fromStdU16String(key));
        const int limit = static_cast<int>(std::max(62, english) * 1.4);
        for (const std::u16string& name : names) {
            language.SetLanguage(name);
            const QString caption = QString::fromStdU16String(language.Translate(key));
            EXPECT_LE(metrics.horizontalAdvance(caption), limit)
                << Utf16ToUtf8(name) << ": " << caption.toStdString() << " for " << Utf16ToUtf8(key);
        }
    }
}

} // namespace
