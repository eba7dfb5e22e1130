#pragma once
// "Settings": the general options as five check boxes, which the opener fills before showing the dialog and
// reads back after OK.
#include <QDialog>

class QCheckBox;
class QGroupBox;
class TfmModalCtrl;

class TfmSettings : public QDialog {
    Q_OBJECT
public:
    explicit TfmSettings(QWidget* owner);

    QGroupBox* gbGeneral;
    QCheckBox* cbLoadWithWindows;     // the launch-with-Windows entry
    QCheckBox* cbAllowNonAdminModify; // users without administrator rights may change the settings
    QCheckBox* cbSystemWideLinks;     // drive letters for every session (not private to the logon)
    QCheckBox* cbShowTrayIcon;        // the notification-area icon
    QCheckBox* cbAllowEject;          // the disks' eject requests are honoured
    TfmModalCtrl* fmModalButtons;
};
