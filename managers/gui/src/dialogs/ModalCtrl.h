#pragma once
// The OK and Cancel buttons every dialog embeds. OK is the default button and accepts the dialog, Cancel
// answers Escape and rejects it; a dialog that checks its input first sets OnOk, whose false keeps it open.
#include <QWidget>

#include <functional>

class QPushButton;

class TfmModalCtrl : public QWidget {
    Q_OBJECT
public:
    explicit TfmModalCtrl(QWidget* parent = nullptr) : TfmModalCtrl(parent, Qt::Horizontal) {}

    void SetOkEnabled(bool value);

    QPushButton* btOk;
    QPushButton* btCancel;
    // Runs on OK before the dialog is accepted; false keeps the dialog open.
    std::function<bool()> OnOk;

signals:
    void okClicked();

protected:
    TfmModalCtrl(QWidget* parent, Qt::Orientation orientation);

private:
    void OkClick();
    void CancelClick();
};

// The same buttons, OK above Cancel.
class TfmModalCtrlVert : public TfmModalCtrl {
    Q_OBJECT
public:
    explicit TfmModalCtrlVert(QWidget* parent = nullptr) : TfmModalCtrl(parent, Qt::Vertical) {}
};
