/*
 * A modal open or save dialog that browses the machine's folders through the machine helpers.
 * ShowFolder lists and sorts a folder, fills the list and rebuilds the look-in combo; OpenFolder
 * also pushes the folder being left onto FHistory for GoBack. FillList hides files that do not
 * match the chosen filter. Accepting, by button or by activating a file, goes through AcceptPath,
 * which validates the name, stores FChosen and closes the dialog. FFolder is the folder shown,
 * empty until a listing succeeds.
 */
#include "MachineFileDialog.h"

#include "FormTranslation.h"
#include "Formatting.h"
#include "MachineFile.h"
#include "MachineFolderListing.h"
#include "MachinePath.h"
#include "MessageBoxes.h"
#include "Translation.h"

#include "core/Utf8Text.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>

namespace {

enum TColumn { colName, colSize, colModified };
// Item data on the name column: the full path, and whether the entry is a folder.
constexpr int kPathRole = Qt::UserRole;
constexpr int kFolderRole = Qt::UserRole + 1;

QString FromUtf8(const std::string& text) { return QString::fromStdString(text); }

// Explorer's size column: whole kilobytes, rounded up, with the locale's thousands separator.
QString SizeText(uint64_t bytes) {
    // Rounded up to whole KB: 0 bytes gives "0 KB", 1 gives "1 KB", 1024 gives "1 KB" and 1025
    // gives "2 KB".
    return FromUtf8(FormatNumbers(std::to_string((bytes + 1023) / 1024))) + QStringLiteral(" KB");
}

QString TimeText(uint64_t fileTime) {
    TMachineLocalTime local;
    // A time that cannot be converted leaves the column empty.
    if (!MachineLocalTime(fileTime, local)) return {};
    return QString::asprintf("%04d-%02d-%02d %02d:%02d", local.Year, local.Month, local.Day, local.Hour, local.Minute);
}

// A message of several lines. The language data holds one line a text, so each line is translated by itself.
std::string LinesText(const QStringList& lines) { return lines.join(QLatin1Char('\n')).toStdString(); }

bool HasSuffix(const std::string& path) {
    const size_t name = path.find_last_of("\\/");
    const size_t dot = path.rfind('.');
    // A dot counts only after the last separator and with something after it: "x.img" is true,
    // while "x." and "C:\a.b\file" are false.
    return dot != std::string::npos && (name == std::string::npos || dot > name) && dot + 1 < path.size();
}

} // namespace

TMachineFileDialog::TMachineFileDialog(const TFilePromptRequest& request, QWidget* parent)
    : QDialog(parent), cmbLookIn(new QComboBox(this)), btBack(new QToolButton(this)), btUp(new QToolButton(this)),
      lvFiles(new QTreeWidget(this)), leFileName(new QLineEdit(this)), cmbFilter(new QComboBox(this)),
      btAccept(new QPushButton(this)), btCancel(new QPushButton(Tr("Cancel"), this)), FKind(request.Kind),
      FDefaultSuffix(request.DefaultSuffix), FFilters(ParseFileNameFilters(FromUtf8(request.Filter))) {
    const bool save = FKind == TFilePromptKind::Save;
    setObjectName(QStringLiteral("fmMachineFile"));
    setWindowTitle(save ? Tr("Save As") : Tr("Open"));
    setModal(true);
    btAccept->setText(save ? Tr("&Save") : Tr("&Open"));
    btAccept->setDefault(true);
    btBack->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    btBack->setToolTip(Tr("Back"));
    btUp->setIcon(style()->standardIcon(QStyle::SP_FileDialogToParent));
    btUp->setToolTip(Tr("Up One Level"));
    lvFiles->setRootIsDecorated(false);
    lvFiles->setSortingEnabled(false);
    lvFiles->setHeaderLabels({Tr("Name"), Tr("Size"), Tr("Date modified")});
    lvFiles->header()->setStretchLastSection(false);
    lvFiles->header()->setSectionResizeMode(colName, QHeaderView::Stretch);
    lvFiles->setColumnWidth(colSize, 90);
    lvFiles->setColumnWidth(colModified, 140);
    lvFiles->setMinimumSize(480, 220);
    // The combo's indexes match FFilters, which is never empty; FillList relies on this.
    for (const TFileNameFilter& filter : FFilters) cmbFilter->addItem(filter.Text);

    auto* lookInLabel = new QLabel(save ? Tr("Save &in:") : Tr("Look &in:"), this);
    lookInLabel->setBuddy(cmbLookIn);
    auto* nameLabel = new QLabel(Tr("File &name:"), this);
    nameLabel->setBuddy(leFileName);
    auto* filterLabel = new QLabel(save ? Tr("Save as &type:") : Tr("Files of &type:"), this);
    filterLabel->setBuddy(cmbFilter);
    auto* top = new QHBoxLayout;
    top->addWidget(lookInLabel);
    top->addWidget(cmbLookIn, 1);
    top->addWidget(btBack);
    top->addWidget(btUp);
    auto* grid = new QGridLayout(this);
    grid->addLayout(top, 0, 0, 1, 3);
    grid->addWidget(lvFiles, 1, 0, 1, 3);
    grid->addWidget(nameLabel, 2, 0);
    grid->addWidget(leFileName, 2, 1);
    grid->addWidget(btAccept, 2, 2);
    grid->addWidget(filterLabel, 3, 0);
    grid->addWidget(cmbFilter, 3, 1);
    grid->addWidget(btCancel, 3, 2);
    grid->setColumnStretch(1, 1);

    // activated fires only on a user's choice, so FillLookIn's own setCurrentIndex does not open
    // the folder again.
    connect(cmbLookIn, &QComboBox::activated, this, [this](int index) {
        if (index >= 0) OpenFolder(cmbLookIn->itemData(index).toString().toStdString());
    });
    connect(btBack, &QToolButton::clicked, this, &TMachineFileDialog::GoBack);
    connect(btUp, &QToolButton::clicked, this, &TMachineFileDialog::GoUp);
    connect(lvFiles, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item, int) { ItemActivated(item); });
    connect(lvFiles, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        // Selecting a file copies its name into the field; selecting a folder leaves the field
        // alone.
        if (item != nullptr && !item->data(colName, kFolderRole).toBool()) leFileName->setText(item->text(colName));
    });
    // A filter change re-hides items without listing the folder again.
    connect(cmbFilter, &QComboBox::currentIndexChanged, this, [this] { FillList(); });
    connect(btAccept, &QPushButton::clicked, this, &TMachineFileDialog::AcceptClick);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);

    // Where the dialog starts: the folder of the name given, else the user's profile, else the first drive.
    std::vector<std::string> starts;
    if (IsAbsoluteMachinePath(request.FileName)) {
        const std::string given = ResolveMachinePath({}, request.FileName);
        starts.push_back(MachineParentFolder(given));
        // If there is no backslash, npos + 1 wraps to 0 and the whole path is used.
        leFileName->setText(FromUtf8(given.substr(given.find_last_of('\\') + 1)));
    }
    starts.push_back(MachineProfileFolder());
    for (const std::string& root : MachineDriveRoots()) starts.push_back(root);
    // The first candidate that lists wins. While FFolder is still empty, ShowFolder reports no
    // error, so failing candidates stay silent; if none lists, FFolder stays empty.
    for (const std::string& start : starts)
        if (!start.empty() && MachineFolderExists(start) && ShowFolder(start)) break;
}

bool TMachineFileDialog::OpenFolder(const std::string& folder) {
    const std::string previous = FFolder;
    if (!ShowFolder(folder)) return false;
    // Only a real change from a shown folder enters the history; the constructor's first folder
    // uses ShowFolder directly and adds nothing.
    if (!previous.empty() && previous != FFolder) FHistory.push_back(previous);
    btBack->setEnabled(!FHistory.empty());
    return true;
}

// Lists the folder; a folder that cannot be listed is reported and leaves everything as it was.
bool TMachineFileDialog::ShowFolder(const std::string& folder) {
    const std::string path = ResolveMachinePath(folder, {});
    uint32_t error = 0;
    std::vector<TMachineFolderEntry> entries = ListMachineFolder(path, error);
    if (error != 0) {
        // An error is shown only once some folder is on display. FillLookIn sets the combo back to
        // the current folder after a failed pick.
        if (!FFolder.empty()) ShowError(Tr("%s is not accessible.", {lang::Utf8ToUtf16(path)}).toStdString());
        FillLookIn();
        return false;
    }
    // Folders first, then the machine's name order, with names the machine calls equal ordered by
    // their bytes.
    std::sort(entries.begin(), entries.end(), [](const TMachineFolderEntry& a, const TMachineFolderEntry& b) {
        if (a.Folder != b.Folder) return a.Folder;
        const int order = CompareMachineNames(a.Name, b.Name);
        return order != 0 ? order < 0 : a.Name < b.Name;
    });
    FFolder = path;
    lvFiles->clear();
    const QIcon folderIcon = style()->standardIcon(QStyle::SP_DirIcon);
    const QIcon fileIcon = style()->standardIcon(QStyle::SP_FileIcon);
    for (const TMachineFolderEntry& entry : entries) {
        auto* item = new QTreeWidgetItem;
        item->setText(colName, FromUtf8(entry.Name));
        item->setIcon(colName, entry.Folder ? folderIcon : fileIcon);
        // The full path is stored so that activating the item needs no rebuilding.
        item->setData(colName, kPathRole, FromUtf8(ResolveMachinePath(FFolder, entry.Name)));
        item->setData(colName, kFolderRole, entry.Folder);
        if (!entry.Folder) item->setText(colSize, SizeText(entry.Size));
        item->setTextAlignment(colSize, Qt::AlignRight | Qt::AlignVCenter);
        item->setText(colModified, TimeText(entry.Modified));
        lvFiles->addTopLevelItem(item);
    }
    FillList();
    FillLookIn();
    // Up is disabled where the current folder has no parent.
    btUp->setEnabled(!MachineParentFolder(FFolder).empty());
    btBack->setEnabled(!FHistory.empty());
    return true;
}

// The drives, with the current folder's chain of parents below its own drive, the folder chosen.
void TMachineFileDialog::FillLookIn() {
    cmbLookIn->clear();
    std::vector<std::string> chain;
    // Walks parents until the result is empty, inserting at the front, so the chain runs from the
    // root down to FFolder.
    for (std::string at = FFolder; !at.empty(); at = MachineParentFolder(at)) chain.insert(chain.begin(), at);
    const std::string drive = FFolder.empty() ? std::string() : MachineDriveRoot(FFolder);
    bool placed = false;
    auto add = [this](const std::string& path, int depth) {
        // Depth 0 shows the full path; deeper entries show their last component, indented two
        // spaces per level.
        const std::string shown = depth == 0 ? path : path.substr(path.find_last_of('\\') + 1);
        cmbLookIn->addItem(QString(depth * 2, QLatin1Char(' ')) + FromUtf8(shown), FromUtf8(path));
    };
    for (const std::string& root : MachineDriveRoots()) {
        if (root != drive) {
            add(root, 0);
            continue;
        }
        for (size_t depth = 0; depth < chain.size(); depth++) add(chain[depth], static_cast<int>(depth));
        placed = true;
    }
    // If the folder's drive is not among the drive roots, its chain is added after them.
    if (!placed)
        for (size_t depth = 0; depth < chain.size(); depth++) add(chain[depth], static_cast<int>(depth));
    // If the folder is not found, the index is -1 and the combo shows no selection.
    cmbLookIn->setCurrentIndex(cmbLookIn->findData(FromUtf8(FFolder)));
}

// Shows the folders and the files that match the chosen filter.
void TMachineFileDialog::FillList() {
    // A current index of -1 is treated as the first filter.
    const int chosen = std::max(0, cmbFilter->currentIndex());
    const QStringList patterns = FFilters[static_cast<size_t>(chosen)].Patterns;
    for (int i = 0; i < lvFiles->topLevelItemCount(); i++) {
        QTreeWidgetItem* item = lvFiles->topLevelItem(i);
        const bool folder = item->data(colName, kFolderRole).toBool();
        item->setHidden(!folder && !MatchesFileNamePatterns(item->text(colName), patterns));
    }
}

void TMachineFileDialog::GoBack() {
    // Pops entries until one lists; folders that cannot be listed are dropped from the history,
    // and ShowFolder adds nothing to it.
    while (!FHistory.empty()) {
        const std::string folder = FHistory.back();
        FHistory.pop_back();
        if (ShowFolder(folder)) break;
    }
    btBack->setEnabled(!FHistory.empty());
}

void TMachineFileDialog::GoUp() {
    const std::string parent = MachineParentFolder(FFolder);
    if (!parent.empty()) OpenFolder(parent);
}

void TMachineFileDialog::ItemActivated(QTreeWidgetItem* item) {
    const std::string path = item->data(colName, kPathRole).toString().toStdString();
    if (item->data(colName, kFolderRole).toBool()) {
        OpenFolder(path);
        return;
    }
    AcceptPath(path);
}

void TMachineFileDialog::AcceptClick() {
    const std::string typed = leFileName->text().trimmed().toStdString();
    if (typed.empty()) return;
    // The typed text is resolved against the current folder.
    const std::string path = ResolveMachinePath(FFolder, typed);
    // A folder's name opens the folder.
    if (MachineFolderExists(path)) {
        // The field is cleared only when the folder actually opened.
        if (OpenFolder(path)) leFileName->clear();
        return;
    }
    AcceptPath(path);
}

bool TMachineFileDialog::AcceptPath(const std::string& typedPath) {
    std::string path = typedPath;
    if (FKind == TFilePromptKind::Save) {
        // Only in save mode, and only when the name has no suffix: "report" becomes "report.img"
        // when the default suffix is "img".
        if (!FDefaultSuffix.empty() && !HasSuffix(path)) path += "." + FDefaultSuffix;
        const std::string folder = MachineParentFolder(path);
        // A save name needs an existing parent folder. An existing file is accepted without a
        // question, because the writer asks.
        if (folder.empty() || !MachineFolderExists(folder)) {
            ShowWarning(LinesText({FromUtf8(folder), Tr("Path does not exist."), Tr("Check the path and try again.")}));
            return false;
        }
    } else if (!MachineFileExists(path)) {
        ShowWarning(LinesText({FromUtf8(path), Tr("File not found."), Tr("Check the file name and try again.")}));
        return false;
    }
    FChosen = path;
    accept();
    return true;
}

void TMachineFileDialog::showEvent(QShowEvent* event) {
    // Widths are scaled before the base class shows the dialog.
    ScaleFormWidths(this);
    QDialog::showEvent(event);
}
