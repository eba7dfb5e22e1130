#pragma once
// Whether every text a window shows fits the place it is drawn in, measured in the widget's own font: labels,
// buttons and check boxes, group box titles, tab texts, the current item of combo boxes and the section texts
// of headers (the main window's disk list, the unmount list). A word-wrapped or rich-text label and an empty
// text are left out; hidden widgets too.
#include "FormTranslation.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTextDocument>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace guitest {

// One text that does not fit: the widget's class and name, the text, the room it had and what it needs.
struct TCutText {
    std::string Where;
    QString Text;
    int Room = 0;
    int Needed = 0;
};

inline int WidestLine(const QFontMetrics& metrics, const QString& text) {
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    return widest;
}

inline std::string WhereOf(const QWidget* widget) {
    return std::string(widget->metaObject()->className()) + " " + widget->objectName().toStdString();
}

inline void CheckFits(std::vector<TCutText>& cut, const QWidget* widget, const QString& text, int room) {
    if (text.isEmpty()) return;
    const int needed = WidestLine(widget->fontMetrics(), text);
    if (needed > room) cut.push_back({WhereOf(widget), text, room, needed});
}

inline void CheckLabel(std::vector<TCutText>& cut, const QLabel* label) {
    if (label->wordWrap() || label->text().isEmpty() || Qt::mightBeRichText(label->text())) return;
    const int margins = 2 * label->margin() + std::max(0, label->indent());
    CheckFits(cut, label, StripHotKey(label->text()), label->contentsRect().width() - margins);
}

inline void CheckButton(std::vector<TCutText>& cut, const QAbstractButton* button) {
    const QString text = StripHotKey(button->text());
    if (text.isEmpty()) return;
    QStyle* style = button->style();
    if (qobject_cast<const QCheckBox*>(button) || qobject_cast<const QRadioButton*>(button)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const bool radio = qobject_cast<const QRadioButton*>(button) != nullptr;
        const QRect contents = style->subElementRect(
            radio ? QStyle::SE_RadioButtonContents : QStyle::SE_CheckBoxContents, &option, button);
        CheckFits(cut, button, text, contents.width());
    } else if (qobject_cast<const QPushButton*>(button)) {
        // The label is drawn inside the button's frame, its icon beside the text.
        QStyleOptionButton option;
        option.initFrom(button);
        int room = style->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
        if (!button->icon().isNull()) room -= button->iconSize().width() + 4;
        CheckFits(cut, button, text, room);
    } else if (const auto* tool = qobject_cast<const QToolButton*>(button)) {
        if (tool->toolButtonStyle() == Qt::ToolButtonIconOnly) return;
        int room = tool->width();
        if (tool->toolButtonStyle() == Qt::ToolButtonTextBesideIcon) room -= tool->iconSize().width();
        CheckFits(cut, button, text, room);
    }
}

inline void CheckHeader(std::vector<TCutText>& cut, const QHeaderView* header) {
    const QAbstractItemModel* model = header->model();
    if (model == nullptr) return;
    const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    for (int section = 0; section < header->count(); ++section) {
        if (header->isSectionHidden(section)) continue;
        const QString text = model->headerData(section, header->orientation()).toString();
        CheckFits(cut, header, text, header->sectionSize(section) - 2 * margin);
    }
}

inline void CheckCombo(std::vector<TCutText>& cut, const QComboBox* combo) {
    if (combo->isEditable()) return;
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = false;
    const QRect field =
        combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
    CheckFits(cut, combo, combo->currentText(), field.width());
}

// Every visible text of the window (the window's own widgets, not other windows) that is wider than its place.
inline std::vector<TCutText> CutTexts(QWidget* window) {
    std::vector<TCutText> cut;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(window) || widget->window() != window) continue;
        if (const auto* label = qobject_cast<QLabel*>(widget)) CheckLabel(cut, label);
        if (const auto* button = qobject_cast<QAbstractButton*>(widget)) CheckButton(cut, button);
        if (const auto* group = qobject_cast<QGroupBox*>(widget)) {
            const int margins = 2 * group->style()->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, group);
            CheckFits(cut, group, StripHotKey(group->title()), group->width() - margins);
        }
        if (const auto* tabs = qobject_cast<QTabBar*>(widget))
            for (int i = 0; i < tabs->count(); ++i)
                CheckFits(cut, tabs, StripHotKey(tabs->tabText(i)), tabs->tabRect(i).width());
        if (const auto* header = qobject_cast<QHeaderView*>(widget)) CheckHeader(cut, header);
        if (const auto* combo = qobject_cast<QComboBox*>(widget)) CheckCombo(cut, combo);
    }
    return cut;
}

inline ::testing::AssertionResult TextsFit(QWidget* window) {
    const std::vector<TCutText> cut = CutTexts(window);
    if (cut.empty()) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    for (const TCutText& text : cut)
        failure << text.Where << " \"" << text.Text.toStdString() << "\": " << text.Needed << " px in " << text.Room
                << "; ";
    return failure;
}

} // namespace guitest
