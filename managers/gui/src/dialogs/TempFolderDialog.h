#pragma once
// "Windows Temporary Folder": the user's TEMP and TMP folders, with the folders remembered before as
// choices. OK stores both in the user's environment and rebuilds the remembered folders (History()); a
// failure to store them is shown and keeps the dialog open, the variables and History() unchanged.
#include "UserEnvironment.h"

#include <QDialog>

#include <functional>
#include <string>

class QComboBox;
class QGroupBox;
class QLabel;
class TfmModalCtrl;

class TfmTempFolder : public QDialog {
    Q_OBJECT
public:
    // `history`: the comma text of the remembered folders.
    TfmTempFolder(QWidget* owner, const std::string& history);

    const std::string& History() const { return FHistory; }

    // Stores the values (WriteUserTempVariables; tests put a failing one in its place); raises EOSError.
    std::function<void(const TTempVariables&)> WriteVariables = WriteUserTempVariables;

    QGroupBox* gbTempFolder;
    QLabel* lbTempFolder;
    QComboBox* cmbTempFolder;
    QLabel* lbTmpFolder;
    QComboBox* cmbTmpFolder;
    TfmModalCtrl* fmModalButtons;

private:
    bool ModalCtrlFrameOKButtonClick();

    std::string FHistory;
    std::string FOldTemp;
    std::string FOldTmp;
};
