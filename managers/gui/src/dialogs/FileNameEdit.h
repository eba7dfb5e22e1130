#pragma once
// A file-name field: a line edit and a browse button that asks the file prompt for a name and puts it into
// the edit. textChanged fires for typed and for set text alike.
#include "FilePrompt.h"

#include <QWidget>

#include <string>

class QLineEdit;
class QToolButton;

class TFileNameEdit : public QWidget {
    Q_OBJECT
public:
    TFileNameEdit(TFilePromptKind kind, QWidget* parent = nullptr);

    std::string FileName() const;
    void SetFileName(const std::string& name);

    // Qt's filter form, translated: "Quillbarrow Volume Image (*.img)".
    std::string Filter;
    // Without the dot.
    std::string DefaultSuffix;

    QLineEdit* Edit;
    QToolButton* Button;

signals:
    void textChanged(const QString& text);

private:
    void ButtonClick();

    TFilePromptKind FKind;
};
