/*
 * Builds the OK and Cancel pair and routes their clicks to whichever QDialog is the buttons'
 * top-level window. OK first emits okClicked, then consults OnOk, and accepts only if that allows
 * it; Cancel rejects at once. The protected constructor's one choice is the layout direction.
 */
#include "ModalCtrl.h"

#include "core/Lang.h"

#include <QBoxLayout>
#include <QDialog>
#include <QPushButton>

namespace {

// Passes the caption through the language table and turns the UTF-16 result straight into a
// QString.
QString Translated(std::u16string_view text) {
    const std::u16string translated = lang::Lang().Translate(text);
    return QString::fromUtf16(translated.data(), static_cast<qsizetype>(translated.size()));
}

} // namespace

TfmModalCtrl::TfmModalCtrl(QWidget* parent, Qt::Orientation orientation)
    : QWidget(parent), btOk(new QPushButton(Translated(u"OK"), this)),
      btCancel(new QPushButton(Translated(u"Cancel"), this)) {
    setObjectName(QStringLiteral("fmModalButtons"));
    btOk->setObjectName(QStringLiteral("btOk"));
    btCancel->setObjectName(QStringLiteral("btCancel"));
    btOk->setDefault(true);
    auto* layout =
        new QBoxLayout(orientation == Qt::Horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(btOk);
    layout->addWidget(btCancel);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(btOk, &QPushButton::clicked, this, &TfmModalCtrl::OkClick);
    connect(btCancel, &QPushButton::clicked, this, &TfmModalCtrl::CancelClick);
}

void TfmModalCtrl::SetOkEnabled(bool value) { btOk->setEnabled(value); }

// okClicked fires even when OnOk then refuses; with no OnOk set, the dialog is accepted directly.
void TfmModalCtrl::OkClick() {
    emit okClicked();
    if (OnOk && !OnOk()) return;
    // A button pair whose window is not a QDialog does nothing further.
    if (auto* dialog = qobject_cast<QDialog*>(window())) dialog->accept();
}

void TfmModalCtrl::CancelClick() {
    if (auto* dialog = qobject_cast<QDialog*>(window())) dialog->reject();
}
