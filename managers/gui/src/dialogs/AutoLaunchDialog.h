#pragma once
// "Automatically Starting Applications": the dialog's own copy of the command lines to start, one row each,
// with Add (a program chosen with a file prompt) and Delete. The opener takes Apps() after OK.
#include "AutoStartingApps.h"
#include "FileIcon.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QAction;
class QPushButton;
class QStandardItemModel;
class TLazVirtualStringTree;
class TfmModalCtrlVert;

class TfmAutoLaunch : public QDialog {
    Q_OBJECT
public:
    TfmAutoLaunch(QWidget* owner, const TAutoStartingApps& apps);
    ~TfmAutoLaunch() override;

    const TAutoStartingApps& Apps() const { return FApps; }

    // Asks for a program file with the given filter ("Applications (*.exe ...)"); nothing when cancelled.
    // Tests script it; the default is the program's file prompt (FilePrompt.h).
    using TChooseFile = std::function<std::optional<std::string>(const QString& filter)>;
    TChooseFile ChooseFile;
    // Where the rows' icons come from (the default: the machine's files).
    TFileIconSource IconSource;

    TLazVirtualStringTree* stApps;
    QAction* acAdd;
    QAction* acDel;
    QPushButton* btAdd;
    QPushButton* btDel;
    TfmModalCtrlVert* fmModalButtons;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void acAddExecute();
    void acDelExecute();
    void UpdateActions();
    void SetRowCount();
    QIcon RowIcon(size_t index);

    TAutoStartingApps FApps;
    std::unique_ptr<TFileIconCache> FIconCache;
    QStandardItemModel* FModel;
};
