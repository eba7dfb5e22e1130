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

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <vector>

namespace {

constexpr const char* kScaledProperty = "memguiScaled";
constexpr const char* kRememberedProperty = "memguiTexts";

QString Translated(const lang::TLanguage& language, const QString& text) {
    return QString::fromStdU16String(language.Translate(text.toStdU16String()));
}

} // namespace

// The texts of one object the translation remembers, by slot name ("text", "item2", ...): the English text
// the slot first had (its source) and the text last shown. Held in one dynamic property per object, set
// once and changed in place afterwards, so that translating a form again costs no property events.
struct TRememberedTexts {
    struct TSlot {
        QString Name, Source, Shown;
        // The engine and its generation Shown was translated by.
        const lang::TLanguage* Language = nullptr;
        uint64_t Generation = 0;
    };
    std::vector<TSlot> Slots;
};
Q_DECLARE_METATYPE(std::shared_ptr<TRememberedTexts>)

namespace {

const TRememberedTexts* HeldTexts(const QObject* object) {
    const QVariant held = object->property(kRememberedProperty);
    return held.isValid() ? held.value<std::shared_ptr<TRememberedTexts>>().get() : nullptr;
}

// The remembered texts of one object, made on the first text it remembers.
class TTextsOf {
public:
    explicit TTextsOf(QObject* object) : FObject(object), FTexts(const_cast<TRememberedTexts*>(HeldTexts(object))) {}
    TRememberedTexts::TSlot* Find(QStringView slot) {
        if (FTexts == nullptr) return nullptr;
        for (auto& held : FTexts->Slots)
            if (held.Name == slot) return &held;
        return nullptr;
    }
    TRememberedTexts::TSlot& Add(QStringView slot, const QString& source) {
        if (FTexts == nullptr) {
            auto texts = std::make_shared<TRememberedTexts>();
            FObject->setProperty(kRememberedProperty, QVariant::fromValue(texts));
            FTexts = texts.get();
        }
        FTexts->Slots.push_back({slot.toString(), source, QString(), nullptr, 0});
        return FTexts->Slots.back();
    }

private:
    QObject* FObject;
    TRememberedTexts* FTexts;
};

// The translation of one text of an object. The text the object first had (its English source) is kept
// with the text last shown; a text the program has set since then becomes the new source. A text still shown
// as the same language left it needs no new look-up.
QString TranslateSlot(TTextsOf& texts, QStringView slot, const QString& current, const lang::TLanguage& language) {
    TRememberedTexts::TSlot* held = texts.Find(slot);
    if (held == nullptr) {
        held = &texts.Add(slot, StripHotKey(current));
    } else if (held->Shown != current) {
        held->Source = StripHotKey(current);
    } else if (held->Language == &language && held->Generation == language.Generation()) {
        return held->Shown;
    }
    held->Shown = Translated(language, held->Source);
    held->Language = &language;
    held->Generation = language.Generation();
    return held->Shown;
}

// One text of the object, when it is not empty; set only when its translation differs.
template <class Setter>
void TranslateText(TTextsOf& texts, QStringView slot, const QString& current, Setter set,
                   const lang::TLanguage& language) {
    if (current.isEmpty()) return;
    const QString result = TranslateSlot(texts, slot, current, language);
    if (result != current) set(result);
}

bool IsMenusOwnAction(const QAction* action) {
    const auto* menu = qobject_cast<const QMenu*>(action->parent());
    return menu != nullptr && menu->menuAction() == action;
}

void TranslateAction(QAction* action, const lang::TLanguage& language) {
    if (IsMenusOwnAction(action)) return; // its menu's title
    TTextsOf texts(action);
    // A tool tip that only follows the text is left to follow it.
    const QString toolTip = action->toolTip();
    if (toolTip != StripHotKey(action->text()))
        TranslateText(
            texts, u"toolTip", toolTip, [&](const QString& t) { action->setToolTip(t); }, language);
    TranslateText(
        texts, u"text", action->text(), [&](const QString& t) { action->setText(t); }, language);
    TranslateText(
        texts, u"statusTip", action->statusTip(), [&](const QString& t) { action->setStatusTip(t); }, language);
}

void TranslateHeader(QTreeView* tree, TTextsOf& texts, const lang::TLanguage& language) {
    if (auto* widget = qobject_cast<QTreeWidget*>(tree)) {
        QTreeWidgetItem* header = widget->headerItem();
        for (int i = 0; i < header->columnCount(); ++i)
            if (!header->text(i).isEmpty())
                header->setText(
                    i, TranslateSlot(texts, QStringLiteral("header") + QString::number(i), header->text(i), language));
        return;
    }
    QAbstractItemModel* model = tree->model();
    if (model == nullptr) return;
    for (int i = 0; i < model->columnCount(); ++i) {
        const QString text = model->headerData(i, Qt::Horizontal).toString();
        if (text.isEmpty()) continue;
        const QString result = TranslateSlot(texts, QStringLiteral("header") + QString::number(i), text, language);
        if (result != text) model->setHeaderData(i, Qt::Horizontal, result);
    }
}

template <class Widget>
void TranslatePlaceholder(Widget* widget, TTextsOf& texts, const lang::TLanguage& language) {
    TranslateText(
        texts, u"placeholderText", widget->placeholderText(), [&](const QString& t) { widget->setPlaceholderText(t); },
        language);
}

void TranslateWidget(QWidget* widget, const lang::TLanguage& language) {
    const auto* tool = qobject_cast<QToolButton*>(widget);
    const bool showsAction = tool != nullptr && tool->defaultAction() != nullptr;
    if (showsAction && !widget->isWindow()) return; // shows its action's texts
    TTextsOf texts(widget);
    if (widget->isWindow())
        TranslateText(
            texts, u"windowTitle", widget->windowTitle(), [&](const QString& t) { widget->setWindowTitle(t); },
            language);
    if (showsAction) return;
    TranslateText(
        texts, u"toolTip", widget->toolTip(), [&](const QString& t) { widget->setToolTip(t); }, language);
    TranslateText(
        texts, u"statusTip", widget->statusTip(), [&](const QString& t) { widget->setStatusTip(t); }, language);
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        TranslateText(
            texts, u"text", button->text(), [&](const QString& t) { button->setText(t); }, language);
    else if (auto* label = qobject_cast<QLabel*>(widget))
        TranslateText(
            texts, u"text", label->text(), [&](const QString& t) { label->setText(t); }, language);
    if (auto* group = qobject_cast<QGroupBox*>(widget))
        TranslateText(
            texts, u"title", group->title(), [&](const QString& t) { group->setTitle(t); }, language);
    else if (auto* menu = qobject_cast<QMenu*>(widget))
        TranslateText(
            texts, u"title", menu->title(), [&](const QString& t) { menu->setTitle(t); }, language);
    if (auto* line = qobject_cast<QLineEdit*>(widget))
        TranslatePlaceholder(line, texts, language);
    else if (auto* edit = qobject_cast<QTextEdit*>(widget))
        TranslatePlaceholder(edit, texts, language);
    else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget))
        TranslatePlaceholder(plain, texts, language);
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        const int selected = combo->currentIndex();
        for (int i = 0; i < combo->count(); ++i)
            combo->setItemText(
                i, TranslateSlot(texts, QStringLiteral("item") + QString::number(i), combo->itemText(i), language));
        combo->setCurrentIndex(selected);
    }
    if (auto* tabs = qobject_cast<QTabBar*>(widget))
        for (int i = 0; i < tabs->count(); ++i)
            tabs->setTabText(
                i, TranslateSlot(texts, QStringLiteral("tab") + QString::number(i), tabs->tabText(i), language));
    if (auto* tree = qobject_cast<QTreeView*>(widget)) TranslateHeader(tree, texts, language);
}

void TranslateOnce(QObject* object, const lang::TLanguage& language, std::set<QObject*>& done) {
    if (!done.insert(object).second) return;
    TranslateComponent(object, language);
    if (auto* widget = qobject_cast<QWidget*>(object))
        for (QAction* action : widget->actions()) TranslateOnce(action, language, done);
    for (QObject* child : object->children()) TranslateOnce(child, language, done);
}

bool LayoutHolds(const QLayout* layout, const QWidget* widget) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget() == widget) return true;
        if (item->layout() != nullptr && LayoutHolds(item->layout(), widget)) return true;
    }
    return false;
}

int Round(double value) { return static_cast<int>(std::nearbyint(value)); }

// Controls that place their own parts: the line edit of a spin box or an editable combo box, the viewport,
// header and scroll bars of a list or text box, the clear button of a line edit, the tab bar of a tab widget.
// Their children are no controls of the form, and a part widened by the form's scale would cover the rest
// of its control (a spin box's arrows, a list's frame) until the control happens to be resized.
constexpr const char* kCompositeControls[] = {
    "QAbstractSpinBox", "QComboBox",  "QAbstractScrollArea", "QLineEdit",        "QAbstractSlider",  "QAbstractButton",
    "QTabBar",          "QTabWidget", "QSplitter",           "QDialogButtonBox", "QProgressBar",     "QLabel",
    "QCalendarWidget",  "QToolBar",   "QStatusBar",          "QMenuBar",         "QKeySequenceEdit",
};

bool PlacesItsParts(const QWidget* widget) {
    if (widget->property(kPlacesPartsProperty).toBool()) return true;
    return std::any_of(std::begin(kCompositeControls), std::end(kCompositeControls),
                       [&](const char* name) { return widget->inherits(name); });
}

} // namespace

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

void TranslateComponent(QObject* Object, const lang::TLanguage& Language) {
    if (Object->property(kNoTranslateProperty).toBool()) return;
    if (auto* action = qobject_cast<QAction*>(Object))
        TranslateAction(action, Language);
    else if (auto* widget = qobject_cast<QWidget*>(Object))
        TranslateWidget(widget, Language);
}

QStringList RememberedSources(const QObject* Object) {
    QStringList sources;
    if (const TRememberedTexts* texts = HeldTexts(Object))
        for (const auto& held : texts->Slots) sources.push_back(held.Source);
    return sources;
}

void TranslateComponentTree(QObject* Root, const lang::TLanguage& Language) {
    std::set<QObject*> done;
    TranslateOnce(Root, Language, done);
}

void ScaleFormWidths(QWidget* Form, const lang::TLanguage& Language) {
    if (Form->property(kScaledProperty).toBool() || !Language.NeedsScaling()) return;
    ScaleControl(Form, Language.WindowScale());
    Form->setProperty(kScaledProperty, true);
}

void ScaleControl(QWidget* Control, double Scale) {
    const QRect frame = Control->geometry();
    if (Control->isWindow()) {
        const int width = Round(frame.width() * Scale);
        const int grow = Round(frame.width() * Scale - frame.width());
        // A form that was never placed is placed when it is shown (a dialog centred over its owner): a move
        // here would fix it where it stood before, at the screen's corner, and stop that placement.
        if (Control->testAttribute(Qt::WA_Moved)) Control->move(Control->x() - grow / 2, Control->y());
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
    if (PlacesItsParts(Control)) return;
    for (QObject* child : Control->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget != nullptr && !widget->isWindow()) ScaleControl(widget, Scale);
    }
}

int MainWindowWidth(const lang::TLanguage& Language, int Dpi) {
    return Round(680.0 * Dpi / 96.0 * Language.WindowScale());
}

void WidenColumnsForHeaders(QTreeView* Tree) {
    const QAbstractItemModel* model = Tree->model();
    if (model == nullptr) return;
    const QFontMetrics metrics(Tree->font());
    for (int i = 0; i < model->columnCount(); ++i) {
        const double wanted = 1.25 * metrics.horizontalAdvance(model->headerData(i, Qt::Horizontal).toString());
        if (Tree->columnWidth(i) < wanted) Tree->setColumnWidth(i, Round(wanted));
    }
}

void WidenColumnsToContents(QTreeView* Tree) {
    const QAbstractItemModel* model = Tree->model();
    if (model == nullptr) return;
    const QHeaderView* header = Tree->header();
    const int last = model->columnCount() - 1;
    const auto stretches = [&](int column) {
        return header->sectionResizeMode(column) == QHeaderView::Stretch ||
               (column == last && header->stretchLastSection());
    };
    // The columns that take what is left keep room for their header texts; the others share the rest.
    const QFontMetrics metrics(Tree->font());
    int used = 0;
    for (int i = 0; i <= last; ++i) {
        if (header->isSectionHidden(i)) continue;
        used += stretches(i) ? Round(1.25 * metrics.horizontalAdvance(model->headerData(i, Qt::Horizontal).toString()))
                             : Tree->columnWidth(i);
    }
    const QAbstractItemView* view = Tree; // the tree's own measure of its rows, public as a view's
    const int room = Tree->viewport()->width();
    for (int i = 0; i <= last && used < room; ++i) {
        if (header->isSectionHidden(i) || stretches(i)) continue;
        const int grow = std::min(view->sizeHintForColumn(i) - Tree->columnWidth(i), room - used);
        if (grow <= 0) continue;
        Tree->setColumnWidth(i, Tree->columnWidth(i) + grow);
        used += grow;
    }
}

TFormTranslator::TFormTranslator(QWidget* MainWindow, const lang::TLanguage& Language, QObject* Parent)
    : QObject(Parent), FMainWindow(MainWindow), FLanguage(Language) {
    qApp->installEventFilter(this);
}

TFormTranslator::~TFormTranslator() { qApp->removeEventFilter(this); }

bool TFormTranslator::eventFilter(QObject* Watched, QEvent* Event) {
    if (Event->type() == QEvent::Show || Event->type() == QEvent::Hide) {
        auto* form = qobject_cast<QWidget*>(Watched);
        if (form != nullptr && form->isWindow() && form != FMainWindow &&
            (form->windowType() == Qt::Window || form->windowType() == Qt::Dialog)) {
            ScaleFormWidths(form, FLanguage);
            TranslateComponentTree(form, FLanguage);
        }
    }
    return QObject::eventFilter(Watched, Event);
}
