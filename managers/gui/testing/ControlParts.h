#pragma once
// Whether the composite controls of a window show their parts where the control placed them: the line edit of
// every spin box and editable combo box inside its edit field, so that the arrows beside it stay visible and
// take the clicks; the viewport and header of every list or text box inside its frame. A part widened with the
// form would cover the arrows (a picture shows the field running to the control's edge) or the frame.
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOption>
#include <QTreeView>
#include <QWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace guitest {

inline std::string PartText(const QWidget* control, const char* part, const QRect& at, const QRect& room) {
    return std::string(control->metaObject()->className()) + " " + control->objectName().toStdString() + ": " + part +
           " at " + std::to_string(at.x()) + "," + std::to_string(at.y()) + " " + std::to_string(at.width()) + "x" +
           std::to_string(at.height()) + " outside " + std::to_string(room.x()) + "," + std::to_string(room.y()) + " " +
           std::to_string(room.width()) + "x" + std::to_string(room.height());
}

inline void CheckPart(std::vector<std::string>& wrong, const QWidget* control, const char* part, const QWidget* widget,
                      const QRect& room) {
    if (widget != nullptr && widget->isVisible() && !room.contains(widget->geometry()))
        wrong.push_back(PartText(control, part, widget->geometry(), room));
}

inline void CheckSpinBox(std::vector<std::string>& wrong, const QAbstractSpinBox* spin) {
    QStyleOptionSpinBox option;
    option.initFrom(spin);
    option.buttonSymbols = spin->buttonSymbols();
    option.frame = spin->hasFrame();
    option.subControls = QStyle::SC_All;
    const QRect field = spin->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxEditField, spin);
    CheckPart(wrong, spin, "line edit", spin->findChild<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly), field);
}

inline void CheckComboBox(std::vector<std::string>& wrong, const QComboBox* combo) {
    if (!combo->isEditable()) return;
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = true;
    option.frame = combo->hasFrame();
    option.subControls = QStyle::SC_All;
    const QRect field =
        combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
    CheckPart(wrong, combo, "line edit", combo->lineEdit(), field);
}

inline void CheckScrollArea(std::vector<std::string>& wrong, const QAbstractScrollArea* area) {
    const QRect frame = area->contentsRect();
    CheckPart(wrong, area, "viewport", area->viewport(), frame);
    if (const auto* tree = qobject_cast<const QTreeView*>(area))
        CheckPart(wrong, area, "header", tree->header(), frame);
}

inline ::testing::AssertionResult PartsInPlace(const QWidget* window) {
    std::vector<std::string> wrong;
    for (const QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(window) || widget->window() != window) continue;
        if (const auto* spin = qobject_cast<const QAbstractSpinBox*>(widget)) CheckSpinBox(wrong, spin);
        if (const auto* combo = qobject_cast<const QComboBox*>(widget)) CheckComboBox(wrong, combo);
        if (const auto* area = qobject_cast<const QAbstractScrollArea*>(widget)) CheckScrollArea(wrong, area);
    }
    if (wrong.empty()) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    for (const std::string& text : wrong) failure << text << "; ";
    return failure;
}

} // namespace guitest
