#pragma once
// The advanced disk properties: volume label, allocation unit, NTFS compression, NUMA node and the periodic
// save of an image. Its opener says which of them apply to the disk; disabled controls keep their values and
// hand them back.
#include "AddDiskMachine.h"

#include <QDialog>

#include <cstdint>
#include <optional>
#include <string>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class TfmModalCtrl;

class TfmAddDiskMoreSettings : public QDialog {
    Q_OBJECT
public:
    TfmAddDiskMoreSettings(QWidget* owner, const TAddDiskMachine& machine);

    // Set by the opener before showing.
    bool FormatOptionsEnabled = false; // label and allocation unit
    bool CompressionEnabled = false;
    bool AutoFlushEnabled = false;

    std::string VolumeLabel() const; // UTF-8
    void SetVolumeLabel(const std::string& value);
    // Bytes, 0 for the formatter's default; a size not listed selects the default.
    uint32_t ClusterSize() const;
    void SetClusterSize(uint32_t value);
    bool Compressed() const;
    void SetCompressed(bool value);
    // A node not listed selects none, which reads as the node it was given.
    uint32_t NumaNode() const;
    void SetNumaNode(uint32_t value);
    bool NumaNodeOnly() const;
    void SetNumaNodeOnly(bool value);
    bool AutoFlush() const;
    void SetAutoFlush(bool value);
    // Minutes; a value outside the field's range is shown at its nearest end and read as it was given
    // while the field shows that end.
    uint32_t AutoFlushInterval() const;
    void SetAutoFlushInterval(uint32_t value);

    void UpdateControls();

    QGroupBox* gbDiskInfo;
    QLabel* lbVolumeLabel;
    QLineEdit* leVolumeLabel;
    QLabel* lbClusterSize;
    QComboBox* cmbClusterSize;
    QCheckBox* cbEnableCompression;
    QGroupBox* gbNumaNode;
    QCheckBox* cbSpecificNumaOnly;
    QComboBox* cmbNumaNode;
    QGroupBox* gbImageOptions;
    QCheckBox* cbAutoFlush;
    QSpinBox* seAutoFlushTime;
    TfmModalCtrl* fmModalButtons;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Refuses a periodic save in effect whose period lies outside 1 to 1440 minutes.
    bool OkClick();

    // What the setters were given.
    uint32_t FGivenNumaNode = 0;
    std::optional<uint32_t> FGivenInterval;
};
