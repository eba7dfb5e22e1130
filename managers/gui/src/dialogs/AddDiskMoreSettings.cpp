/*
 * Builds the advanced disk properties dialog and moves its values between the opener and the
 * controls. Each setter writes a control. The NUMA node and flush period setters also keep what
 * they were given, so a value the controls cannot show reads back unchanged. The opener sets the
 * three enabling flags before showing; showEvent applies them through UpdateControls, and each
 * click of the auto-save box applies them again. OK checks only the flush period, and only when a
 * periodic save is in effect.
 */
#include "AddDiskMoreSettings.h"

#include "AddDiskChecks.h"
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
#include <QSpinBox>
#include <QValidator>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// One allocation unit choice: the text the combo shows, and the bytes stored as its item data,
// which ClusterSize reads and SetClusterSize looks up.
struct ClusterSizeItem {
    const char* Text;
    uint32_t Bytes;
};
// These are listed after the default entry, whose data is 0, so index 0 of the combo is always the
// default.
constexpr ClusterSizeItem kClusterSizes[] = {{"512", 512}, {"1K", 1024},   {"2K", 2048},   {"4K", 4096},
                                             {"8K", 8192}, {"16K", 16384}, {"32K", 32768}, {"64K", 65536}};

// The label's length in UTF-16 units, as the file systems count it.
constexpr qsizetype kMaxLabelUnits = 32;

// The label cut to its length; a character outside the basic plane is kept whole or left out whole.
QString CutLabel(const QString& text) {
    if (text.size() <= kMaxLabelUnits) return text;
    qsizetype length = kMaxLabelUnits;
    // A high surrogate as the last kept unit would leave half a pair. With 31 basic characters
    // followed by one outside the basic plane, unit 31 is the high surrogate, so the cut keeps 31
    // units and drops the pair whole.
    if (text.at(length - 1).isHighSurrogate()) length--;
    return text.left(length);
}

// Refuses a keystroke or paste that would make the label longer than its length, whole: the label keeps
// what it held, and a character outside the basic plane goes in whole or not at all.
class TLabelLengthValidator final : public QValidator {
public:
    using QValidator::QValidator;
    // Invalid rejects the whole edit, so the line edit keeps its previous text; nothing shortens
    // it. Length counts UTF-16 units, so a character outside the basic plane counts as two.
    State validate(QString& input, int&) const override {
        return input.size() <= kMaxLabelUnits ? Acceptable : Invalid;
    }
};

} // namespace

TfmAddDiskMoreSettings::TfmAddDiskMoreSettings(QWidget* owner, const TAddDiskMachine& machine)
    : QDialog(owner), gbDiskInfo(new QGroupBox(Tr("Disk Information"), this)),
      lbVolumeLabel(new QLabel(Tr("Volume Label"), gbDiskInfo)), leVolumeLabel(new QLineEdit(gbDiskInfo)),
      lbClusterSize(new QLabel(Tr("Allocation Unit Size"), gbDiskInfo)), cmbClusterSize(new QComboBox(gbDiskInfo)),
      cbEnableCompression(new QCheckBox(Tr("Enable compression to save disk space"), gbDiskInfo)),
      gbNumaNode(new QGroupBox(Tr("NUMA Node"), this)),
      cbSpecificNumaOnly(new QCheckBox(Tr("Allocate within the specified NUMA node only"), gbNumaNode)),
      cmbNumaNode(new QComboBox(gbNumaNode)), gbImageOptions(new QGroupBox(Tr("Image Options"), this)),
      cbAutoFlush(new QCheckBox(Tr("Save contents to associated image every, min"), gbImageOptions)),
      seAutoFlushTime(new TTypedSpinBox(gbImageOptions)), fmModalButtons(new TfmModalCtrl(this)) {
    setWindowTitle(Tr("Advanced Disk Properties"));
    leVolumeLabel->setValidator(new TLabelLengthValidator(leVolumeLabel));
    seAutoFlushTime->setRange(static_cast<int>(kMinAutoFlushMinutes), static_cast<int>(kMaxAutoFlushMinutes));
    seAutoFlushTime->setSingleStep(10);
    // Starts at the lowest period; SetAutoFlushInterval overwrites it.
    seAutoFlushTime->setValue(static_cast<int>(kMinAutoFlushMinutes));

    auto* info = new QGridLayout(gbDiskInfo);
    info->addWidget(lbVolumeLabel, 0, 0);
    info->addWidget(leVolumeLabel, 0, 1);
    info->addWidget(lbClusterSize, 1, 0);
    info->addWidget(cmbClusterSize, 1, 1);
    info->addWidget(cbEnableCompression, 2, 0, 1, 2);
    info->setColumnStretch(1, 1);
    auto* numa = new QGridLayout(gbNumaNode);
    numa->addWidget(cbSpecificNumaOnly, 0, 0);
    numa->addWidget(cmbNumaNode, 0, 1);
    numa->setColumnStretch(0, 1);
    auto* image = new QGridLayout(gbImageOptions);
    image->addWidget(cbAutoFlush, 0, 0);
    image->addWidget(seAutoFlushTime, 0, 1);
    image->setColumnStretch(0, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(fmModalButtons);
    auto* form = new QVBoxLayout(this);
    form->addWidget(gbDiskInfo);
    form->addWidget(gbNumaNode);
    form->addWidget(gbImageOptions);
    form->addLayout(buttons);

    // Adds one item per node from 0 to the highest, each carrying its number as data. An unset or
    // failing query leaves the combo empty.
    if (const std::optional<uint32_t> highest = machine.HighestNumaNode ? machine.HighestNumaNode() : std::nullopt) {
        for (uint32_t node = 0; node <= *highest; node++) cmbNumaNode->addItem(QString::number(node), node);
    }
    // The NUMA choice needs the Windows 8 answer to be set and true, and at least one listed node.
    const bool numaAvailable = machine.Windows8OrLater && machine.Windows8OrLater() && cmbNumaNode->count() > 0;
    cmbNumaNode->setEnabled(numaAvailable);
    cbSpecificNumaOnly->setEnabled(numaAvailable);
    // The default entry carries 0, so a cluster size of 0 given to SetClusterSize selects it.
    cmbClusterSize->addItem(Tr("Default allocation size"), 0u);
    for (const ClusterSizeItem& item : kClusterSizes)
        cmbClusterSize->addItem(QString::fromLatin1(item.Text), item.Bytes);

    // Clicking the auto-save box enables or disables the period field at once.
    connect(cbAutoFlush, &QCheckBox::clicked, this, &TfmAddDiskMoreSettings::UpdateControls);
    fmModalButtons->OnOk = [this] { return OkClick(); };
}

std::string TfmAddDiskMoreSettings::VolumeLabel() const { return leVolumeLabel->text().toStdString(); }
void TfmAddDiskMoreSettings::SetVolumeLabel(const std::string& value) {
    // Cut to whole characters: a stored label is never split inside a surrogate pair.
    leVolumeLabel->setText(CutLabel(QString::fromStdString(value)));
}

uint32_t TfmAddDiskMoreSettings::ClusterSize() const { return cmbClusterSize->currentData().toUInt(); }
void TfmAddDiskMoreSettings::SetClusterSize(uint32_t value) {
    // An unlisted size, such as 3000 bytes, finds -1 and falls back to index 0, the default, so it
    // reads back as 0.
    const int index = cmbClusterSize->findData(value);
    cmbClusterSize->setCurrentIndex(index >= 0 ? index : 0);
}

bool TfmAddDiskMoreSettings::Compressed() const { return cbEnableCompression->isChecked(); }
void TfmAddDiskMoreSettings::SetCompressed(bool value) { cbEnableCompression->setChecked(value); }

uint32_t TfmAddDiskMoreSettings::NumaNode() const {
    // With nodes 0 and 1 listed, SetNumaNode(5) finds no item and clears the selection to -1; this
    // then returns the 5 it was given. With no nodes listed the combo is empty, and the given node
    // is returned, 0 until it is set.
    return cmbNumaNode->currentIndex() >= 0 ? cmbNumaNode->currentData().toUInt() : FGivenNumaNode;
}
void TfmAddDiskMoreSettings::SetNumaNode(uint32_t value) {
    FGivenNumaNode = value;
    cmbNumaNode->setCurrentIndex(cmbNumaNode->findData(value));
}

bool TfmAddDiskMoreSettings::NumaNodeOnly() const { return cbSpecificNumaOnly->isChecked(); }
void TfmAddDiskMoreSettings::SetNumaNodeOnly(bool value) { cbSpecificNumaOnly->setChecked(value); }

bool TfmAddDiskMoreSettings::AutoFlush() const { return cbAutoFlush->isChecked(); }
void TfmAddDiskMoreSettings::SetAutoFlush(bool value) { cbAutoFlush->setChecked(value); }

namespace {

int ShownInterval(uint32_t minutes) {
    // The clamp runs in 64 bits before narrowing, so a large unsigned count stays correct: 5000
    // minutes shows as the field's maximum, and 0 as its minimum.
    return static_cast<int>(std::clamp<int64_t>(minutes, kMinAutoFlushMinutes, kMaxAutoFlushMinutes));
}

} // namespace

uint32_t TfmAddDiskMoreSettings::AutoFlushInterval() const {
    const int shown = seAutoFlushTime->value();
    // The given period is returned while the field still shows its clamped form; once the user
    // moves the field, the shown value wins. With 0 given, the field shows the minimum and reads 0
    // until changed. Without a setter call, the shown value is returned.
    return FGivenInterval && shown == ShownInterval(*FGivenInterval) ? *FGivenInterval : static_cast<uint32_t>(shown);
}
void TfmAddDiskMoreSettings::SetAutoFlushInterval(uint32_t value) {
    FGivenInterval = value;
    seAutoFlushTime->setValue(ShownInterval(value));
}

void TfmAddDiskMoreSettings::UpdateControls() {
    // Disabled controls keep their values, and the getters read them whether or not they apply.
    leVolumeLabel->setEnabled(FormatOptionsEnabled);
    lbVolumeLabel->setEnabled(FormatOptionsEnabled);
    lbClusterSize->setEnabled(FormatOptionsEnabled);
    cmbClusterSize->setEnabled(FormatOptionsEnabled);
    cbEnableCompression->setEnabled(CompressionEnabled);
    cbAutoFlush->setEnabled(AutoFlushEnabled);
    // The period field is usable only when auto-save applies and its box is checked.
    seAutoFlushTime->setEnabled(AutoFlushEnabled && cbAutoFlush->isChecked());
}

void TfmAddDiskMoreSettings::showEvent(QShowEvent* event) {
    // Applies the flags the opener set after construction.
    UpdateControls();
    // Widened once for a language with longer texts, as every form is when it is shown.
    ScaleFormWidths(this);
    QDialog::showEvent(event);
}

bool TfmAddDiskMoreSettings::OkClick() {
    try {
        // A typed period outside the field's range is not taken as the last value the field held; the
        // refusal names the field and what it holds.
        if (AutoFlushEnabled && cbAutoFlush->isChecked() && !seAutoFlushTime->hasAcceptableInput()) {
            // The message shows the checkbox text followed by the field's text as typed.
            const QString field = cbAutoFlush->text() + QLatin1Char(' ') + seAutoFlushTime->text();
            throw ESilentAbort(Tr("A parameter is incorrect \"%s\"", {Utf16(field)}).toStdString());
        }
        return true;
    } catch (const std::exception& error) {
        // Any exception from the checks, the abort included, is reported here and answers false to
        // the modal buttons.
        ShowError(error.what());
        return false;
    }
}
