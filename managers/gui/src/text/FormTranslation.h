#pragma once
// The translation of forms: every text of a widget tree passes the translation engine, from the English text
// the widget first had (kept with the object), so that a form can be translated again from any language
// into any other, also after a language of a user's file. Forms are widened once for a language whose window
// scale is above 1.
#include "core/Lang.h"

#include <QObject>
#include <QString>
#include <QStringList>

class QTreeView;
class QWidget;

// A widget or action that holds this property true keeps its texts (the language menu's names).
inline constexpr const char* kNoTranslateProperty = "memguiNoTranslate";
// The anchors of a widget placed without a layout, as Qt::Alignment flags of Left and Right (default: left).
inline constexpr const char* kAnchorsProperty = "memguiAnchors";
// A widget of the program whose parts place themselves: its children are not widened one by one, as those of
// Qt's composite controls (spin boxes, combo boxes, lists, text boxes, buttons, ...) never are.
inline constexpr const char* kPlacesPartsProperty = "memguiPlacesParts";

// The text without hot-key markers: a single "&" goes, "&&" becomes "&".
QString StripHotKey(const QString& Text);

// The object's own texts: window title, text, title, tool tip, status tip and placeholder; the items of a
// combo box (its selection kept), the tabs of a tab bar, and the header texts of a tree view. A tool button
// that shows an action keeps the action's texts, which are translated with the action.
void TranslateComponent(QObject* Object, const lang::TLanguage& Language = lang::Lang());
// The English texts the translation remembers for the object, one for each text it translated.
QStringList RememberedSources(const QObject* Object);
// The object, its children, and the actions of every widget among them, each once.
void TranslateComponentTree(QObject* Root, const lang::TLanguage& Language = lang::Lang());

// Widens a form once by the language's window scale (a marker on the form), the main window excepted.
void ScaleFormWidths(QWidget* Form, const lang::TLanguage& Language = lang::Lang());
// A form grows equally on both sides; a child placed without a layout moves when anchored left and widens
// when not anchored right; widgets in a layout are left to it. Then the children, unless the widget places
// its parts itself (a composite control, or one marked so). Rounding to the nearest integer, ties to even.
void ScaleControl(QWidget* Control, double Scale);

// The main window's width for the language: 680 pixels at 96 pixels per inch, scaled to the window's density
// and by the window scale, rounded.
int MainWindowWidth(const lang::TLanguage& Language = lang::Lang(), int Dpi = 96);
// Widens every column of the tree narrower than 1.25 times its header text (in the tree's font) to that.
void WidenColumnsForHeaders(QTreeView* Tree);
// Widens the columns narrower than their rows' texts, from the left, as far as the tree's viewport has room; a
// column that stretches over what is left keeps room for its header text. Columns are never narrowed.
void WidenColumnsToContents(QTreeView* Tree);

// Translates and widens every window as it is shown or hidden (an application event filter): the form-added
// and visibility hooks of the main window. The main window itself is left to its own layout routine.
class TFormTranslator : public QObject {
public:
    explicit TFormTranslator(QWidget* MainWindow, const lang::TLanguage& Language = lang::Lang(),
                             QObject* Parent = nullptr);
    ~TFormTranslator() override;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    QWidget* FMainWindow;
    const lang::TLanguage& FLanguage;
};
