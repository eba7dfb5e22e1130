#pragma once
// A spin box that keeps what the user typed. QSpinBox puts its last value back over a typed text outside its
// range when the focus leaves it (a mouse click on OK) or Enter is pressed; the text stays here, so that the
// dialog's OK judges the number typed and names it, by mouse or by keyboard alike.
#include <QSpinBox>

class TTypedSpinBox : public QSpinBox {
    Q_OBJECT
public:
    using QSpinBox::QSpinBox;

protected:
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Runs the spin box's own handling, then shows again a typed text it did not take.
    template <typename F>
    void KeepingTypedText(F handle);
};
