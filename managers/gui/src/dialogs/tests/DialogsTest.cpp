// The applications, TEMP folder, settings and about dialogs with scripted prompts and file choices; the TEMP
// checks and the start of the applications; all against the machine in-process, whose user alice runs the
// GUI thread, so that HKEY_CURRENT_USER and the shell are hers.
#include "AboutDialog.h"
#include "AutoLaunchDialog.h"
#include "AutoStartingApps.h"
#include "CommaText.h"
#include "CommonTree.h"
#include "ConfigFile.h"
#include "DarkShot.h"
#include "FilePrompt.h"
#include "Formatting.h"
#include "LanguageShots.h"
#include "MachineUser.h"
#include "ModalCtrl.h"
#include "NotPermitted.h"
#include "ScreenshotCompare.h"
#include "ScriptedPrompt.h"
#include "SettingsDialog.h"
#include "TempFolderDialog.h"
#include "TempFolderGuard.h"
#include "UserEnvironment.h"

#include "core/OSError.h"
#include "core/OSUtil.h"
#include "core/Text.h"
#include "core/UserVolume.h"

#include <win32sim/Win32Controls.h>
#include <windows.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTest>

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace {

using guitest::TScriptedPrompt;

// HKEY_CURRENT_USER\Environment of the thread's user: the value and its type, none when missing.
std::optional<std::pair<std::u16string, DWORD>> EnvironmentValue(const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Environment", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
    // The buffer holds 512 UTF-16 units and its size is passed in bytes, 1024, because
    // RegQueryValueExW counts bytes; the zero fill gives a shorter stored value its end.
    char16_t text[512] = {};
    DWORD type = 0, size = sizeof(text);
    // type receives the registry type of the value, so a caller can check that a folder was stored
    // as REG_EXPAND_SZ rather than as another type.
    const LSTATUS error = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    // The key is closed before the result is checked, so the handle is released on both the
    // success and the failure path.
    RegCloseKey(key);
    if (error != ERROR_SUCCESS) return {};
    // std::u16string(text) stops at the first zero unit, so the byte count returned in size is not
    // needed to build the string.
    return std::make_pair(std::u16string(text), type);
}

// Writes both TEMP and TMP of the thread's user as REG_EXPAND_SZ; an empty argument is stored as
// an empty string, not deleted, which the empty-values cases rely on.
void SetEnvironment(const char16_t* temp, const char16_t* tmp) {
    HKEY key = nullptr;
    // RegCreateKeyExW opens the key or creates it when absent; ASSERT_EQ returns from this void
    // function at once on failure, so nothing is written then.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Environment", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (auto [name, value] : {std::pair{u"TEMP", temp}, std::pair{u"TMP", tmp}})
        RegSetValueExW(key, name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value),
                       static_cast<DWORD>((std::u16string(value).size() + 1) * 2));
    RegCloseKey(key);
}

// Each test runs as the machine user set up by TMachineUserTest, and every message box the code
// shows is recorded in prompt_.Shown for the test to check.
class DialogsTest : public guitest::TMachineUserTest {
protected:
    void SetUp() override {
        // win32sim keeps its broadcasts and shell runs across tests; clearing both first lets each
        // test count only what it caused itself.
        win32sim::ClearBroadcasts();
        win32sim::ClearShellExecutions();
    }
    void TearDown() override {
        // Resetting the shell result undoes any SetShellExecuteResult a test installed before the
        // base class's own teardown runs.
        win32sim::SetShellExecuteResult({});
        guitest::TMachineUserTest::TearDown();
    }
    TScriptedPrompt prompt_;
    // scope_ is declared after prompt_, so it is built after the prompt it refers to and destroyed
    // before it.
    TScopedPrompt scope_{prompt_};
};

// Each case splits the stored text into items and joins them back; joined is null where the round
// trip must give the very same text.
TEST(CommaTextTest, SplitsAndJoinsAsTheStoredListsWereWritten) {
    struct Case {
        const char* text;
        std::vector<std::string> items;
        const char* joined; // written back; null: the same text
    };
    // A doubled quote inside quotes is one quote; a blank outside quotes splits like a comma but
    // is written back as one; an empty item is written back quoted, so a,,b returns as a,"",b.
    const Case cases[] = {
        {"a,\"b c\",d", {"a", "b c", "d"}, nullptr},
        {"\"x\"\"y\"", {"x\"y"}, nullptr},
        {"a b", {"a", "b"}, "a,b"},
        {"a,,b", {"a", "", "b"}, "a,\"\",b"},
        {"a,", {"a", ""}, "a,\"\""},
        {"", {}, nullptr},
        {"\"C:\\Users\\John Smith\\AppData\\Local\\Temp\",R:\\Temp",
         {"C:\\Users\\John Smith\\AppData\\Local\\Temp", "R:\\Temp"},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SplitCommaText(c.text), c.items);
        // Where joined is null the join must reproduce the text exactly, so only items that need
        // quotes get them: the path with a blank is quoted, R:\Temp is not.
        EXPECT_EQ(JoinCommaText(c.items), c.joined ? c.joined : c.text);
    }
}

TEST(AutoStartingAppsTest, CommandLinesSplitAtTheFirstBlankOutsideQuotes) {
    struct Case {
        const char* text;
        const char* file;
        const char* params;
    };
    // A quoted file name keeps its quotes in the file part; everything after the first blank
    // outside quotes is the parameters unchanged, so a  b leaves one leading blank in them.
    const Case cases[] = {
        {"\"C:\\Program Files\\x.exe\" -a b", "\"C:\\Program Files\\x.exe\"", "-a b"},
        {"C:\\Windows\\notepad.exe f", "C:\\Windows\\notepad.exe", "f"},
        {"C:\\Tools\\y.cmd", "C:\\Tools\\y.cmd", ""},
        {"a  b", "a", " b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Both outputs start as old, so a case in which SplitCommandLine leaves one of them unset
        // fails instead of passing on an empty default.
        std::string file = "old", params = "old";
        TAutoStartingApps::SplitCommandLine(c.text, file, params);
        EXPECT_EQ(file, c.file);
        EXPECT_EQ(params, c.params);
    }
}

TEST(TempFolderGuardTest, StorageKeepsTheRootOfADrive) {
    const std::pair<const char*, const char*> cases[] = {
        {"R:\\Temp\\", "R:\\Temp"},
        {"R:\\Temp/", "R:\\Temp"},
        {"R:\\Temp", "R:\\Temp"},
        {"R:\\", "R:\\"},
        {"R:/", "R:/"},
        {"R:", "R:"},
        {"", ""},
        {"R:\\Temp\\\\", "R:\\Temp\\"},
    };
    for (const auto& [typed, stored] : cases) EXPECT_EQ(TempFolderForStorage(typed), stored) << typed;
}

TEST(TempFolderGuardTest, DriveParts) {
    // The drive part is the letter with its colon in the case typed, or a UNC path's server and
    // share; an environment reference, a relative name or empty text has none.
    const std::pair<const char*, const char*> cases[] = {
        {"r:\\tmp", "r:"},
        {"R:", "R:"},
        {"\\\\srv\\share\\t", "\\\\srv\\share"},
        {"\\\\srv\\share", "\\\\srv\\share"},
        {"%USERPROFILE%\\x", ""},
        {"", ""},
        {"Temp", ""},
    };
    for (const auto& [path, drive] : cases) EXPECT_EQ(ExtractFileDrive(path), drive) << path;
}

TEST_F(DialogsTest, StartUpWarnings) {
    // Only a piece of each warning's text is matched, so the rest of its wording can change
    // without breaking these cases.
    const std::string kLocal = "drive letters for RAM volumes";
    const std::string kRoot = "root of a RAM disk";
    struct Case {
        const char* name;
        bool localLinks, rootWarning;
        const char *temp, *tmp;
        std::vector<std::string> shown; // a piece of each warning, in order
    };
    // localLinks enables the private-letters warning and rootWarning the root one; either shows
    // only when TEMP or TMP is on a RAM disk, letter case aside, and the root one only for a bare
    // root, with or without backslash, shown after the other.
    const Case cases[] = {
        {"TEMP on R with private letters", true, false, "R:\\Temp", "C:\\T", {kLocal}},
        {"the same with global letters", false, true, "R:\\Temp", "C:\\T", {}},
        {"lower case", true, false, "C:\\T", "r:\\temp", {kLocal}},
        {"TMP at the bare root", false, true, "C:\\T", "R:", {kRoot}},
        {"TMP at the root with a backslash", false, true, "C:\\T", "R:\\", {kRoot}},
        {"root warning off", false, false, "R:\\", "R:", {}},
        {"both", true, true, "R:\\", "", {kLocal, kRoot}},
        {"not a RAM disk", true, true, "S:\\", "S:", {}},
        {"empty values", true, true, "", "", {}},
    };
    // The guard learns which drives are RAM disks from the function it is given; here only R is,
    // so the S cases are ordinary drives.
    const TTempFolderGuard guard([](char letter) { return letter == 'R'; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TScriptedPrompt prompt; // answers without a tick, so no box is remembered
        // A fresh prompt for each case keeps one case's boxes out of the next case's count.
        TScopedPrompt scope(prompt);
        guard.CheckTempVariables(c.localLinks, c.rootWarning, c.temp, c.tmp);
        // ASSERT stops the case before the loop below could index past the boxes that were shown.
        ASSERT_EQ(prompt.Shown.size(), c.shown.size());
        for (size_t i = 0; i < c.shown.size(); i++) {
            EXPECT_NE(prompt.Shown[i].Text.find(c.shown[i]), std::string::npos) << prompt.Shown[i].Text;
            EXPECT_EQ(prompt.Shown[i].Icon, TPromptIcon::Warning);
            // Each warning offers the do-not-show-again tick.
            EXPECT_TRUE(prompt.Shown[i].OfferDontShowAgain);
        }
    }
}

// A disk as the guard sees it.
class TDisk : public TDismountable {
public:
    // Unmount only clears the flag, so a test can see afterwards whether the guard unmounted a
    // disk it refused.
    TDisk(std::string root, bool mounted) : FRoot(std::move(root)), FMounted(mounted) {}
    void Unmount(bool) override { FMounted = false; }
    std::string GetRootPath() const override { return FRoot; }
    bool IsMounted() const override { return FMounted; }

private:
    std::string FRoot;
    bool FMounted;
};

TEST_F(DialogsTest, TheGuardRefusesToRemoveADiskTheUsersTempPointsAt) {
    struct Case {
        const char* name;
        const char16_t *temp, *tmp;
        const char* root;
        bool mounted, refused;
    };
    // Paths are compared with the disk's root ignoring letter case, UNC shares included; an
    // environment reference is taken literally and never matches, and a disk that is not mounted
    // is never refused.
    const Case cases[] = {
        {"TEMP on the disk", u"R:\\Temp", u"C:\\T", "R:\\", true, true},
        {"TMP in another letter case", u"C:\\T", u"r:\\tmp", "R:\\", true, true},
        {"a reference never matches", u"%RAMDISK%\\Temp", u"%RAMDISK%", "R:\\", true, false},
        {"another drive", u"S:\\Temp", u"C:\\T", "R:\\", true, false},
        {"a disk not mounted", u"R:\\Temp", u"R:\\", "R:\\", false, false},
        {"a network share", u"\\\\srv\\share\\t", u"C:\\T", "\\\\SRV\\Share\\", true, true},
        {"empty values", u"", u"", "R:\\", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes both variables first, so no value from an earlier case is left behind
        // for the guard to find.
        SetEnvironment(c.temp, c.tmp);
        const TDisk disk(c.root, c.mounted);
        if (c.refused) {
            try {
                // Reaching the next line means CheckTempNotOnDisk returned normally, which a
                // refused case counts as a failure.
                TTempFolderGuard::CheckTempNotOnDisk(disk);
                ADD_FAILURE() << "not refused";
            } catch (const ENotPermitted& error) {
                // Only ENotPermitted is caught here; any other exception escapes the loop and
                // fails the whole test.
                EXPECT_NE(std::string(error.what()).find("Please revert the TEMP and TMP"), std::string::npos);
            }
            // A refusal must leave the disk as it was: every refused case starts mounted and stays
            // so.
            EXPECT_EQ(disk.IsMounted(), c.mounted);
        } else {
            EXPECT_NO_THROW(TTempFolderGuard::CheckTempNotOnDisk(disk));
        }
    }
}

TEST_F(DialogsTest, TempFolderSetOnARamDiskIsStoredAndAnnounced) {
    // TEMP is stored with a lower-case drive letter here so the history below can show that letter
    // upper-cased.
    SetEnvironment(u"c:\\Users\\alice\\Temp", u"C:\\Users\\alice\\Temp");
    // The history is comma text as in CommaTextTest: a quoted folder with a blank and r:\temp,
    // which become the two entries of the TMP box.
    TfmTempFolder dialog(nullptr, "\"C:\\Old Place\",r:\\temp");
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Windows Temporary Folder"));
    EXPECT_EQ(dialog.cmbTempFolder->currentText(), QStringLiteral("c:\\Users\\alice\\Temp"));
    EXPECT_EQ(dialog.cmbTmpFolder->count(), 2);
    dialog.cmbTempFolder->setEditText(QStringLiteral("R:\\Temp\\"));
    dialog.cmbTmpFolder->setEditText(QStringLiteral("R:\\"));
    int result = -1;
    // finished is connected before the click so the dialog's result is caught when OK closes it.
    QObject::connect(&dialog, &QDialog::finished, [&](int r) { result = r; });
    dialog.show();
    QTest::mouseClick(dialog.fmModalButtons->btOk, Qt::LeftButton);
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_EQ(EnvironmentValue(u"TEMP"), std::make_pair(std::u16string(u"R:\\Temp"), DWORD(REG_EXPAND_SZ)));
    EXPECT_EQ(EnvironmentValue(u"TMP"), std::make_pair(std::u16string(u"R:\\"), DWORD(REG_EXPAND_SZ)))
        << "a drive's root keeps its backslash";
    // A single WM_SETTINGCHANGE carrying the text Environment is sent after the write, with a
    // 5,000 ms timeout, so programs already running can be told of the new variables.
    const std::vector<win32sim::Broadcast> broadcasts = win32sim::Broadcasts();
    ASSERT_EQ(broadcasts.size(), 1u);
    EXPECT_TRUE(broadcasts[0].Sent);
    EXPECT_EQ(broadcasts[0].Message, WM_SETTINGCHANGE);
    EXPECT_EQ(broadcasts[0].Text, u"Environment");
    EXPECT_EQ(broadcasts[0].TimeoutMs, 5000u);
    // The old folders are offered next time, the first letter upper-cased, a case variant once.
    EXPECT_EQ(dialog.History(), "\"C:\\Old Place\",C:\\Users\\alice\\Temp,r:\\temp");
    // A successful store shows no box at all.
    EXPECT_TRUE(prompt_.Shown.empty());

    // A dialog built from the new history starts from the registry's new TEMP and lists the
    // replaced folder second in the TMP box.
    TfmTempFolder again(nullptr, dialog.History());
    EXPECT_EQ(again.cmbTempFolder->currentText(), QStringLiteral("R:\\Temp"));
    EXPECT_EQ(again.cmbTmpFolder->itemText(1), QStringLiteral("C:\\Users\\alice\\Temp"));
}

TEST_F(DialogsTest, TempFolderHistoryCases) {
    struct Case {
        const char* name;
        const char16_t *temp, *tmp;
        const char* history;
        const char *newTemp, *newTmp;
        const char* expected;
    };
    // Only changed old values join the history, with the first letter upper-cased (c:\a becomes
    // C:\a); empty values add nothing, and a folder already there in another letter case is not
    // added again.
    const Case cases[] = {
        {"an empty history keeps the replaced values", u"c:\\a", u"c:\\b", "", "R:\\T", "R:\\T", "C:\\a,C:\\b"},
        {"unchanged values are not added", u"C:\\a", u"C:\\b", "", "C:\\a", "C:\\b", ""},
        {"a remembered folder in another case once", u"c:\\a", u"C:\\A", "C:\\A", "R:\\T", "R:\\T", "C:\\A"},
        {"missing values add nothing", u"", u"", "x", "R:\\T", "R:\\T", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetEnvironment(c.temp, c.tmp);
        TfmTempFolder dialog(nullptr, c.history);
        dialog.cmbTempFolder->setEditText(QString::fromStdString(c.newTemp));
        dialog.cmbTmpFolder->setEditText(QString::fromStdString(c.newTmp));
        dialog.show();
        QTest::mouseClick(dialog.fmModalButtons->btOk, Qt::LeftButton);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.History(), c.expected);
    }
}

TEST_F(DialogsTest, AFailedWriteKeepsTheTempDialogOpenWithTheError) {
    SetEnvironment(u"C:\\a", u"C:\\b");
    TfmTempFolder dialog(nullptr, "x");
    // WriteVariables is the hook OK uses to store the values; an EOSError with ERROR_ACCESS_DENIED
    // must appear in the box as Code: 5.
    dialog.WriteVariables = [](const TTempVariables&) { throw EOSError(ERROR_ACCESS_DENIED); };
    dialog.cmbTempFolder->setEditText(QStringLiteral("R:\\T"));
    dialog.show();
    QTest::mouseClick(dialog.fmModalButtons->btOk, Qt::LeftButton);
    EXPECT_TRUE(dialog.isVisible());
    ASSERT_EQ(prompt_.Shown.size(), 1u);
    EXPECT_EQ(prompt_.Shown[0].Icon, TPromptIcon::Error);
    EXPECT_NE(prompt_.Shown[0].Text.find("Code: 5."), std::string::npos) << prompt_.Shown[0].Text;
    // Nothing of the failed write remains: the history, the registry's TEMP and the broadcast list
    // are all unchanged.
    EXPECT_EQ(dialog.History(), "x");
    EXPECT_EQ(EnvironmentValue(u"TEMP")->first, u"C:\\a");
    EXPECT_TRUE(win32sim::Broadcasts().empty());
    // The user mends the cause and tries again.
    dialog.WriteVariables = WriteUserTempVariables;
    // With WriteUserTempVariables back as the hook, the same dialog accepts the second click and
    // the registry holds the new TEMP.
    QTest::mouseClick(dialog.fmModalButtons->btOk, Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(EnvironmentValue(u"TEMP")->first, u"R:\\T");
}

// Without a scripted chooser the Add button asks the program's file prompt (the machine's files) for a program.
TEST_F(DialogsTest, ApplicationsDialogAsksTheFilePrompt) {
    struct TOneAnswer final : IFilePrompt {
        // Every request gets the same program, and each request is kept so the test can check its
        // kind, owner and filter.
        std::optional<std::string> Ask(const TFilePromptRequest& request) override {
            Asked.push_back(request);
            return std::string("C:\\Tools\\z.exe");
        }
        std::vector<TFilePromptRequest> Asked;
    } files;
    TScopedFilePrompt scope(files);
    TAutoStartingApps apps;
    TfmAutoLaunch dialog(nullptr, apps);
    // Every entry gets an empty icon, so the list's icons do not depend on the files it names.
    dialog.IconSource = [](const std::string&) { return QIcon(); };
    dialog.acAdd->trigger();
    ASSERT_EQ(files.Asked.size(), 1u);
    EXPECT_EQ(files.Asked[0].Kind, TFilePromptKind::Open);
    // Owner is the dialog itself, so the file prompt is opened over it.
    EXPECT_EQ(files.Asked[0].Owner, &dialog);
    EXPECT_EQ(files.Asked[0].Filter, "Applications (*.exe *.cmd *.bat *.vbs)");
    EXPECT_EQ(dialog.Apps().Items(), std::vector<std::string>{"C:\\Tools\\z.exe"});
}

TEST_F(DialogsTest, ApplicationsDialogAddsAndDeletes) {
    TAutoStartingApps apps;
    apps.SetItems({"a.exe", "b.exe", "c.exe"});
    TfmAutoLaunch dialog(nullptr, apps);
    // Three Add triggers use the three answers in order; the last, nullopt, is a cancelled choice
    // and adds nothing.
    std::deque<std::optional<std::string>> choices{"C:\\Program Files\\x.exe", "C:\\Tools\\y.cmd", std::nullopt};
    QString filter;
    dialog.ChooseFile = [&](const QString& f) {
        filter = f;
        auto choice = choices.front();
        choices.pop_front();
        return choice;
    };
    dialog.IconSource = [](const std::string&) { return QIcon(); };
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Automatically Starting Applications"));
    EXPECT_FALSE(dialog.acDel->isEnabled()) << "nothing selected";
    for (int i = 0; i < 3; i++) dialog.acAdd->trigger();
    EXPECT_EQ(filter, QStringLiteral("Applications (*.exe *.cmd *.bat *.vbs)"));
    // A chosen path with a blank is stored quoted, the form SplitCommandLine reads back as one
    // file name; a path without blanks is stored as chosen.
    EXPECT_EQ(dialog.Apps().Items(),
              (std::vector<std::string>{"a.exe", "b.exe", "c.exe", "\"C:\\Program Files\\x.exe\"", "C:\\Tools\\y.cmd"}))
        << "a cancelled prompt adds nothing";
    auto* model = dialog.stApps->model();
    // Selecting row 1 enables Delete; deleting b.exe leaves 4 rows with c.exe moved up into its
    // place.
    dialog.stApps->setCurrentIndex(model->index(1, 0));
    EXPECT_TRUE(dialog.acDel->isEnabled());
    dialog.acDel->trigger();
    ASSERT_EQ(model->rowCount(), 4);
    EXPECT_EQ(model->index(1, 0).data().toString(), QStringLiteral("c.exe")) << "the following rows move up";
    // The last row's node value is 3, its new row number, once the rows below the deleted one have
    // moved up.
    EXPECT_EQ(TLazVirtualStringTree::GetNodeValue(model->index(3, 0)), 3u);
    // Enter does not close the dialog.
    QTest::keyClick(&dialog, Qt::Key_Return);
    // Enter leaves the dialog open, so only its buttons close it.
    EXPECT_TRUE(dialog.isVisible());
    // Cancel leaves the opener's list alone.
    QTest::mouseClick(dialog.fmModalButtons->btCancel, Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    // The dialog edits its own list: after Cancel the opener's list still holds the three programs
    // it started with.
    EXPECT_EQ(apps.Count(), 3u);

    TAutoStartingApps one;
    one.Add("only.exe");
    TfmAutoLaunch single(nullptr, one);
    single.show();
    single.stApps->setCurrentIndex(single.stApps->model()->index(0, 0));
    // Deleting the only row leaves nothing selected, so Delete is disabled again.
    single.acDel->trigger();
    EXPECT_EQ(single.Apps().Count(), 0u);
    EXPECT_FALSE(single.acDel->isEnabled());
}

TEST_F(DialogsTest, ApplicationsStartInOrderAndFailuresAreReported) {
    TAutoStartingApps apps;
    apps.SetItems({"%TOOLS%\\first.exe -x y", "C:\\Missing\\gone.exe", "\"C:\\Program Files\\third.exe\" \"a b\""});
    // The list is saved to and loaded from the user's settings first, because a list read from
    // elsewhere, or changed since it was saved, is not started.
    apps.SaveToUserSettings();
    TAutoStartingApps loaded;
    loaded.LoadFromUserSettings();
    ASSERT_EQ(loaded.Items(), apps.Items());
    // The shell answers file not found only for the path containing gone and success for the
    // others, so 2 of the 3 start.
    win32sim::SetShellExecuteResult([](const win32sim::ShellExecution& e) {
        return e.File.find(u"gone") != std::u16string::npos ? DWORD(ERROR_FILE_NOT_FOUND) : DWORD(ERROR_SUCCESS);
    });
    // StartAll is given this expander, which replaces a leading %TOOLS% with C:\Tools; the first
    // run's file shows that it is applied before the shell is called.
    const auto expand = [](const std::string& text) {
        std::string out = text;
        if (out.rfind("%TOOLS%", 0) == 0) out.replace(0, 7, "C:\\Tools");
        return out;
    };
    EXPECT_EQ(loaded.StartAll(expand), 2u);
    const std::vector<win32sim::ShellExecution> runs = win32sim::ShellExecutions();
    ASSERT_EQ(runs.size(), 3u);
    // The quotes around a file name are removed before the shell gets it, while quoted parameters
    // are passed on as written.
    const std::pair<std::u16string, std::u16string> expected[] = {{u"C:\\Tools\\first.exe", u"-x y"},
                                                                  {u"C:\\Missing\\gone.exe", u""},
                                                                  {u"C:\\Program Files\\third.exe", u"\"a b\""}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(runs[i].File, expected[i].first);
        EXPECT_EQ(runs[i].Parameters, expected[i].second);
        // Every run waits for input idle, uses the default show state and sets neither a verb nor
        // a directory.
        EXPECT_EQ(runs[i].Mask, ULONG(SEE_MASK_WAITFORINPUTIDLE));
        EXPECT_EQ(runs[i].Show, SW_SHOWDEFAULT);
        EXPECT_FALSE(runs[i].HasVerb);
        EXPECT_FALSE(runs[i].HasDirectory);
    }
    ASSERT_EQ(prompt_.Shown.size(), 1u);
    EXPECT_EQ(prompt_.Shown[0].Icon, TPromptIcon::Error);
    // The box begins with the failed application's line and a blank line, and the system's error
    // text follows it.
    EXPECT_EQ(prompt_.Shown[0].Text.rfind("Application: C:\\Missing\\gone.exe\r\n\r\n", 0), 0u)
        << prompt_.Shown[0].Text;
    EXPECT_GT(prompt_.Shown[0].Text.size(), std::string("Application: C:\\Missing\\gone.exe\r\n\r\n").size())
        << "the system's text follows";
}

TEST_F(DialogsTest, AListFromTheSharedFileIsNeverStarted) {
    // Another user of the machine writes the shared configuration file with a program to start.
    const std::string file = "C:\\ProgramData\\Quillbarrow\\RAM Disk\\ramdisk.xml";
    // RunAs performs these writes under another user of the machine, so the file's author is not
    // the user running the GUI.
    guitest::RunAs(sim::UserIdentity{"mallory", false, 3, {}}, [&] {
        CreateDirectoryW(u"C:\\ProgramData\\Quillbarrow", nullptr);
        CreateDirectoryW(u"C:\\ProgramData\\Quillbarrow\\RAM Disk", nullptr);
        TAutoStartingApps planted;
        planted.Add("C:\\Users\\Public\\evil.exe");
        // The document is built from the same parts the program writes for its own file, so Load
        // below parses it as it would its own.
        const std::string bytes = BuildConfigDocument(kOwnFileParts, TConfigOptions{}, planted, TUserVolumeList{});
        HANDLE handle = CreateFileW(Utf8ToUtf16(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE) << "users may write in the shared folder";
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        CloseHandle(handle);
    });
    TConfigOptions options;
    TAutoStartingApps apps;
    TUserVolumeList volumes;
    TConfigFile config(options, apps, volumes);
    config.Load(kOwnFileParts, file);
    // The list was read from the file, yet StartAll starts nothing from it and shows one box
    // naming other users.
    ASSERT_EQ(apps.Items(), std::vector<std::string>{"C:\\Users\\Public\\evil.exe"}) << "the file was read";
    EXPECT_EQ(apps.StartAll({}), 0u);
    EXPECT_TRUE(win32sim::ShellExecutions().empty());
    ASSERT_EQ(prompt_.Shown.size(), 1u);
    EXPECT_NE(prompt_.Shown[0].Text.find("other users"), std::string::npos);
    // A list changed after it was read from the user's own settings starts only once saved there again.
    // (The machine holds no such program: the test answers that it started.)
    win32sim::SetShellExecuteResult([](const win32sim::ShellExecution&) { return DWORD(ERROR_SUCCESS); });
    TAutoStartingApps own;
    own.LoadFromUserSettings();
    own.Add("C:\\Tools\\mine.exe");
    // A list loaded from the user's settings and then changed starts nothing; once saved again,
    // its one added program starts and the count is 1.
    EXPECT_EQ(own.StartAll({}), 0u);
    own.SaveToUserSettings();
    EXPECT_EQ(own.StartAll({}), 1u);
}

TEST_F(DialogsTest, SettingsAndAbout) {
    TfmSettings settings(nullptr);
    EXPECT_EQ(settings.cbLoadWithWindows->text(), QStringLiteral("Launch automatically with Windows"));
    EXPECT_EQ(settings.cbSystemWideLinks->text(), QStringLiteral("Global drive letters for RAM volumes "));
    settings.cbShowTrayIcon->setChecked(true);
    settings.show();
    // Escape rejects the dialog; the check box keeps the state set before showing, as Cancel
    // undoes nothing in the dialog itself.
    QTest::keyClick(&settings, Qt::Key_Escape);
    EXPECT_EQ(settings.result(), QDialog::Rejected);
    EXPECT_TRUE(settings.cbShowTrayIcon->isChecked()) << "the opener reads nothing back after Cancel";

    TfmAbout about(nullptr);
    std::vector<std::string> opened;
    // OpenAddress is replaced so clicks on the two links are recorded in opened instead of being
    // passed on.
    about.OpenAddress = [&](const std::string& address) { opened.push_back(address); };
    EXPECT_EQ(about.windowTitle(), QStringLiteral("About RAM Disk"));
    EXPECT_TRUE(about.lbProdName->font().bold());
    // The version line joins the product version with the x86_64 tag and ends in a line break
    // before the next line.
    EXPECT_TRUE(about.lbVerInfo->text().startsWith(QStringLiteral("Version ") +
                                                   QString::fromStdString(GetProductVersion()) + " [x86_64]\n"));
    EXPECT_TRUE(about.lbVerInfo->text().contains(QStringLiteral("2025")));
    EXPECT_EQ(about.lbWebSite->palette().color(QPalette::WindowText), LinkColor());
    EXPECT_TRUE(about.lbContact->font().underline());
    about.show();
    QTest::mouseClick(about.lbWebSite, Qt::LeftButton);
    QTest::mouseClick(about.lbContact, Qt::LeftButton);
    // The web site opens first and the support page second, in the order of the clicks.
    EXPECT_EQ(opened, (std::vector<std::string>{kProductWebSite, kProductSupportPage}));
    QTest::keyClick(&about, Qt::Key_Escape);
    EXPECT_FALSE(about.isVisible());
}

TEST_F(DialogsTest, Screenshots) {
    // Both variables point at R:\Temp so the TEMP dialog shows the same values in every picture.
    SetEnvironment(u"R:\\Temp", u"R:\\Temp");
    TAutoStartingApps apps;
    apps.SetItems({"\"C:\\Program Files\\Backup\\backup.exe\" /quiet", "C:\\Tools\\sync.cmd"});
    TfmAutoLaunch launch(nullptr, apps);
    launch.IconSource = [](const std::string&) { return QApplication::style()->standardIcon(QStyle::SP_FileIcon); };
    TfmTempFolder temp(nullptr, "\"C:\\Users\\alice\\AppData\\Local\\Temp\"");
    TfmSettings settings(nullptr);
    settings.cbShowTrayIcon->setChecked(true);
    settings.cbAllowEject->setChecked(true);
    TfmAbout about(nullptr);
    const std::pair<QDialog*, const char*> dialogs[] = {{&launch, "autolaunch-dialog"},
                                                        {&temp, "tempfolder-dialog"},
                                                        {&settings, "settings-dialog"},
                                                        {&about, "about-dialog"}};
    // Each dialog is shown, compared with its stored light picture and hidden again, so the dark
    // pass below shows it anew under the dark style.
    for (auto [dialog, name] : dialogs) {
        SCOPED_TRACE(name);
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        EXPECT_TRUE(guitest::MatchesStoredPicture(dialog->grab().toImage(), QString::fromLatin1(name)));
        dialog->hide();
    }
    // Dark at their next showing: no light area but the pictures they show (the applications' icons, the
    // about box's logo), and the about box's links in the dark theme's link colour.
    guitest::TDarkScope dark;
    for (auto [dialog, name] : dialogs) {
        SCOPED_TRACE(name);
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        const QImage shot = dialog->grab().toImage();
        EXPECT_TRUE(guitest::MatchesStoredPicture(shot, QString::fromLatin1(name) + QStringLiteral("-dark")));
        // The places of icons, and for the about box its logo, are left out of the light-area
        // count, so only light areas outside pictures fail.
        std::vector<QRect> pictures = guitest::IconPlaces(dialog);
        if (dialog == &about) pictures.push_back(guitest::PlaceIn(&about, about.imLogo));
        EXPECT_EQ(guitest::LightBlocks(shot, pictures), 0);
        dialog->hide();
    }
    // Under the dark scope the web site link takes the colour 135, 206, 250, not the light theme's
    // LinkColor().
    EXPECT_EQ(about.lbWebSite->palette().color(QPalette::WindowText), QColor(135, 206, 250));
}

// The same dialogs in the languages with the longest texts and in Japanese, owned by the main window: each
// opens centred on the screen, widened, with every text whole, light and dark.
TEST_F(DialogsTest, ShownInLanguages) {
    SetEnvironment(u"R:\\Temp", u"R:\\Temp");
    TAutoStartingApps apps;
    apps.SetItems({"\"C:\\Program Files\\Backup\\backup.exe\" /quiet", "C:\\Tools\\sync.cmd"});
    // icons gives the places left out of the light-area check, as in the Screenshots test.
    const auto icons = [](QWidget* window) { return guitest::IconPlaces(window); };
    guitest::ShowInLanguages(
        "autolaunch-dialog",
        [&](QWidget* owner) {
            // Each factory builds its dialog with the owner ShowInLanguages passes, so the helper
            // can open it over the main window in each language.
            auto launch = std::make_unique<TfmAutoLaunch>(owner, apps);
            launch->IconSource = [](const std::string&) {
                return QApplication::style()->standardIcon(QStyle::SP_FileIcon);
            };
            return launch;
        },
        icons);
    guitest::ShowInLanguages("tempfolder-dialog", [](QWidget* owner) {
        return std::make_unique<TfmTempFolder>(owner, "\"C:\\Users\\alice\\AppData\\Local\\Temp\"");
    });
    guitest::ShowInLanguages("settings-dialog", [](QWidget* owner) {
        auto settings = std::make_unique<TfmSettings>(owner);
        settings->cbShowTrayIcon->setChecked(true);
        settings->cbAllowEject->setChecked(true);
        return settings;
    });
    guitest::ShowInLanguages(
        "about-dialog", [](QWidget* owner) { return std::make_unique<TfmAbout>(owner); },
        [](QWidget* window) {
            std::vector<QRect> kept = guitest::IconPlaces(window);
            // The helper passes a QWidget, cast back to TfmAbout to add the logo's place to the
            // icon places.
            kept.push_back(guitest::PlaceIn(window, static_cast<TfmAbout*>(window)->imLogo));
            return kept;
        });
}

} // namespace
