/*
 * Combines a line edit and a browse button into one file-name widget: the button asks the
 * installed file prompt, writes the answer into the edit, and the edit's change is re-emitted as
 * textChanged.
 */
#include "FileNameEdit.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QStyle>
#include <QToolButton>

TFileNameEdit::TFileNameEdit(TFilePromptKind kind, QWidget* parent)
    : QWidget(parent), Edit(new QLineEdit(this)), Button(new QToolButton(this)), FKind(kind) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(Edit, 1);
    layout->addWidget(Button);
    Button->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    Button->setFocusPolicy(Qt::NoFocus);
    setFocusProxy(Edit);
    // The edit's own signal is forwarded, so text set by SetFileName after browsing reaches
    // listeners just like typed text.
    connect(Edit, &QLineEdit::textChanged, this, &TFileNameEdit::textChanged);
    connect(Button, &QToolButton::clicked, this, &TFileNameEdit::ButtonClick);
}

std::string TFileNameEdit::FileName() const { return Edit->text().toStdString(); }

void TFileNameEdit::SetFileName(const std::string& name) { Edit->setText(QString::fromStdString(name)); }

void TFileNameEdit::ButtonClick() {
    // The current text is passed so the prompt starts where the field points; a cancelled prompt
    // leaves the text unchanged.
    const std::optional<std::string> chosen = FilePrompt().Ask({FKind, window(), Filter, DefaultSuffix, FileName()});
    if (chosen) SetFileName(*chosen);
}
