/*
 * Translates the visible texts of Qt forms through a language object, and widens forms for
 * languages that need more room. Each text's English source is kept in dynamic properties on its
 * object, so a later translation, into any language, starts from the source rather than from an
 * earlier translation. TranslateComponentTree visits an object, its widgets' actions and its
 * children once each. ScaleFormWidths scales a form's geometry at most once. TFormTranslator
 * watches every event in the application: when a top-level window or dialog other than the main
 * window is shown or hidden, it scales and translates that form.
 */
#include "FormTranslation.h"

#include "core/Text.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTextEdit>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>

#include <cmath>
#include <set>

namespace {

// Marks a form whose widths were scaled, so that later shows leave its geometry alone.
constexpr const char* kScaledProperty = "memguiScaled";

QString Translated(const lang::TLanguage& language, const QString& text) {
    return QString::fromStdU16String(language.Translate(text.toStdU16String()));
}

// The translation of one text of an object, by its slot name. The text the object first had (its English
// source) is kept with the text last shown; a text the program has set since then becomes the new source.
QString TranslateSlot(QObject* object, const QString& slot, const QString& current, const lang::TLanguage& language) {
    // For slot "text" the properties are "memguiSource:text" and "memguiShown:text". When the
    // current text still equals the stored shown text, the stored source is reused. Otherwise the
    // new text, with its hot-key ampersands removed, becomes the source. For example, "Save &As"
    // set by the program gives the source "Save As".
    const QByteArray sourceName = ("memguiSource:" + slot).toUtf8();
    const QByteArray shownName = ("memguiShown:" + slot).toUtf8();
    const QVariant shown = object->property(shownName.constData());
    const QString source = shown.isValid() && shown.toString() == current
                               ? object->property(sourceName.constData()).toString()
                               : StripHotKey(current);
    const QString result = Translated(language, source);
    // Each write of a dynamic property sends the object an event: what is already stored is not written again,
    // so that translating a translated form again costs no events.
    if (!shown.isValid() || object->property(sourceName.constData()).toString() != source)
        object->setProperty(sourceName.constData(), source);
    if (!shown.isValid() || shown.toString() != result) object->setProperty(shownName.constData(), result);
    return result;
}

// A string property of the object, when it is there and not empty; set only when its translation differs.
void TranslateProperty(QObject* object, const char* name, const lang::TLanguage& language) {
    // A missing property or an empty text is left as it is and gets no stored source.
    const QVariant value = object->property(name);
    if (!value.isValid()) return;
    const QString current = value.toString();
    if (current.isEmpty()) return;
    const QString result = TranslateSlot(object, QString::fromLatin1(name), current, language);
    if (result != current) object->setProperty(name, result);
}

// True for the action that stands for a menu inside its parent menu; that text is the menu's
// title, which TranslateWidget handles through the menu's "title" property.
bool IsMenusOwnAction(const QAction* action) {
    const auto* menu = qobject_cast<const QMenu*>(action->parent());
    return menu != nullptr && menu->menuAction() == action;
}

void TranslateAction(QAction* action, const lang::TLanguage& language) {
    if (IsMenusOwnAction(action)) return; // its menu's title
    // A tool tip that only follows the text is left to follow it.
    if (action->toolTip() != StripHotKey(action->text())) TranslateProperty(action, "toolTip", language);
    TranslateProperty(action, "text", language);
    TranslateProperty(action, "statusTip", language);
}

// A tree widget's header texts live in its header item and are set column by column. Any other
// tree reads its model's horizontal header data and writes back only the columns that changed. In
// both cases the slot is "header" plus the column, such as "header2", and it is stored on the
// tree.
void TranslateHeader(QTreeView* tree, const lang::TLanguage& language) {
    if (auto* widget = qobject_cast<QTreeWidget*>(tree)) {
        QTreeWidgetItem* header = widget->headerItem();
        for (int i = 0; i < header->columnCount(); ++i)
            if (!header->text(i).isEmpty())
                header->setText(i, TranslateSlot(tree, "header" + QString::number(i), header->text(i), language));
        return;
    }
    QAbstractItemModel* model = tree->model();
    if (model == nullptr) return;
    for (int i = 0; i < model->columnCount(); ++i) {
        const QString text = model->headerData(i, Qt::Horizontal).toString();
        if (text.isEmpty()) continue;
        const QString result = TranslateSlot(tree, "header" + QString::number(i), text, language);
        if (result != text) model->setHeaderData(i, Qt::Horizontal, result);
    }
}

void TranslateWidget(QWidget* widget, const lang::TLanguage& language) {
    if (widget->isWindow()) TranslateProperty(widget, "windowTitle", language);
    const auto* tool = qobject_cast<QToolButton*>(widget);
    if (tool != nullptr && tool->defaultAction() != nullptr) return; // shows its action's texts
    TranslateProperty(widget, "toolTip", language);
    TranslateProperty(widget, "statusTip", language);
    if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLabel*>(widget))
        TranslateProperty(widget, "text", language);
    if (qobject_cast<QGroupBox*>(widget) || qobject_cast<QMenu*>(widget)) TranslateProperty(widget, "title", language);
    if (qobject_cast<QLineEdit*>(widget) || qobject_cast<QTextEdit*>(widget) || qobject_cast<QPlainTextEdit*>(widget))
        TranslateProperty(widget, "placeholderText", language);
    // Items are keyed by position ("item0", "item1", ...). The current index is read before the
    // items are rewritten and set again afterwards, so the same entry stays selected.
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        const int selected = combo->currentIndex();
        for (int i = 0; i < combo->count(); ++i)
            combo->setItemText(i, TranslateSlot(combo, "item" + QString::number(i), combo->itemText(i), language));
        combo->setCurrentIndex(selected);
    }
    if (auto* tabs = qobject_cast<QTabBar*>(widget))
        for (int i = 0; i < tabs->count(); ++i)
            tabs->setTabText(i, TranslateSlot(tabs, "tab" + QString::number(i), tabs->tabText(i), language));
    if (auto* tree = qobject_cast<QTreeView*>(widget)) TranslateHeader(tree, language);
}

// The done set stops a second visit: an action reached through a widget's actions() may also be a
// child of some object, and each object is translated once per walk.
void TranslateOnce(QObject* object, const lang::TLanguage& language, std::set<QObject*>& done) {
    if (!done.insert(object).second) return;
    TranslateComponent(object, language);
    if (auto* widget = qobject_cast<QWidget*>(object))
        for (QAction* action : widget->actions()) TranslateOnce(action, language, done);
    for (QObject* child : object->children()) TranslateOnce(child, language, done);
}

// Searches nested layouts recursively; a widget held anywhere in its parent's layout is left to
// that layout when scaling.
bool LayoutHolds(const QLayout* layout, const QWidget* widget) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget() == widget) return true;
        if (item->layout() != nullptr && LayoutHolds(item->layout(), widget)) return true;
    }
    return false;
}

// Rounds to the nearest integer in the current rounding mode, which is ties-to-even by default, so
// 2.5 becomes 2 and 3.5 becomes 4.
int Round(double value) { return static_cast<int>(std::nearbyint(value)); }

} // namespace

// Drops each single '&' and turns "&&" into one '&'. For example, "Save &As" gives "Save As",
// "R&&D" gives "R&D", and a trailing '&' is dropped.
QString StripHotKey(const QString& Text) {
    QString result;
    result.reserve(Text.size());
    for (qsizetype i = 0; i < Text.size(); ++i) {
        if (Text[i] == QLatin1Char('&')) {
            if (i + 1 < Text.size() && Text[i + 1] == QLatin1Char('&')) {
                result += QLatin1Char('&');
                ++i;
            }
            continue;
        }
        result += Text[i];
    }
    return result;
}

// Objects whose no-translate property is true are skipped. Objects that are neither actions nor
// widgets pass through unchanged.
void TranslateComponent(QObject* Object, const lang::TLanguage& Language) {
    if (Object->property(kNoTranslateProperty).toBool()) return;
    if (auto* action = qobject_cast<QAction*>(Object))
        TranslateAction(action, Language);
    else if (auto* widget = qobject_cast<QWidget*>(Object))
        TranslateWidget(widget, Language);
}

void TranslateComponentTree(QObject* Root, const lang::TLanguage& Language) {
    std::set<QObject*> done;
    TranslateOnce(Root, Language, done);
}

void ScaleFormWidths(QWidget* Form, const lang::TLanguage& Language) {
    // Scales only once per form, and only for languages that ask for it. The flag is set after
    // scaling, so a form that is hidden and shown again is not widened twice.
    if (Form->property(kScaledProperty).toBool() || !Language.NeedsScaling()) return;
    ScaleControl(Form, Language.WindowScale());
    Form->setProperty(kScaledProperty, true);
}

// A window grows around its centre: at width 400 and scale 1.2 it becomes 480 wide, grow is 80,
// and it moves 40 pixels left. A child that no parent layout holds gets its left edge and width
// scaled according to its anchors (left only when none are set); a right-anchored child keeps its
// width. Heights never change.
void ScaleControl(QWidget* Control, double Scale) {
    const QRect frame = Control->geometry();
    if (Control->isWindow()) {
        const int width = Round(frame.width() * Scale);
        const int grow = Round(frame.width() * Scale - frame.width());
        Control->move(Control->x() - grow / 2, Control->y());
        Control->resize(width, frame.height());
    } else {
        const QWidget* parent = Control->parentWidget();
        const bool inLayout =
            parent != nullptr && parent->layout() != nullptr && LayoutHolds(parent->layout(), Control);
        if (!inLayout) {
            const QVariant anchors = Control->property(kAnchorsProperty);
            const int flags = anchors.isValid() ? anchors.toInt() : int(Qt::AlignLeft);
            QRect placed = frame;
            if (flags & Qt::AlignLeft) placed.moveLeft(Round(frame.left() * Scale));
            if (!(flags & Qt::AlignRight)) placed.setWidth(Round(frame.width() * Scale));
            Control->setGeometry(placed);
        }
    }
    // A control flagged as placing its own parts is scaled itself, but its children are not. Child
    // windows are never descended into.
    if (Control->property(kPlacesPartsProperty).toBool()) return;
    for (QObject* child : Control->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget != nullptr && !widget->isWindow()) ScaleControl(widget, Scale);
    }
}

// 680 is the width at scale 1; at scale 1.25 it becomes 850.
int MainWindowWidth(const lang::TLanguage& Language) { return Round(680 * Language.WindowScale()); }

void WidenColumnsForHeaders(QTreeView* Tree) {
    const QAbstractItemModel* model = Tree->model();
    if (model == nullptr) return;
    const QFontMetrics metrics(Tree->font());
    for (int i = 0; i < model->columnCount(); ++i) {
        // Each column gets at least 1.25 times the width of its header text in the tree's font. A
        // header 80 pixels wide asks for 100; a wider column is left as it is.
        const double wanted = 1.25 * metrics.horizontalAdvance(model->headerData(i, Qt::Horizontal).toString());
        if (Tree->columnWidth(i) < wanted) Tree->setColumnWidth(i, Round(wanted));
    }
}

TFormTranslator::TFormTranslator(QWidget* MainWindow, const lang::TLanguage& Language, QObject* Parent)
    : QObject(Parent), FMainWindow(MainWindow), FLanguage(Language) {
    // The filter sees every object's events until the destructor removes it.
    qApp->installEventFilter(this);
}

TFormTranslator::~TFormTranslator() { qApp->removeEventFilter(this); }

bool TFormTranslator::eventFilter(QObject* Watched, QEvent* Event) {
    // Both Show and Hide trigger the work. Scaling is guarded by the form's flag, and
    // retranslating stored texts writes nothing, so repeated events cost little.
    if (Event->type() == QEvent::Show || Event->type() == QEvent::Hide) {
        auto* form = qobject_cast<QWidget*>(Watched);
        // Only plain windows and dialogs qualify; the main window, pop-ups, tool tips and tool
        // windows are passed over.
        if (form != nullptr && form->isWindow() && form != FMainWindow &&
            (form->windowType() == Qt::Window || form->windowType() == Qt::Dialog)) {
            ScaleFormWidths(form, FLanguage);
            TranslateComponentTree(form, FLanguage);
        }
    }
    // Events are never consumed here.
    return QObject::eventFilter(Watched, Event);
}
