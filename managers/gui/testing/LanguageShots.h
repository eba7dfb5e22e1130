#pragma once
// The program's windows in the languages whose texts run longest or in another script, light and dark, as
// the program shows them: owned by a main window at the screen's centre, widened and translated by the form
// hook the main window installs. Each window must open on the screen, show every text whole (TextFit.h) and
// every control's parts where the control placed them (ControlParts.h), and match its picture stored in
// testing/screenshots ("<name>-<language>.png", "-dark" for the dark one).
#include "ControlParts.h"
#include "DarkShot.h"
#include "FormTranslation.h"
#include "ScreenshotCompare.h"
#include "TextFit.h"

#include "core/Lang.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace guitest {

inline constexpr const char16_t* kShotLanguages[] = {u"German", u"French", u"Finnish", u"Japanese"};

// A main window stand-in at the centre of the screen with the program's form hook.
class TProgramForms {
public:
    TProgramForms() : FTranslator(&Main) {
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        Main.setGeometry(QRect(QPoint(0, 0), QSize(680, 425)).translated(screen.center() - QPoint(340, 212)));
        Main.show();
    }
    QWidget Main;

private:
    TFormTranslator FTranslator;
};

// The window lies on the screen whole.
inline ::testing::AssertionResult OnScreen(const QWidget* window) {
    const QRect screen = window->screen()->availableGeometry();
    if (screen.contains(window->geometry())) return ::testing::AssertionSuccess();
    const QRect at = window->geometry();
    return ::testing::AssertionFailure() << "at " << at.x() << "," << at.y() << " " << at.width() << "x" << at.height()
                                         << " on a screen of " << screen.width() << "x" << screen.height();
}

inline QString LanguageTag(const char16_t* language) { return QString::fromStdU16String(language).toLower(); }

// Makes the window anew for each language (a form is widened once, for the language it is first shown in).
using TMakeWindow = std::function<std::unique_ptr<QWidget>(QWidget* owner)>;
// What a picture keeps of its own colours in the dark theme (icons, logos), in the window's coordinates.
using TKeptPlaces = std::function<std::vector<QRect>(QWidget* window)>;

// Shows the window in each language, light, then dark at its next showing, and checks and compares each.
inline void ShowInLanguages(const char* name, const TMakeWindow& make, const TKeptPlaces& kept = {}) {
    for (const char16_t* language : kShotLanguages) {
        const QString picture = QString::fromLatin1(name) + QLatin1Char('-') + LanguageTag(language);
        SCOPED_TRACE(picture.toStdString());
        lang::Lang().SetLanguage(language);
        TProgramForms forms;
        std::unique_ptr<QWidget> window = make(&forms.Main);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        EXPECT_TRUE(OnScreen(window.get()));
        EXPECT_TRUE(TextsFit(window.get()));
        EXPECT_TRUE(PartsInPlace(window.get()));
        EXPECT_TRUE(MatchesStoredPicture(window->grab().toImage(), picture));
        window->hide();
        TDarkScope dark;
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        QApplication::processEvents(); // the layouts take the dark style's sizes
        EXPECT_TRUE(TextsFit(window.get()));
        EXPECT_TRUE(PartsInPlace(window.get()));
        const QImage shot = window->grab().toImage();
        EXPECT_TRUE(MatchesStoredPicture(shot, picture + QStringLiteral("-dark")));
        EXPECT_EQ(LightBlocks(shot, kept ? kept(window.get()) : std::vector<QRect>{}), 0);
        window->hide();
    }
    lang::Lang().SetLanguage(u"English");
}

} // namespace guitest
