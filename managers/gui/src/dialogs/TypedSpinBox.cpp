/*
 * Wraps the spin box's focus-out and Enter handling so that a typed text it rejects survives them.
 */
#include "TypedSpinBox.h"

#include <QKeyEvent>
#include <QLineEdit>

template <typename F>
void TTypedSpinBox::KeepingTypedText(F handle) {
    const QString typed = lineEdit()->text();
    const int cursor = lineEdit()->cursorPosition();
    const bool taken = hasAcceptableInput();
    handle();
    // Example: with the value at 40, a typed "250" above the maximum is not acceptable. The
    // handler shows 40, and "250" comes back with its cursor.
    if (taken || lineEdit()->text() == typed) return;
    lineEdit()->setText(typed);
    lineEdit()->setCursorPosition(cursor);
}

void TTypedSpinBox::focusOutEvent(QFocusEvent* event) {
    KeepingTypedText([&] { QSpinBox::focusOutEvent(event); });
}

void TTypedSpinBox::keyPressEvent(QKeyEvent* event) {
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
        QSpinBox::keyPressEvent(event);
        return;
    }
    KeepingTypedText([&] { QSpinBox::keyPressEvent(event); });
}
