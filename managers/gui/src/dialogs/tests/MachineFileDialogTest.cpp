// The program's file dialog on a running machine: a folder of C: filled through the machine's own calls is
// listed folders first, then the files the filter lets through, in Explorer's order; the dialog moves into
// folders, up and back; Open answers an existing file's machine path and refuses a missing one, Save adds the
// default suffix and refuses a folder that is not there; the prompt service shows it; and its pictures in
// English, German and Japanese, with no text cut off.
#include "MachineUser.h"

#include <windows.h>

#include "FileNameEdit.h"
#include "FileNameFilter.h"
#include "FilePrompt.h"
#include "MachineFileDialog.h"
#include "MachinePath.h"
#include "Prompt.h"
#include "ScreenshotCompare.h"

#include "core/Lang.h"

#include <sim/Process.h>

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <chrono>
#include <filesystem>
#include <set>

namespace {

namespace fs = std::filesystem;

const std::string kFolder = "C:\\Users\\alice\\imgs";
const char* kFilter = "Quillbarrow Volume Image (*.img);;All files (*.*)";

class TRecordingPrompt final : public IPrompt {
public:
    TPromptResult Show(const TPromptRequest& request) override {
        Shown.push_back(request);
        return {};
    }
    std::vector<TPromptRequest> Shown;
};

// The rows the list shows now, in order.
std::vector<std::string> ShownNames(const TMachineFileDialog& dialog) {
    std::vector<std::string> names;
    for (int i = 0; i < dialog.lvFiles->topLevelItemCount(); i++)
        if (!dialog.lvFiles->topLevelItem(i)->isHidden())
            names.push_back(dialog.lvFiles->topLevelItem(i)->text(0).toStdString());
    return names;
}

QTreeWidgetItem* Row(const TMachineFileDialog& dialog, const char* name) {
    const QList<QTreeWidgetItem*> found = dialog.lvFiles->findItems(QString::fromUtf8(name), Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.front();
}

class MachineFileDialog : public guitest::TMachineUserTest {
protected:
    void SetUp() override {
        // Alice's profile is there as on any machine she has logged on to; her folder in it is made through
        // the machine: two folders, images and other files.
        fs::create_directories(fs::path(sim::HostDriveFolder('C')) / "Users" / "alice");
        for (const char* folder :
             {"C:\\Users\\alice\\imgs", "C:\\Users\\alice\\imgs\\sub", "C:\\Users\\alice\\imgs\\Zeta"})
            ASSERT_TRUE(CreateDirectoryW(Utf16(folder).c_str(), nullptr)) << folder << ": " << GetLastError();
        for (const auto& [name, bytes] : std::vector<std::pair<std::string, DWORD>>{{"disk10.img", 5000},
                                                                                    {"disk9.img", 1},
                                                                                    {"B.IMG", 0},
                                                                                    {"notes.txt", 2048},
                                                                                    {"a", 3},
                                                                                    {"sub\\inner.img", 10}})
            MakeFile(kFolder + "\\" + name, bytes);
    }

    static std::u16string Utf16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

    static void MakeFile(const std::string& path, DWORD bytes) {
        HANDLE file = CreateFileW(Utf16(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
        const std::string data(bytes, 'x');
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file, data.data(), bytes, &written, nullptr));
        CloseHandle(file);
    }

    static TFilePromptRequest Request(TFilePromptKind kind, const std::string& fileName = kFolder + "\\x.img") {
        return {kind, nullptr, kFilter, "img", fileName};
    }

    // Types the name and clicks Open or Save.
    static void Type(TMachineFileDialog& dialog, const std::string& name) {
        dialog.leFileName->setText(QString::fromStdString(name));
        dialog.btAccept->click();
    }

    TRecordingPrompt Prompts;
    TScopedPrompt PromptScope{Prompts};
};

TEST_F(MachineFileDialog, ListsFoldersThenMatchingFilesInExplorersOrder) {
    TMachineFileDialog dialog(Request(TFilePromptKind::Open));
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Open");
    EXPECT_EQ(dialog.Folder(), kFolder) << "it starts in the folder of the name given";
    EXPECT_EQ(dialog.leFileName->text().toStdString(), "x.img");
    ASSERT_EQ(dialog.cmbFilter->count(), 2);
    EXPECT_EQ(dialog.cmbFilter->itemText(0).toStdString(), "Quillbarrow Volume Image (*.img)");
    EXPECT_EQ(ShownNames(dialog), (std::vector<std::string>{"sub", "Zeta", "B.IMG", "disk9.img", "disk10.img"}));
    dialog.cmbFilter->setCurrentIndex(1);
    EXPECT_EQ(ShownNames(dialog),
              (std::vector<std::string>{"sub", "Zeta", "a", "B.IMG", "disk9.img", "disk10.img", "notes.txt"}));

    // Sizes in whole kilobytes rounded up, none for a folder; the time of the last write.
    const std::pair<const char*, const char*> sizes[] = {
        {"disk10.img", "5 KB"}, {"disk9.img", "1 KB"}, {"B.IMG", "0 KB"}, {"notes.txt", "2 KB"}, {"sub", ""}};
    for (const auto& [name, size] : sizes) {
        SCOPED_TRACE(name);
        QTreeWidgetItem* row = Row(dialog, name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->text(1).toStdString(), size);
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d$")).match(row->text(2)).hasMatch())
            << row->text(2).toStdString();
    }

    // "Look in": every drive of the machine, the folder's parents below its own drive.
    std::vector<std::string> lookIn;
    for (int i = 0; i < dialog.cmbLookIn->count(); i++) lookIn.push_back(dialog.cmbLookIn->itemText(i).toStdString());
    const auto c = std::find(lookIn.begin(), lookIn.end(), "C:\\");
    ASSERT_NE(c, lookIn.end());
    EXPECT_EQ(std::vector<std::string>(c, c + 4),
              (std::vector<std::string>{"C:\\", "  Users", "    alice", "      imgs"}));
    EXPECT_EQ(dialog.cmbLookIn->currentData().toString().toStdString(), kFolder);
    std::set<std::string> roots;
    for (int i = 0; i < dialog.cmbLookIn->count(); i++) {
        const std::string path = dialog.cmbLookIn->itemData(i).toString().toStdString();
        if (path.size() == 3) roots.insert(path);
    }
    std::set<std::string> drives;
    const DWORD mask = GetLogicalDrives();
    for (int letter = 0; letter < 26; letter++)
        if (mask & (1u << letter)) drives.insert(std::string(1, char('A' + letter)) + ":\\");
    EXPECT_EQ(roots, drives);
}

// Into a folder by a double click or by its typed name, up, back, and to a drive by "Look in".
TEST_F(MachineFileDialog, MovesIntoFoldersUpAndBack) {
    TMachineFileDialog dialog(Request(TFilePromptKind::Open));
    EXPECT_FALSE(dialog.btBack->isEnabled());
    emit dialog.lvFiles->itemActivated(Row(dialog, "sub"), 0);
    EXPECT_EQ(dialog.Folder(), kFolder + "\\sub");
    EXPECT_EQ(ShownNames(dialog), std::vector<std::string>{"inner.img"});
    dialog.btUp->click();
    EXPECT_EQ(dialog.Folder(), kFolder);
    dialog.btBack->click();
    EXPECT_EQ(dialog.Folder(), kFolder + "\\sub");
    dialog.btBack->click();
    EXPECT_EQ(dialog.Folder(), kFolder);
    EXPECT_FALSE(dialog.btBack->isEnabled());

    Type(dialog, "zeta");
    EXPECT_EQ(dialog.result(), QDialog::Rejected) << "a folder's name opens the folder";
    EXPECT_EQ(dialog.Folder(), kFolder + "\\zeta");
    EXPECT_TRUE(ShownNames(dialog).empty());
    EXPECT_TRUE(dialog.leFileName->text().isEmpty());
    Type(dialog, "..\\sub");
    EXPECT_EQ(dialog.Folder(), kFolder + "\\sub");

    const int drive = dialog.cmbLookIn->findData(QStringLiteral("C:\\"));
    ASSERT_GE(drive, 0);
    dialog.cmbLookIn->activated(drive);
    EXPECT_EQ(dialog.Folder(), "C:\\");
    EXPECT_FALSE(dialog.btUp->isEnabled()) << "a root has no parent";
    const std::vector<std::string> root = ShownNames(dialog);
    EXPECT_NE(std::find(root.begin(), root.end(), "Users"), root.end());

    // A folder that cannot be listed is reported and the dialog stays where it was.
    EXPECT_FALSE(dialog.OpenFolder("Q:\\"));
    EXPECT_EQ(dialog.Folder(), "C:\\");
    ASSERT_EQ(Prompts.Shown.size(), 1u);
    EXPECT_EQ(Prompts.Shown[0].Text, "Q:\\ is not accessible.");
}

TEST_F(MachineFileDialog, OpenAnswersAnExistingFileAndSaveAddsTheSuffix) {
    struct Case {
        TFilePromptKind Kind;
        std::string Typed;
        std::string Chosen; // empty: refused with the message
        std::string Message;
    };
    const std::string folder = kFolder + "\\";
    const Case cases[] = {
        {TFilePromptKind::Open, "disk9.img", folder + "disk9.img", ""},
        {TFilePromptKind::Open, "c:/Users/alice/imgs/B.IMG", "c:\\Users\\alice\\imgs\\B.IMG", ""},
        {TFilePromptKind::Open, "sub\\inner.img", folder + "sub\\inner.img", ""},
        {TFilePromptKind::Open, "a", folder + "a", ""}, // no suffix is added to an existing name
        {TFilePromptKind::Open, "nothere.img", "",
         folder + "nothere.img\nFile not found.\nCheck the file name and try again."},
        {TFilePromptKind::Open, "disk9", "", folder + "disk9\nFile not found.\nCheck the file name and try again."},
        {TFilePromptKind::Save, "new", folder + "new.img", ""},
        {TFilePromptKind::Save, "new.bin", folder + "new.bin", ""},
        {TFilePromptKind::Save, "disk9.img", folder + "disk9.img", ""}, // replacing is the caller's question
        {TFilePromptKind::Save, "C:\\Users\\alice\\fresh", "C:\\Users\\alice\\fresh.img", ""},
        {TFilePromptKind::Save, "missing\\x", "",
         folder + "missing\nPath does not exist.\nCheck the path and try again."},
        {TFilePromptKind::Save, "Q:\\x.img", "", "Q:\\\nPath does not exist.\nCheck the path and try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Typed);
        Prompts.Shown.clear();
        TMachineFileDialog dialog(Request(c.Kind));
        Type(dialog, c.Typed);
        EXPECT_EQ(dialog.result(), c.Chosen.empty() ? QDialog::Rejected : QDialog::Accepted);
        EXPECT_EQ(dialog.ChosenFile(), c.Chosen);
        if (c.Message.empty()) {
            EXPECT_TRUE(Prompts.Shown.empty());
        } else {
            ASSERT_EQ(Prompts.Shown.size(), 1u);
            EXPECT_EQ(Prompts.Shown[0].Icon, TPromptIcon::Warning);
            EXPECT_EQ(Prompts.Shown[0].Text, c.Message);
        }
    }
    EXPECT_FALSE(fs::exists(fs::path(sim::HostDriveFolder('C')) / "Users" / "alice" / "imgs" / "new.img"))
        << "the dialog only names the file";

    // A row chosen in the list gives its name; a double click on a file opens it.
    TMachineFileDialog dialog(Request(TFilePromptKind::Open));
    dialog.lvFiles->setCurrentItem(Row(dialog, "disk10.img"));
    EXPECT_EQ(dialog.leFileName->text().toStdString(), "disk10.img");
    emit dialog.lvFiles->itemActivated(Row(dialog, "B.IMG"), 0);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.ChosenFile(), folder + "B.IMG");
}

// The messages in another language: each of their lines is translated, the path stands as it is.
TEST_F(MachineFileDialog, MessagesAreTranslatedLineByLine) {
    lang::Lang().SetLanguage(u"German");
    const std::string folder = kFolder + "\\";
    const struct {
        TFilePromptKind Kind;
        std::string Typed;
        std::string Message;
    } cases[] = {
        {TFilePromptKind::Open, "nothere.img",
         folder + "nothere.img\nDie Datei wurde nicht gefunden.\n"
                  "Überprüfen Sie den Dateinamen, und wiederholen Sie den Vorgang."},
        {TFilePromptKind::Save, "missing\\x",
         folder + "missing\nDer Pfad ist nicht vorhanden.\nÜberprüfen Sie den Pfad, und wiederholen Sie den Vorgang."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Typed);
        Prompts.Shown.clear();
        TMachineFileDialog dialog(Request(c.Kind));
        Type(dialog, c.Typed);
        ASSERT_EQ(Prompts.Shown.size(), 1u);
        EXPECT_EQ(Prompts.Shown[0].Text, c.Message);
    }
    Prompts.Shown.clear();
    TMachineFileDialog dialog(Request(TFilePromptKind::Open));
    EXPECT_FALSE(dialog.OpenFolder("Q:\\"));
    ASSERT_EQ(Prompts.Shown.size(), 1u);
    EXPECT_EQ(Prompts.Shown[0].Text, "Auf Q:\\ kann nicht zugegriffen werden.");
    lang::Lang().SetLanguage(u"English");
}

// The program's file prompt is this dialog: a file-name field's browse button shows it and takes its answer.
TEST_F(MachineFileDialog, TheFilePromptShowsTheDialog) {
    TFileNameEdit edit(TFilePromptKind::Open);
    edit.Filter = kFilter;
    edit.DefaultSuffix = "img";
    edit.SetFileName(kFolder + "\\disk9.img");
    std::string started;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<TMachineFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr) << "the machine's dialog is up";
        started = dialog->Folder();
        Type(*dialog, "disk10.img");
    });
    edit.Button->click();
    EXPECT_EQ(started, kFolder);
    EXPECT_EQ(edit.FileName(), kFolder + "\\disk10.img");

    QTimer::singleShot(0, [] {
        auto* dialog = qobject_cast<TMachineFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialog->btCancel->click();
    });
    EXPECT_EQ(FilePrompt().Ask(Request(TFilePromptKind::Save)), std::nullopt);
}

TEST(FileNameFilters, ParsedFromQtsFormAndMatchedWithoutCase) {
    const std::vector<TFileNameFilter> filters =
        ParseFileNameFilters(QStringLiteral("Images (*.img *.vhd);;Settings (*.ini;*.cfg);;*.txt;;All (*.*)"));
    ASSERT_EQ(filters.size(), 4u);
    EXPECT_EQ(filters[0].Text.toStdString(), "Images (*.img *.vhd)");
    EXPECT_EQ(filters[0].Patterns, (QStringList{"*.img", "*.vhd"}));
    EXPECT_EQ(filters[1].Patterns, (QStringList{"*.ini", "*.cfg"}));
    EXPECT_EQ(filters[2].Patterns, QStringList{"*.txt"});
    EXPECT_EQ(ParseFileNameFilters({}).front().Patterns, QStringList{"*.*"});

    struct Case {
        const char* Name;
        const char* Pattern;
        bool Matches;
    };
    const Case cases[] = {
        {"DISK.IMG", "*.img", true},
        {"disk.img.bak", "*.img", false},
        {"noext", "*.*", true},
        {"a.img", "?.img", true},
        {"ab.img", "?.img", false},
        {"image", "im*e", true},
        {"\u00c9t\u00e9.img", "\u00e9t\u00e9.*", true},
        {"x.im", "*.img", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + " " + c.Pattern);
        EXPECT_EQ(MatchesFileNamePatterns(QString::fromUtf8(c.Name), {QString::fromUtf8(c.Pattern)}), c.Matches);
    }
}

TEST(MachinePaths, TypedNamesAreReadFromTheFolder) {
    struct Case {
        const char* Folder;
        const char* Typed;
        const char* Resolved;
        const char* Parent;
    };
    const Case cases[] = {
        {"C:\\Images", "a.img", "C:\\Images\\a.img", "C:\\Images"},
        {"C:\\", "a.img", "C:\\a.img", "C:\\"},
        {"C:\\Images", "d:/x/y.img", "d:\\x\\y.img", "d:\\x"},
        {"C:\\Images\\sub", "..\\..\\b.img", "C:\\b.img", "C:\\"},
        {"C:\\Images", "..\\..\\..\\b.img", "C:\\b.img", "C:\\"}, // never above the root
        {"C:\\Images", "\\top\\c.img", "C:\\top\\c.img", "C:\\top"},
        {"C:\\Images", ".\\sub\\", "C:\\Images\\sub", "C:\\Images"},
        {"C:\\Images", "", "C:\\Images", "C:\\"},
        {"\\\\srv\\share\\dir", "e.img", "\\\\srv\\share\\dir\\e.img", "\\\\srv\\share\\dir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Folder) + " + " + c.Typed);
        const std::string resolved = ResolveMachinePath(c.Folder, c.Typed);
        EXPECT_EQ(resolved, c.Resolved);
        EXPECT_EQ(MachineParentFolder(resolved), c.Parent);
    }
    EXPECT_EQ(MachineParentFolder("C:\\"), "");
    EXPECT_EQ(MachineParentFolder("\\\\srv\\share\\"), "");
}

// Every label and button is as wide as its text needs, and so is every column title of the list.
void ExpectNoTextCutOff(const TMachineFileDialog& dialog) {
    for (QWidget* widget : dialog.findChildren<QWidget*>()) {
        if (!widget->isVisible() || !(qobject_cast<QLabel*>(widget) || qobject_cast<QPushButton*>(widget))) continue;
        EXPECT_GE(widget->width(), widget->minimumSizeHint().width())
            << widget->property("text").toString().toStdString();
    }
    const QHeaderView* header = dialog.lvFiles->header();
    for (int i = 0; i < header->count(); i++) {
        const QString title = dialog.lvFiles->headerItem()->text(i);
        EXPECT_GE(header->sectionSize(i), header->fontMetrics().horizontalAdvance(title) + 8) << title.toStdString();
    }
}

TEST_F(MachineFileDialog, Screenshots) {
    // The files' times fixed for a picture that is the same on every run: the machine reports the host file's
    // own time, shown in the machine's time zone (UTC without a bias in its registry).
    using namespace std::chrono;
    const auto when =
        file_clock::from_sys(time_point_cast<seconds>(sys_days{2023y / March / 14} + hours(9) + minutes(26)));
    const fs::path host = fs::path(sim::HostDriveFolder('C')) / "Users" / "alice" / "imgs";
    for (const auto& entry : fs::directory_iterator(host)) fs::last_write_time(entry.path(), when);
    // English, and the languages the dialogs are widened for with the longest words and with another script.
    struct Case {
        const char16_t* Language;
        TFilePromptKind Kind;
        const char* Picture;
    };
    const Case cases[] = {
        {u"English", TFilePromptKind::Open, "machine-file-dialog-en"},
        {u"German", TFilePromptKind::Open, "machine-file-dialog-de"},
        {u"German", TFilePromptKind::Save, "machine-file-dialog-save-de"},
        {u"Japanese", TFilePromptKind::Open, "machine-file-dialog-ja"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Picture);
        lang::Lang().SetLanguage(c.Language);
        TMachineFileDialog dialog(Request(c.Kind));
        EXPECT_EQ(Row(dialog, "disk9.img")->text(2).toStdString(), "2023-03-14 09:26");
        dialog.lvFiles->setCurrentItem(Row(dialog, "disk9.img"));
        dialog.show();
        QApplication::processEvents();
        ExpectNoTextCutOff(dialog);
        EXPECT_TRUE(guitest::MatchesStoredPicture(dialog.grab().toImage(), QString::fromUtf8(c.Picture)));
    }
    lang::Lang().SetLanguage(u"English");
}

} // namespace
