#pragma once
// The program's file prompt: a dialog over the machine's own drives and folders (never the host's), read
// through the Win32 layer. "Look in" holds the drives and the current folder's parents; the list shows the
// folder's subfolders, then its files that match the chosen filter, each group in Explorer's order, with
// size and time of the last change. A typed name is read from the current folder or is a full path; a
// folder's name opens the folder. Open wants an existing file; Save adds the default suffix to a name
// without one and does not ask before replacing a file (whoever writes it asks).
#include "FilePrompt.h"
#include "FileNameFilter.h"

#include <QDialog>

#include <string>
#include <vector>

class QComboBox;
class QLineEdit;
class QPushButton;
class QShowEvent;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

class TMachineFileDialog : public QDialog {
    Q_OBJECT
public:
    explicit TMachineFileDialog(const TFilePromptRequest& request, QWidget* parent = nullptr);

    // The folder listed now ("C:\Images", a root with its delimiter: "C:\").
    std::string Folder() const { return FFolder; }
    // Lists the folder (kept in the history for Back); false, with the folder unchanged, when it cannot be
    // listed (the user is told).
    bool OpenFolder(const std::string& folder);
    // The accepted file's machine path; empty before the dialog was accepted.
    std::string ChosenFile() const { return FChosen; }

    QComboBox* cmbLookIn;
    QToolButton* btBack;
    QToolButton* btUp;
    QTreeWidget* lvFiles;
    QLineEdit* leFileName;
    QComboBox* cmbFilter;
    QPushButton* btAccept;
    QPushButton* btCancel;

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool ShowFolder(const std::string& folder);
    void FillLookIn();
    void FillList();
    void GoBack();
    void GoUp();
    void ItemActivated(QTreeWidgetItem* item);
    void AcceptClick();
    bool AcceptPath(const std::string& path);

    TFilePromptKind FKind;
    std::string FDefaultSuffix;
    std::vector<TFileNameFilter> FFilters;
    std::string FFolder;
    std::vector<std::string> FHistory; // the folders Back returns to, the last one first
    std::string FChosen;
};
