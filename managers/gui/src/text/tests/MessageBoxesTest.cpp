// The message boxes over a scripted prompt; the do-not-show-again store in the machine user's registry; the
// Qt prompt driven as a user would.
#include "Application.h"
#include "DarkShot.h"
#include "DontShowAgain.h"
#include "LanguageShots.h"
#include "MachineUser.h"
#include "MessageBoxes.h"
#include "ScreenshotCompare.h"
#include "ScriptedPrompt.h"

#include <windows.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

using guitest::TScriptedPrompt;

// Each case gets one scripted answer and checks four things: exactly one box was shown, it had the
// expected icon and buttons, the text arrived unchanged and no do-not-show-again offer was made.
// The routine's boolean must also match the case's answer.
TEST(MessageBoxesTest, EachBoxHasItsSignButtonsAndResult) {
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> routine;
        TPromptAnswer answer;
        TPromptIcon icon;
        TPromptButtons buttons;
        bool result;
    };
    // Turns a void show routine into the bool signature of the table, always returning false, so
    // boxes that only inform sit beside the ones that ask.
    auto none = [](void (*show)(const std::string&)) {
        return [show](const std::string& text) {
            show(text);
            return false;
        };
    };
    const Case cases[] = {
        {"ShowError", none(ShowError), TPromptAnswer::Ok, TPromptIcon::Error, TPromptButtons::Ok, false},
        {"ShowInfo", none(ShowInfo), TPromptAnswer::Ok, TPromptIcon::Information, TPromptButtons::Ok, false},
        {"ShowWarning", none(ShowWarning), TPromptAnswer::Ok, TPromptIcon::Warning, TPromptButtons::Ok, false},
        {"ConfirmWarning OK", ConfirmWarning, TPromptAnswer::Ok, TPromptIcon::Warning, TPromptButtons::OkCancel, true},
        {"ConfirmWarning Cancel", ConfirmWarning, TPromptAnswer::Cancel, TPromptIcon::Warning, TPromptButtons::OkCancel,
         false},
        {"Confirm OK", Confirm, TPromptAnswer::Ok, TPromptIcon::Question, TPromptButtons::OkCancel, true},
        {"Confirm Cancel", Confirm, TPromptAnswer::Cancel, TPromptIcon::Question, TPromptButtons::OkCancel, false},
        {"AskYesNo Yes", AskYesNo, TPromptAnswer::Yes, TPromptIcon::Question, TPromptButtons::YesNo, true},
        {"AskYesNo No", AskYesNo, TPromptAnswer::No, TPromptIcon::Question, TPromptButtons::YesNo, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh prompt per case keeps Shown and Answers from carrying over between cases; the
        // routines reach it while the scope object lives.
        TScriptedPrompt prompt;
        TScopedPrompt scope(prompt);
        // The second member is the do-not-show-again tick, left off here because none of these
        // boxes offers it.
        prompt.Answers.push_back({c.answer, false});
        // Non-ASCII letters in the text show that it reaches the prompt unchanged.
        EXPECT_EQ(c.routine("Größe 5"), c.result);
        ASSERT_EQ(prompt.Shown.size(), 1u);
        EXPECT_EQ(prompt.Shown[0].Icon, c.icon);
        EXPECT_EQ(prompt.Shown[0].Buttons, c.buttons);
        EXPECT_EQ(prompt.Shown[0].Text, "Größe 5");
        EXPECT_FALSE(prompt.Shown[0].OfferDontShowAgain);
    }
}

TEST(MessageBoxesTest, KeyIsTheSha1OfTheUtf8Text) {
    // The digests as sha1sum gives them for the same bytes.
    EXPECT_EQ(DontShowAgainKey(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(DontShowAgainKey("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The umlauts make this case depend on the text being hashed as its UTF-8 bytes.
    EXPECT_EQ(DontShowAgainKey("Größe"), "d9130ae841c9772e0e68bb203064d1b9f474a677");
}

// The once-boxes of a user of the machine: what he ticked stays in his registry where the shell keeps it.
class OnceBoxTest : public ::testing::Test {
protected:
    void TearDown() override { machine_.Shutdown(); }

    // Runs `body` as alice with the scripted prompt installed.
    void AsAlice(const std::function<void()>& body) {
        guitest::RunAs(guitest::kAlice, [&] {
            TScopedPrompt scope(prompt_);
            body();
        });
    }

    // Reads the value stored under the name DontShowAgainKey gives the text. The name's hex digits
    // are ASCII, so copying each char widens it correctly. A missing key or value gives nullopt;
    // otherwise the result is the registry type and the DWORD data.
    static std::optional<std::pair<DWORD, DWORD>> StoredValue(const std::string& text) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER,
                          u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\DontShowMeThisDialogAgain", 0,
                          KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
            return std::nullopt;
        const std::string name = DontShowAgainKey(text);
        const std::u16string wide(name.begin(), name.end());
        // size starts at sizeof(value), so the query reads at most one DWORD.
        DWORD type = 0, value = 0, size = sizeof(value);
        const LSTATUS error =
            RegQueryValueExW(key, wide.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
        if (error != ERROR_SUCCESS) return std::nullopt;
        return std::make_pair(type, value);
    }

    sim::Machine machine_;
    TScriptedPrompt prompt_;
};

TEST_F(OnceBoxTest, TickedWarningIsRememberedAndNotShownAgain) {
    AsAlice([&] {
        // The first answer is unticked and the second ticked. The third call must be answered from
        // the store, so two answers suffice.
        prompt_.Answers = {{TPromptAnswer::Ok, false}, {TPromptAnswer::Ok, true}};
        ShowWarningOnce("Disk is in use");
        // An empty optional converts to false: nothing is stored after an unticked box.
        EXPECT_FALSE(StoredValue("Disk is in use")); // not ticked: shown next time
        ShowWarningOnce("Disk is in use");
        ShowWarningOnce("Disk is in use");
        ASSERT_EQ(prompt_.Shown.size(), 2u);
        EXPECT_TRUE(prompt_.Shown[0].OfferDontShowAgain);
        EXPECT_EQ(prompt_.Shown[0].Icon, TPromptIcon::Warning);
        EXPECT_EQ(prompt_.Shown[0].Buttons, TPromptButtons::Ok);
        // The ticked warning is stored as a REG_DWORD holding IDOK, the button it was closed with.
        EXPECT_EQ(StoredValue("Disk is in use"), std::make_pair(DWORD{REG_DWORD}, DWORD{IDOK}));
        // Another text, such as the same message in another language, has its own key.
        ShowWarningOnce("Datenträger wird verwendet");
        // Three boxes in total: the new text was shown although the first text is suppressed.
        EXPECT_EQ(prompt_.Shown.size(), 3u);
    });
}

TEST_F(OnceBoxTest, TickedQuestionAnswersWhatTheUserAnsweredWithoutAsking) {
    AsAlice([&] {
        // No is ticked for the first question and Yes for the second. Each repeated call returns
        // the stored answer without asking, so only two boxes appear.
        prompt_.Answers = {{TPromptAnswer::No, true}, {TPromptAnswer::Yes, true}};
        EXPECT_FALSE(AskYesNoOnce("Delete the image?"));
        EXPECT_FALSE(AskYesNoOnce("Delete the image?"));
        EXPECT_TRUE(AskYesNoOnce("Save the image?"));
        EXPECT_TRUE(AskYesNoOnce("Save the image?"));
        ASSERT_EQ(prompt_.Shown.size(), 2u);
        EXPECT_EQ(prompt_.Shown[1].Icon, TPromptIcon::Question);
        EXPECT_EQ(prompt_.Shown[1].Buttons, TPromptButtons::YesNo);
        // The stored value is the Windows button id of the answer.
        EXPECT_EQ(StoredValue("Save the image?"), std::make_pair(DWORD{REG_DWORD}, DWORD{IDYES}));
    });
    // The choice belongs to the user: another user is asked.
    guitest::RunAs(sim::UserIdentity{"bob", false, 3, {}}, [&] {
        // bob's registry has no stored choice, so his call reaches the prompt again with a single
        // fresh answer.
        TScopedPrompt scope(prompt_);
        prompt_.Answers = {{TPromptAnswer::Yes, false}};
        EXPECT_TRUE(AskYesNoOnce("Delete the image?"));
    });
    // Shown is never cleared between the users, so the count is alice's two boxes plus bob's one.
    EXPECT_EQ(prompt_.Shown.size(), 3u);
}

// A stored value that is a string rather than a DWORD still suppresses the box, and the question
// then returns false.
TEST_F(OnceBoxTest, ValueOfAnotherFormSuppressesWithTheDefaultAnswer) {
    AsAlice([&] {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                                  u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\DontShowMeThisDialogAgain",
                                  0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::string name = DontShowAgainKey("Delete the image?");
        const std::u16string wide(name.begin(), name.end());
        // sizeof covers the terminating null, so the REG_SZ data is written with it.
        const char16_t text[] = u"NO";
        ASSERT_EQ(RegSetValueExW(key, wide.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        // Yes is queued but must stay unused. The empty Shown and the false result prove the
        // stored value decided.
        prompt_.Answers = {{TPromptAnswer::Yes, false}};
        EXPECT_FALSE(AskYesNoOnce("Delete the image?"));
        EXPECT_TRUE(prompt_.Shown.empty());
    });
}

// The Qt prompt: the box a user sees, answered by clicking.
using QtPromptTest = guitest::TMachineUserTest;

TEST_F(QtPromptTest, BoxIsTitledAndOffersTheCheckBoxOnlyWhenAsked) {
    struct Seen {
        QString title, text;
        bool hasCheckBox = false;
        int buttons = 0;
    };
    for (bool offer : {false, true}) {
        SCOPED_TRACE(offer);
        Seen seen;
        // Runs once the modal box's event loop has started. It finds the box as the active modal
        // widget, records what it shows, ticks the check box if there is one and clicks Yes.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            seen = {box->windowTitle(), box->text(), box->checkBox() != nullptr,
                    static_cast<int>(box->buttons().size())};
            if (box->checkBox() != nullptr) box->checkBox()->setChecked(true);
            box->button(QMessageBox::Yes)->click();
        });
        TQtPrompt prompt;
        const TPromptResult result =
            prompt.Show({TPromptIcon::Question, TPromptButtons::YesNo, "Unmount the disk?", offer});
        EXPECT_EQ(seen.title, QString::fromUtf8(kApplicationTitle));
        EXPECT_EQ(seen.text, QStringLiteral("Unmount the disk?"));
        EXPECT_EQ(seen.hasCheckBox, offer);
        EXPECT_EQ(seen.buttons, 2);
        EXPECT_EQ(result.Answer, TPromptAnswer::Yes);
        // The tick reaches the result only when the check box was offered.
        EXPECT_EQ(result.DontShowAgain, offer);
    }
}

TEST_F(QtPromptTest, ClosingTheBoxGivesItsCancellingAnswer) {
    // Closing the window instead of clicking a button must give Cancel for an OkCancel box.
    QTimer::singleShot(0, [] { QApplication::activeModalWidget()->close(); });
    EXPECT_EQ(TQtPrompt().Show({TPromptIcon::Warning, TPromptButtons::OkCancel, "Format?", false}).Answer,
              TPromptAnswer::Cancel);
}

// A warning with the do-not-show-again box as the user sees it, light and dark; dark, no light area but its sign.
TEST_F(QtPromptTest, BoxLooksAsStored) {
    // Compares the grabbed box with the stored picture. In dark mode it also requires no light
    // blocks outside the warning sign's area, which PlaceIn gives in the box's coordinates.
    const auto shoot = [](const char* name, bool dark) {
        SCOPED_TRACE(name);
        // Captures name and dark by reference; Show below blocks in the modal loop inside shoot,
        // so both still exist when the timer fires.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            const QImage shot = box->grab().toImage();
            EXPECT_TRUE(guitest::MatchesStoredPicture(shot, QString::fromLatin1(name)));
            if (dark) {
                // The sign is found by Qt's internal object name for the message box's icon label.
                const QWidget* sign = box->findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label"));
                ASSERT_NE(sign, nullptr);
                EXPECT_EQ(guitest::LightBlocks(shot, {guitest::PlaceIn(box, sign)}), 0);
            }
            box->button(QMessageBox::Ok)->click();
        });
        TQtPrompt().Show(
            {TPromptIcon::Warning, TPromptButtons::OkCancel, "The disk R: holds open files. Unmount it anyway?", true});
    };
    shoot("message-box", false);
    // The dark scope lasts to the end of the test, so only the second shot is dark.
    guitest::TDarkScope dark;
    shoot("message-box-dark", true);
}

// A box in the languages with the longest texts and in Japanese, as the program shows it with its form hook:
// on the screen, the message, the check box and the buttons whole, light and dark.
TEST_F(QtPromptTest, BoxInLanguages) {
    for (const char16_t* language : guitest::kShotLanguages) {
        for (const bool dark : {false, true}) {
            // The picture name joins the language tag with a -dark suffix for the dark pass.
            const QString picture = QStringLiteral("message-box-") + guitest::LanguageTag(language) +
                                    (dark ? QStringLiteral("-dark") : QString());
            SCOPED_TRACE(picture.toStdString());
            lang::Lang().SetLanguage(language);
            // Created after SetLanguage, so the box is shaped by the program's form hook for that
            // language.
            guitest::TProgramForms forms;
            // Declared after forms, so at the end of each iteration dark mode ends before the
            // forms object goes.
            std::unique_ptr<guitest::TDarkScope> scope;
            if (dark) scope = std::make_unique<guitest::TDarkScope>();
            QTimer::singleShot(0, [&] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                ASSERT_NE(box, nullptr);
                EXPECT_TRUE(guitest::OnScreen(box));
                EXPECT_TRUE(guitest::TextsFit(box));
                const QImage shot = box->grab().toImage();
                EXPECT_TRUE(guitest::MatchesStoredPicture(shot, picture));
                if (dark) {
                    const QWidget* sign = box->findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label"));
                    ASSERT_NE(sign, nullptr);
                    EXPECT_EQ(guitest::LightBlocks(shot, {guitest::PlaceIn(box, sign)}), 0);
                }
                box->button(QMessageBox::Ok)->click();
            });
            // Translated through the current language, so each shot holds that language's own long
            // message.
            const std::u16string text = lang::Lang().Translate(
                u"The application will remain running in the notification area. In order to quit it choose "
                u"'Quit' from the popup menu.");
            TQtPrompt().Show({TPromptIcon::Information, TPromptButtons::OkCancel,
                              QString::fromStdU16String(text).toStdString(), true});
        }
    }
    // lang::Lang() is shared by later tests, so English is restored here.
    lang::Lang().SetLanguage(u"English");
}

} // namespace
