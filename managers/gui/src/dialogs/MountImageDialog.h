#pragma once
// The mount-image dialog: collects an existing image file (a machine path), a free drive letter and the
// hard-disk-emulation choice; the main window mounts the image.
#include <QDialog>

#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class TFileNameEdit;
class TfmModalCtrl;

class TfmMountImage : public QDialog {
    Q_OBJECT
public:
    explicit TfmMountImage(QWidget* owner);

    std::string GetImageFile() const;
    // The selected letter, 0 when the machine has none free.
    char GetDriveLetter() const;
    bool GetHardDiskEmulation() const;

    QLabel* lbFileName;
    TFileNameEdit* feFileName;
    QLabel* lbDriveLetter;
    QComboBox* cmbDriveLetter;
    QCheckBox* cbDiskEmulation;
    TfmModalCtrl* fmModalButtons;

private:
    void feFileNameChange();
    // The OK check: false keeps the dialog open, its message shown.
    bool ModalCtrlFramebtOkClick();
};
