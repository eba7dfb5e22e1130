/*
 * Gathers an image file, a free drive letter and the emulation choice for mounting. OK stays
 * disabled until the typed name is an absolute machine path and a letter exists. Pressing it then
 * checks that the file exists on the machine, and keeps the dialog open with a message if it does
 * not. The getters read the widgets directly, so the caller queries them after exec returns.
 */
#include "MountImageDialog.h"

#include "FileNameEdit.h"
#include "MachinePath.h"
#include "MessageBoxes.h"
#include "ModalCtrl.h"
#include "SilentAbort.h"
#include "Translation.h"

#include "core/OSUtil.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

TfmMountImage::TfmMountImage(QWidget* owner)
    : QDialog(owner), lbFileName(new QLabel(Tr("Image File Name"), this)),
      feFileName(new TFileNameEdit(TFilePromptKind::Open, this)), lbDriveLetter(new QLabel(Tr("Drive Letter"), this)),
      cmbDriveLetter(new QComboBox(this)), cbDiskEmulation(new QCheckBox(Tr("Hard Disk Emulation (slower)"), this)),
      fmModalButtons(new TfmModalCtrl(this)) {
    setObjectName(QStringLiteral("fmMountImage"));
    setWindowTitle(Tr("Mount Image"));
    setModal(true);

    // The file prompt offers only *.img files, and img is its default suffix.
    feFileName->Filter = (Tr("Quillbarrow Volume Image") + QStringLiteral(" (*.img)")).toStdString();
    feFileName->DefaultSuffix = "img";
    lbFileName->setBuddy(feFileName->Edit);
    // The set is ordered: the letters come alphabetically.
    for (char letter : GetFreeDriveLetters()) cmbDriveLetter->addItem(QString(QChar(letter)) + QLatin1Char(':'));
    // With no free letters the combo has no current item, which GetDriveLetter reports as 0.
    cmbDriveLetter->setCurrentIndex(cmbDriveLetter->count() > 0 ? 0 : -1);
    cmbDriveLetter->setMaxVisibleItems(20);
    lbDriveLetter->setBuddy(cmbDriveLetter);
    fmModalButtons->SetOkEnabled(false);
    fmModalButtons->OnOk = [this] { return ModalCtrlFramebtOkClick(); };

    auto* grid = new QGridLayout(this);
    grid->addWidget(lbFileName, 0, 0, 1, 2);
    grid->addWidget(feFileName, 1, 0, 1, 2);
    grid->addWidget(lbDriveLetter, 2, 0);
    grid->addWidget(cmbDriveLetter, 2, 1, Qt::AlignLeft);
    grid->addWidget(cbDiskEmulation, 3, 0, 1, 2);
    grid->addWidget(fmModalButtons, 4, 0, 1, 2, Qt::AlignRight);
    grid->setColumnStretch(1, 1);
    grid->setColumnMinimumWidth(1, 260);
    grid->setSizeConstraint(QLayout::SetFixedSize);

    connect(feFileName, &TFileNameEdit::textChanged, this, &TfmMountImage::feFileNameChange);
}

std::string TfmMountImage::GetImageFile() const { return feFileName->FileName(); }

char TfmMountImage::GetDriveLetter() const {
    const QString item = cmbDriveLetter->currentText();
    // An item such as "E:" yields 'E'.
    return item.isEmpty() ? 0 : item.at(0).toLatin1();
}

bool TfmMountImage::GetHardDiskEmulation() const { return cbDiskEmulation->isChecked(); }

// Without a free letter there is nothing to mount the image on.
void TfmMountImage::feFileNameChange() {
    fmModalButtons->SetOkEnabled(IsAbsoluteMachinePath(GetImageFile()) && GetDriveLetter() != 0);
}

bool TfmMountImage::ModalCtrlFramebtOkClick() {
    try {
        // This is reached only after the path check has already enabled OK, so it catches a
        // well-formed path that names no file.
        if (!MachineFileExists(GetImageFile()))
            throw ESilentAbort(Tr("Specified image file does not exist").toStdString());
        return true;
    } catch (const std::exception& error) {
        // A message is shown only when it has text; either way, false keeps the dialog open for
        // another try.
        if (*error.what()) ShowError(error.what());
        return false;
    }
}
