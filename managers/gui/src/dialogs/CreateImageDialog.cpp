/*
 * Builds the create-image dialog, checks its input when OK is pressed, and turns the accepted
 * fields into a TImageCreator that runs on the wait dialog's worker thread. Editing the file name
 * updates the free-space label and enables OK only for an absolute path. The file-system combo
 * decides whether the label field is enabled. CheckInput records whether the user agreed to
 * replace an existing file, and Creator passes that flag on, so Creator reflects the check made by
 * the last successful OK. The worker scope is one process-wide function, shared by every dialog
 * and swapped with SetWorkerScope.
 */
#include "CreateImageDialog.h"

#include "FileNameEdit.h"
#include "MachinePath.h"
#include "MessageBoxes.h"
#include "ModalCtrl.h"
#include "SilentAbort.h"
#include "Translation.h"
#include "WaitDialog.h"

#include "core/FileSystems.h"
#include "core/OSUtil.h"
#include "core/Utf8Text.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

namespace {

// The largest size in MB times the bytes of a MB still fits the creator's size.
static_assert(int64_t{TfmCreateImage::kMaximumSizeMB} <= INT64_MAX / TfmCreateImage::kBytesPerMB);

// Used only for the free-space label; integer division truncates, so 3221225471 free bytes (one
// byte short of 3 GB) shows as 2 GB.
constexpr int64_t kBytesPerGB = 1073741824;

// A function-local static, so the default scope, which just calls the body, exists on first use;
// SetWorkerScope and Execute both go through here.
TfmCreateImage::TWorkerScope& WorkerScope() {
    static TfmCreateImage::TWorkerScope scope = [](const std::function<void()>& body) { body(); };
    return scope;
}

} // namespace

TfmCreateImage::TfmCreateImage(QWidget* owner)
    : QDialog(owner), lbFileName(new QLabel(Tr("Image File Name"), this)),
      feFileName(new TFileNameEdit(TFilePromptKind::Save, this)), lbSize(new QLabel(this)),
      lbImageSize(new QLabel(Tr("Size (MB)"), this)), seSize(new QSpinBox(this)),
      lbFileSystem(new QLabel(Tr("File System"), this)), cmbFileSystem(new QComboBox(this)),
      lbLabel(new QLabel(Tr("Volume Label"), this)), leLabel(new QLineEdit(this)),
      lbImageType(new QLabel(Tr("Image Type"), this)), cmbImageType(new QComboBox(this)),
      fmModalButtons(new TfmModalCtrl(this)) {
    setObjectName(QStringLiteral("fmCreateImage"));
    setWindowTitle(Tr("Create Image"));
    setModal(true);
    // The default free-space query; the total is requested but thrown away. feFileNameChange still
    // checks that GetDiskSpace is set, so it may be cleared or replaced.
    GetDiskSpace = [](const std::string& root, int64_t& freeBytes) {
        int64_t total = 0;
        return OSUtilInstance().GetDiskSpace(root, freeBytes, total);
    };

    feFileName->Filter = (Tr("Quillbarrow Volume Image") + QStringLiteral(" (*.img)")).toStdString();
    feFileName->DefaultSuffix = "img";
    lbFileName->setBuddy(feFileName->Edit);
    QFont bold = lbSize->font();
    bold.setBold(true);
    lbSize->setFont(bold);
    lbSize->setVisible(false);
    // The spin box enforces this range, and the static_assert above keeps kMaximumSizeMB times
    // kBytesPerMB within int64, so the multiplication in Creator cannot overflow.
    seSize->setRange(kMinimumSizeMB, kMaximumSizeMB);
    seSize->setSingleStep(100);
    seSize->setValue(100);
    lbImageSize->setBuddy(seSize);
    // Each file system from fsRAW to fsExFAT becomes an item whose data is its enum value; Creator
    // reads that data back instead of relying on the index.
    for (int fs = fsRAW; fs <= fsExFAT; fs++) cmbFileSystem->addItem(QString::fromUtf8(FileSystemNames[fs]), fs);
    cmbFileSystem->setCurrentIndex(cmbFileSystem->count() - 1);
    lbFileSystem->setBuddy(cmbFileSystem);
    lbLabel->setBuddy(leLabel);
    cmbImageType->addItem(Tr("Volume"));
    cmbImageType->addItem(Tr("Hard Disk"));
    cmbImageType->setCurrentIndex(0);
    lbImageType->setBuddy(cmbImageType);
    // OK stays disabled until feFileNameChange sees an absolute path.
    fmModalButtons->SetOkEnabled(false);
    // The dialog closes on OK only when OkClick returns true.
    fmModalButtons->OnOk = [this] { return OkClick(); };

    auto* grid = new QGridLayout(this);
    grid->addWidget(lbFileName, 0, 0, 1, 2);
    grid->addWidget(feFileName, 1, 0, 1, 2);
    grid->addWidget(lbSize, 2, 0, 1, 2, Qt::AlignRight);
    const std::pair<QLabel*, QWidget*> fields[] = {
        {lbImageSize, seSize}, {lbFileSystem, cmbFileSystem}, {lbLabel, leLabel}, {lbImageType, cmbImageType}};
    // Rows 0 to 2 hold the file name label, the edit and the free-space label. Each label and
    // field pair then takes one row, so the buttons land on row 7.
    int row = 3;
    for (const auto& [label, field] : fields) {
        grid->addWidget(label, row, 0);
        grid->addWidget(field, row++, 1);
    }
    grid->addWidget(fmModalButtons, row, 0, 1, 2, Qt::AlignRight);
    grid->setColumnStretch(1, 1);
    grid->setColumnMinimumWidth(1, 260);
    grid->setSizeConstraint(QLayout::SetFixedSize);

    connect(feFileName, &TFileNameEdit::textChanged, this, &TfmCreateImage::feFileNameChange);
    connect(cmbFileSystem, &QComboBox::currentIndexChanged, this, &TfmCreateImage::cmbFileSystemChange);
    connect(cmbImageType, &QComboBox::currentIndexChanged, this, &TfmCreateImage::cmbFileSystemChange);
    // Called once so that the label field's enabled state matches the initial choice, the last
    // file system.
    cmbFileSystemChange();
}

TfmCreateImage::TWorkerScope TfmCreateImage::SetWorkerScope(TWorkerScope scope) {
    // Moves the shared scope out before installing the new one; passing the returned scope back
    // restores the previous behaviour.
    TWorkerScope previous = std::move(WorkerScope());
    WorkerScope() = std::move(scope);
    return previous;
}

void TfmCreateImage::feFileNameChange() {
    const std::string name = feFileName->FileName();
    const bool absolute = IsAbsoluteMachinePath(name);
    const std::string drive = MachineDriveRoot(name);
    int64_t freeBytes = 0;
    // Free space is shown only for an absolute path whose drive-root query succeeds; otherwise the
    // label is hidden.
    if (absolute && GetDiskSpace && GetDiskSpace(drive, freeBytes)) {
        lbSize->setText(
            Tr("Free Space on %s %u GB", {lang::Utf8ToUtf16(drive), static_cast<uint64_t>(freeBytes / kBytesPerGB)}));
        lbSize->setVisible(true);
    } else {
        lbSize->setVisible(false);
    }
    fmModalButtons->SetOkEnabled(absolute);
}

// Only index 0, the fsRAW entry, disables the volume label field; every later entry enables it.
void TfmCreateImage::cmbFileSystemChange() { leLabel->setEnabled(cmbFileSystem->currentIndex() > 0); }

void TfmCreateImage::CheckInput() {
    const std::string name = feFileName->FileName();
    // An abort with no message keeps the dialog open and shows nothing.
    if (!IsAbsoluteMachinePath(name)) throw ESilentAbort();
    // A typed size outside the field's range is not taken as the last value the field held.
    if (!seSize->hasAcceptableInput())
        throw ESilentAbort(
            Tr("RAM disk size must be between %d and %d MB", {kMinimumSizeMB, kMaximumSizeMB}).toStdString());
    // Records whether the file existed at check time. If the user declines to replace it, the
    // abort keeps the dialog open and the flag is left set.
    FOverwrite = MachineFileExists(name);
    if (FOverwrite &&
        !ConfirmWarning(
            Tr("The file %s already exists. Do you want to replace it?", {lang::Utf8ToUtf16(name)}).toStdString()))
        throw ESilentAbort();
}

bool TfmCreateImage::OkClick() {
    try {
        CheckInput();
        return true;
    } catch (const ESilentAbort& abort) {
        // A message is shown only when the abort carries one. Exceptions other than ESilentAbort
        // are not caught here.
        if (*abort.what()) ShowError(abort.what());
        return false;
    }
}

TImageCreator TfmCreateImage::Creator() const {
    TImageCreator creator;
    creator.FileName = feFileName->FileName();
    // Only the file the user agreed to replace is replaced: one that appeared meanwhile makes the engine refuse.
    creator.Overwrite = FOverwrite;
    // For example, the default of 100 MB gives 104857600 bytes.
    creator.Size = int64_t{seSize->value()} * kBytesPerMB;
    const auto fileSystem = static_cast<TFileSystem>(cmbFileSystem->currentData().toUInt());
    creator.FileSystem = fileSystem;
    creator.VolumeLabel = MakeVolumeLabel(fileSystem, leLabel->text().toStdString());
    // Index 1 is the "Hard Disk" entry.
    creator.HardDiskImage = cmbImageType->currentIndex() == 1;
    return creator;
}

bool TfmCreateImage::Execute(QWidget* owner, std::string& FileName) {
    // Cleared first, so Cancel or a throwing creation leaves the name empty.
    FileName.clear();
    TImageCreator creator;
    {
        // The inner block destroys the dialog before the long creation starts.
        TfmCreateImage dialog(owner);
        if (dialog.exec() != QDialog::Accepted) return false;
        // Copied on the main thread before the worker starts.
        creator = dialog.Creator();
    }
    // The scope is copied once, so a SetWorkerScope call during the wait does not change this run.
    const TWorkerScope scope = WorkerScope();
    TWaitDialog wait([&](TWaitThread& thread) {
        scope([&] {
            thread.SetText(Tr("Creating image...").toStdString());
            creator.Execute();
        });
    });
    wait.Execute();
    // Reached only after the wait dialog returns; the name comes from the creator and not from the
    // dialog that produced it.
    FileName = creator.FileName;
    return true;
}
