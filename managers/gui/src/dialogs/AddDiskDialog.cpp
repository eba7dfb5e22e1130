/*
 * Runs the add or edit disk dialog. The constructor builds the group boxes, loads the file
 * systems, free drive letters and free memory, and connects changes to UpdateControls. It reads
 * everything from the machine through TAddDiskMachine callbacks and checks each callback is set
 * before using it. A caller fills the fields with the Set methods before the dialog opens and
 * reads them back with the Get methods. OK runs fmModalButtons->OnOk, then OkClick, then Validate.
 * Validate refuses by throwing; when it passes, it adjusts the controls so the getters report what
 * will be used. Advanced settings stay in F fields and pass to and from TfmAddDiskMoreSettings.
 */
#include "AddDiskDialog.h"

#include "AddDiskChecks.h"
#include "AddDiskMoreSettings.h"
#include "Formatting.h"
#include "MessageBoxes.h"
#include "FormTranslation.h"
#include "ModalCtrl.h"
#include "SilentAbort.h"
#include "Translation.h"
#include "TypedSpinBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QLabel* BoldLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// [[noreturn]] lets Validate continue after a refusal call as though the check had passed; OkClick
// catches the exception and shows its message.
[[noreturn]] void Refuse(const QString& message) { throw ESilentAbort(message.toStdString()); }

[[noreturn]] void RefuseParameter(const QString& value) {
    Refuse(Tr("A parameter is incorrect \"%s\"", {Utf16(value)}));
}

} // namespace

// existingSize is the byte size of the disk being edited. It is added to the available memory in
// every memory figure.
TfmAddDisk::TfmAddDisk(QWidget* owner, int64_t existingSize, TAddDiskMachine machine)
    : QDialog(owner), FExistingSize(existingSize), gbDiskInfo(new QGroupBox(Tr("Disk Information"), this)),
      lbSize(new QLabel(Tr("Size (MB)"), gbDiskInfo)), seSize(new TTypedSpinBox(gbDiskInfo)),
      lbSizeInfo(BoldLabel(gbDiskInfo)), lbImageFile(new QLabel(Tr("Image File Name (optional)"), gbDiskInfo)),
      feImageFile(new QLineEdit(gbDiskInfo)), btBrowseImage(new QToolButton(gbDiskInfo)),
      sbCreateImage(new QToolButton(gbDiskInfo)), lbImageSize(BoldLabel(gbDiskInfo)),
      gbMountOptions(new QGroupBox(Tr("Mount Options"), this)),
      lbDriveLetter(new QLabel(Tr("Drive Letter"), gbMountOptions)), cmbDriveLetter(new QComboBox(gbMountOptions)),
      lbAutoCreation(new QLabel(Tr("Automatic Creation"), gbMountOptions)),
      cmbAutoCreation(new QComboBox(gbMountOptions)),
      cbMountRemovable(new QCheckBox(Tr("Mount as Removable"), gbMountOptions)),
      cbDiskEmulation(new QCheckBox(Tr("Hard Disk Emulation (slower)"), gbMountOptions)),
      cbWipeMemory(new QCheckBox(Tr("Wipe Memory on Dismount"), gbMountOptions)),
      cbSaveToImage(new QCheckBox(Tr("Save to File on Shutdown"), gbMountOptions)),
      gbFileSystem(new QGroupBox(Tr("File System Options"), this)),
      lbFileSystem(new QLabel(Tr("File System"), gbFileSystem)), cmbFileSystem(new QComboBox(gbFileSystem)),
      lbCreateFolders(new QLabel(Tr("Create Folders"), gbFileSystem)),
      mmCreateFolders(new QPlainTextEdit(gbFileSystem)), btAdvanced(new QPushButton(Tr("Advanced"), this)),
      fmModalButtons(new TfmModalCtrl(this)), FMachine(std::move(machine)) {
    setWindowTitle(Tr("Add/Edit Disk"));
    // Both bounds fit in an int, since 1,000,000,000 is below the int maximum.
    seSize->setRange(static_cast<int>(kMinDiskSizeMB), static_cast<int>(kMaxDiskSizeMB));
    seSize->setSingleStep(100);
    seSize->setValue(static_cast<int>(kMinDiskSizeMB));
    btBrowseImage->setText(QStringLiteral("..."));
    // Speed buttons beside the field: clicked, never in the tab order between the fields.
    btBrowseImage->setFocusPolicy(Qt::NoFocus);
    sbCreateImage->setFocusPolicy(Qt::NoFocus);
    sbCreateImage->setIcon(style()->standardIcon(QStyle::SP_FileDialogNewFolder));
    lbImageSize->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lbImageSize->hide();
    cmbDriveLetter->setMaxVisibleItems(20);
    cmbAutoCreation->addItem(Tr("At Startup"));
    cmbAutoCreation->addItem(Tr("At Logon"));
    mmCreateFolders->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Four text lines, plus 10 pixels for the frame and margins.
    mmCreateFolders->setFixedHeight(fontMetrics().lineSpacing() * 4 + 10);

    auto* info = new QGridLayout(gbDiskInfo);
    info->addWidget(lbSize, 0, 0);
    info->addWidget(seSize, 0, 1);
    info->addWidget(lbSizeInfo, 0, 2, 1, 3, Qt::AlignRight);
    info->addWidget(lbImageFile, 1, 0, 1, 5);
    info->addWidget(feImageFile, 2, 0, 1, 3);
    info->addWidget(btBrowseImage, 2, 3);
    info->addWidget(sbCreateImage, 2, 4);
    info->addWidget(lbImageSize, 3, 0, 1, 5);
    info->setColumnStretch(2, 1);
    auto* mount = new QGridLayout(gbMountOptions);
    mount->addWidget(lbDriveLetter, 0, 0);
    mount->addWidget(cmbDriveLetter, 0, 1);
    mount->addWidget(lbAutoCreation, 1, 0);
    mount->addWidget(cmbAutoCreation, 1, 1);
    mount->addWidget(cbMountRemovable, 2, 0, 1, 2);
    mount->addWidget(cbDiskEmulation, 3, 0, 1, 2);
    mount->addWidget(cbWipeMemory, 4, 0, 1, 2);
    mount->addWidget(cbSaveToImage, 5, 0, 1, 2);
    mount->setColumnStretch(1, 1);
    auto* fileSystem = new QGridLayout(gbFileSystem);
    fileSystem->addWidget(lbFileSystem, 0, 0);
    fileSystem->addWidget(cmbFileSystem, 0, 1);
    fileSystem->addWidget(lbCreateFolders, 1, 0, 1, 2);
    fileSystem->addWidget(mmCreateFolders, 2, 0, 1, 2);
    fileSystem->setColumnStretch(1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btAdvanced);
    buttons->addStretch(1);
    buttons->addWidget(fmModalButtons);
    auto* form = new QVBoxLayout(this);
    form->addWidget(gbDiskInfo);
    form->addWidget(gbMountOptions);
    form->addWidget(gbFileSystem);
    form->addLayout(buttons);

    // With no AvailableMemory callback the free memory counts as 0. This also makes Validate
    // refuse any size, because the limit is then 0 MB.
    const uint64_t available = FMachine.AvailableMemory ? FMachine.AvailableMemory() : 0;
    lbSizeInfo->setText(QString::fromStdString(
        FormatNumbers(Tr("%u MB free", {FreeMemoryShownMB(available, FExistingSize)}).toStdString())));
    // Each item carries its ordinal as data, and GetFileSystem and SetFileSystem rely on that
    // data. Item indexes follow this order, starting with fsRAW's item at index 0.
    for (unsigned ordinal = fsRAW; ordinal <= fsExFAT; ordinal++) {
        cmbFileSystem->addItem(QString::fromLatin1(FileSystemNames[ordinal]), ordinal);
    }
    // The last item added, fsExFAT's, is the default.
    cmbFileSystem->setCurrentIndex(cmbFileSystem->count() - 1);
    if (FMachine.FreeDriveLetters) {
        for (char letter : FMachine.FreeDriveLetters()) AddDriveLetter(letter);
    }
    // Selects the first free letter; with no free letters nothing is selected and GetDriveLetter
    // returns 0.
    cmbDriveLetter->setCurrentIndex(cmbDriveLetter->count() > 0 ? 0 : -1);

    connect(cmbAutoCreation, &QComboBox::currentIndexChanged, this, &TfmAddDisk::UpdateControls);
    connect(cmbFileSystem, &QComboBox::currentIndexChanged, this, &TfmAddDisk::UpdateControls);
    connect(feImageFile, &QLineEdit::textChanged, this, &TfmAddDisk::feImageFileChange);
    connect(btBrowseImage, &QToolButton::clicked, this, &TfmAddDisk::BrowseClick);
    connect(sbCreateImage, &QToolButton::clicked, this, &TfmAddDisk::sbCreateImageClick);
    connect(btAdvanced, &QPushButton::clicked, this, &TfmAddDisk::btAdvancedClick);
    // OnOk returns OkClick's result, which is false when Validate refused.
    fmModalButtons->OnOk = [this] { return OkClick(); };
    UpdateControls();
}

// Returns bytes. A field reading 512 gives 536,870,912 bytes unless SizeAsGiven holds, in which
// case the exact bytes given are returned.
int64_t TfmAddDisk::GetDiskSize() const {
    if (SizeAsGiven()) return *FGivenSize;
    return static_cast<int64_t>(seSize->value()) * kBytesPerMB;
}

void TfmAddDisk::SetDiskSize(int64_t bytes) {
    // Shown as it is, also below a new disk's smallest, and handed back to the byte while it stays so.
    const int64_t shownMB = std::clamp<int64_t>(bytes / kBytesPerMB, 0, kMaxDiskSizeMB);
    seSize->setMinimum(static_cast<int>(std::min(shownMB, kMinDiskSizeMB)));
    seSize->setValue(static_cast<int>(shownMB));
    FGivenSize = bytes;
}

std::optional<int64_t> TfmAddDisk::TypedSizeMB() const {
    bool number = false;
    // Reads the text as typed, parsed with the field's locale, instead of value(), which the spin
    // box keeps inside its range. The result is nullopt when the text is not a number.
    const int64_t value = seSize->locale().toLongLong(seSize->cleanText(), &number);
    return number ? std::optional<int64_t>(value) : std::nullopt;
}

bool TfmAddDisk::SizeAsGiven() const {
    // A disk of no bytes (an image's, once the image is taken away) has no size to hand back.
    if (!FGivenSize || *FGivenSize <= 0 || !feImageFile->text().isEmpty()) return false;
    // Example: given 1,500,000,000 bytes, a typed 1430 gives true and 1431 gives false. Any image
    // name also gives false.
    return TypedSizeMB() == std::clamp<int64_t>(*FGivenSize / kBytesPerMB, 0, kMaxDiskSizeMB);
}

std::string TfmAddDisk::GetImageFile() const { return feImageFile->text().toStdString(); }
void TfmAddDisk::SetImageFile(const std::string& name) { feImageFile->setText(QString::fromStdString(name)); }

char TfmAddDisk::GetDriveLetter() const {
    const QString item = cmbDriveLetter->currentText();
    // "E:" gives 'E'. With no selection or an empty item the result is 0.
    return cmbDriveLetter->currentIndex() >= 0 && !item.isEmpty() ? item.at(0).toLatin1() : 0;
}

namespace {

// A letter's item, upper case.
QString DriveLetterItem(char letter) { return QString(QLatin1Char(letter)).toUpper() + QLatin1Char(':'); }

} // namespace

void TfmAddDisk::AddDriveLetter(char letter) {
    const QString text = DriveLetterItem(letter);
    // The letter is upper-cased first, so 'e' and 'E' add a single item.
    if (cmbDriveLetter->findText(text) < 0) cmbDriveLetter->addItem(text);
}

void TfmAddDisk::SetDriveLetter(char letter) {
    // 0 means no letter and leaves the selection unchanged. Any other letter is added first, so a
    // letter that FreeDriveLetters did not return can still be selected.
    if (letter == 0) return;
    AddDriveLetter(letter);
    cmbDriveLetter->setCurrentIndex(cmbDriveLetter->findText(DriveLetterItem(letter)));
}

// Index 1 is "At Logon", following the order of the two addItem calls.
bool TfmAddDisk::GetAutoCreateAtLogon() const { return cmbAutoCreation->currentIndex() == 1; }

void TfmAddDisk::SetAutoCreation(int kind) {
    // Any other kind leaves the selection as it was. UpdateControls still runs because the wipe
    // option depends on this combo.
    if (kind == 0 || kind == 1) cmbAutoCreation->setCurrentIndex(kind);
    UpdateControls();
}

void TfmAddDisk::SetAutoCreationEnabled(bool enabled) { cmbAutoCreation->setEnabled(enabled); }

TFileSystem TfmAddDisk::GetFileSystem() const {
    return static_cast<TFileSystem>(cmbFileSystem->currentData().toUInt());
}

void TfmAddDisk::SetFileSystem(TFileSystem fileSystem) {
    // findData returns -1 for a file system that is not listed, which clears the selection. The
    // value is recorded so Validate can tell whether the user changed it.
    cmbFileSystem->setCurrentIndex(cmbFileSystem->findData(static_cast<unsigned>(fileSystem)));
    FGivenFileSystem = fileSystem;
}

// Rewrites the memo without its blank lines, which is why this getter is not const. Example: "a",
// "", "  ", "b" becomes "a", "b".
QStringList TfmAddDisk::GetCreateFolders() {
    const QStringList lines = mmCreateFolders->toPlainText().split(QLatin1Char('\n'));
    const QStringList kept = WithoutBlankLines(lines);
    if (kept != lines) mmCreateFolders->setPlainText(kept.join(QLatin1Char('\n')));
    return kept;
}

void TfmAddDisk::SetCreateFolders(const QStringList& lines) {
    mmCreateFolders->setPlainText(lines.join(QLatin1Char('\n')));
}

bool TfmAddDisk::GetRemovable() const { return cbMountRemovable->isChecked(); }
void TfmAddDisk::SetRemovable(bool value) { cbMountRemovable->setChecked(value); }
bool TfmAddDisk::GetHardDiskEmulation() const { return cbDiskEmulation->isChecked(); }
void TfmAddDisk::SetHardDiskEmulation(bool value) { cbDiskEmulation->setChecked(value); }
bool TfmAddDisk::GetSaveToImage() const { return cbSaveToImage->isChecked(); }
void TfmAddDisk::SetSaveToImage(bool value) { cbSaveToImage->setChecked(value); }
bool TfmAddDisk::GetWipeMemory() const { return cbWipeMemory->isChecked(); }
void TfmAddDisk::SetWipeMemory(bool value) { cbWipeMemory->setChecked(value); }

QString TfmAddDisk::ImageFileFilter() {
    // Joins a description and a pattern with '|' for BrowseImageFile.
    return Tr("Quillbarrow Volume Image") + QStringLiteral("|*") + QStringLiteral(".img");
}

void TfmAddDisk::UpdateControls() {
    const bool hasImage = !feImageFile->text().isEmpty();
    const int fileSystem = cmbFileSystem->currentIndex();
    // Only the items at indexes 1 to 4, those after fsRAW's, can be formatted, and only without an
    // image.
    const bool formattable = fileSystem >= 1 && fileSystem <= 4 && !hasImage;
    lbSize->setEnabled(!hasImage);
    seSize->setEnabled(!hasImage);
    lbCreateFolders->setEnabled(formattable);
    mmCreateFolders->setEnabled(formattable);
    cbSaveToImage->setEnabled(hasImage);
    // An image fixes the size and file system and allows saving back to it. Wiping memory is
    // offered only without an image and for "At Logon" disks.
    cbWipeMemory->setEnabled(!hasImage && cmbAutoCreation->currentIndex() == 1);
    lbFileSystem->setEnabled(!hasImage);
    cmbFileSystem->setEnabled(!hasImage);
    // The two buttons depend on callbacks that this class never assigns, so they may be set after
    // the constructor's own UpdateControls.
    btBrowseImage->setEnabled(static_cast<bool>(BrowseImageFile));
    sbCreateImage->setEnabled(static_cast<bool>(CreateImage));
}

void TfmAddDisk::showEvent(QShowEvent* event) {
    // Runs again here so that callbacks assigned after construction enable their buttons.
    UpdateControls();
    // Widened once for a language with longer texts, as every form is when it is shown.
    ScaleFormWidths(this);
    QDialog::showEvent(event);
}

void TfmAddDisk::feImageFileChange() {
    UpdateControls();
    // The size is shown in whole MB and hidden when the file is missing, empty or cannot be
    // measured.
    const int64_t size = FMachine.FileSize ? FMachine.FileSize(GetImageFile()) : 0;
    if (size > 0) {
        lbImageSize->setText(
            QString::fromStdString(FormatNumbers(Tr("Size %u MB", {size / kBytesPerMB}).toStdString())));
        lbImageSize->show();
    } else {
        lbImageSize->hide();
    }
}

void TfmAddDisk::BrowseClick() {
    if (!BrowseImageFile) return;
    // A cancelled browse gives nullopt and keeps the old name. SetImageFile fires textChanged,
    // which calls feImageFileChange.
    if (const std::optional<std::string> name = BrowseImageFile(this, ImageFileFilter())) SetImageFile(*name);
}

void TfmAddDisk::sbCreateImageClick() {
    if (!CreateImage) return;
    if (const std::optional<std::string> name = CreateImage(this)) SetImageFile(*name);
}

void TfmAddDisk::btAdvancedClick() {
    const TFileSystem fileSystem = GetFileSystem();
    const bool noImage = feImageFile->text().isEmpty();
    TfmAddDiskMoreSettings settings(this, FMachine);
    // Format options need a file system to format and no image. Compression is offered for NTFS
    // only, and the periodic save only when the disk saves to an image.
    settings.FormatOptionsEnabled = fileSystem != fsRAW && noImage;
    settings.CompressionEnabled = fileSystem == fsNTFS && noImage;
    settings.AutoFlushEnabled = !noImage && cbSaveToImage->isChecked();
    settings.SetVolumeLabel(FVolumeLabel);
    settings.SetCompressed(FCompressed);
    settings.SetNumaNode(FNumaNode);
    settings.SetNumaNodeOnly(FNumaNodeOnly);
    settings.SetClusterSize(FClusterSize);
    settings.SetAutoFlush(FAutoFlush);
    settings.SetAutoFlushInterval(FAutoFlushInterval);
    // Values are copied back only on acceptance, so cancelling keeps the earlier advanced
    // settings.
    if (settings.exec() != QDialog::Accepted) return;
    FVolumeLabel = settings.VolumeLabel();
    FCompressed = settings.Compressed();
    FNumaNode = settings.NumaNode();
    FNumaNodeOnly = settings.NumaNodeOnly();
    FClusterSize = settings.ClusterSize();
    FAutoFlush = settings.AutoFlush();
    FAutoFlushInterval = settings.AutoFlushInterval();
}

// Checks run in order: rights, size, memory, then folder names. The first failure throws, leaving
// the fields as typed apart from the memo's blank lines.
void TfmAddDisk::Validate() {
    // The engine stores a new "At Startup" disk for an administrator only: said here, where the dialog and
    // what was typed stay.
    if (cmbAutoCreation->isEnabled() && !GetAutoCreateAtLogon() && FMachine.Administrator &&
        !FMachine.Administrator()) {
        Refuse(Tr("Only an administrator can add \"%s\" disks. Choose \"%s\", or run the application as "
                  "administrator.",
                  {Utf16(Tr("At Startup")), Utf16(Tr("At Logon"))}));
    }
    const std::string name = GetImageFile();
    // A size and file system the user left as they came are handed back as they came; only the memory they
    // take is checked again.
    const bool asGiven = SizeAsGiven() && FGivenFileSystem == GetFileSystem();
    int64_t sizeMB = 0;
    if (!name.empty()) {
        // An image's size comes from the file. A file under 1 MB gives 0 and is refused below.
        if (!FMachine.FileExists || !FMachine.FileExists(name)) Refuse(Tr("Specified image file does not exist"));
        sizeMB = (FMachine.FileSize ? FMachine.FileSize(name) : 0) / kBytesPerMB;
    } else if (asGiven) {
        // Has a value, because SizeAsGiven compared it equal to a number.
        sizeMB = *TypedSizeMB();
    } else {
        // The number typed is judged, also outside the field's range, never the last value the field held.
        const std::optional<int64_t> typed = TypedSizeMB();
        if (!typed) Refuse(Tr("RAM disk size must be between %d and %d MB", {kMinDiskSizeMB, kMaxDiskSizeMB}));
        const int64_t value = *typed;
        const TFileSystem fileSystem = GetFileSystem();
        // Example: FAT with 3000 MB is refused as above 2047. RAW has no entry and gets only the
        // field's range.
        if (const std::optional<int64_t> largest = LargestSizeMB(fileSystem);
            largest && (value < kMinDiskSizeMB || value > *largest)) {
            const std::u16string fileSystemName = Utf16(QString::fromLatin1(FileSystemNames[fileSystem]));
            Refuse(QString::fromStdString(FormatNumbers(
                Tr("%s requires the disk to be %u to %u MB in size", {fileSystemName, kMinDiskSizeMB, *largest})
                    .toStdString())));
        }
        // Any file system: the field's own range.
        sizeMB = value >= kMinDiskSizeMB && value <= kMaxDiskSizeMB ? value : 0;
    }
    // A given size under 1 MB is kept: 500,000 bytes shows and types as 0, and is still accepted
    // as given.
    if (sizeMB <= 0 && !asGiven)
        Refuse(Tr("RAM disk size must be between %d and %d MB", {kMinDiskSizeMB, kMaxDiskSizeMB}));
    const uint64_t available = FMachine.AvailableMemory ? FMachine.AvailableMemory() : 0;
    // Example: 4096 MB available and no existing disk give a limit of 3891 MB, so 4000 MB is
    // refused.
    if (sizeMB > DiskSizeLimitMB(available, FExistingSize)) {
        Refuse(Tr("You cannot create a RAM disk exceeding 95% of the available RAM"));
    }
    // The field shows the size handed back; an image's may lie below a new disk's smallest.
    if (!asGiven) {
        seSize->setMinimum(static_cast<int>(std::min(sizeMB, kMinDiskSizeMB)));
        seSize->setValue(static_cast<int>(std::min(sizeMB, kMaxDiskSizeMB)));
    }
    // Runs before the folder check. With an image this clears the folder list, and the check is
    // skipped for images anyway.
    NormalizeOptions();
    if (name.empty()) {
        if (const std::optional<QString> bad = FindInvalidFolderName(GetCreateFolders())) RefuseParameter(*bad);
    }
}

void TfmAddDisk::NormalizeOptions() {
    for (QCheckBox* box : findChildren<QCheckBox*>()) {
        // isEnabledTo also counts disabled parents up to the dialog. Each box greyed out by
        // UpdateControls is therefore reported unchecked.
        if (!box->isEnabledTo(this)) box->setChecked(false);
    }
    if (!feImageFile->text().isEmpty()) {
        // An image gets the first item, fsRAW's, and no folders.
        cmbFileSystem->setCurrentIndex(0);
        mmCreateFolders->clear();
    }
}

bool TfmAddDisk::OkClick() {
    try {
        Validate();
        return true;
    } catch (const std::exception& error) {
        ShowError(error.what());
        return false;
    }
}
