/*
 * Widens a dialog once for a language that needs scaling, using the width its layout asks for
 * times the language's window scale.
 */
#include "DialogWidening.h"

#include <QVariant>
#include <QWidget>

#include <cmath>

namespace {
constexpr const char* kWidenedProperty = "memguiWidened";
} // namespace

int WidenedWidth(int width, double scale) { return static_cast<int>(std::nearbyint(width * scale)); }

void WidenDialogForLanguage(QWidget* dialog, const lang::TLanguage& language) {
    // The marker is set before resizing, so any later call returns at once.
    if (!language.NeedsScaling() || dialog->property(kWidenedProperty).toBool()) return;
    dialog->setProperty(kWidenedProperty, true);
    dialog->adjustSize();
    const int width = WidenedWidth(dialog->sizeHint().width(), language.WindowScale());
    dialog->setMinimumWidth(width);
    dialog->resize(width, dialog->sizeHint().height());
}
