#pragma once
// The add or edit disk dialog: size or image file, drive letter, "At Startup" or "At Logon", mount and file
// system options, and the advanced properties kept in its fields. It collects and checks values only; its
// opener fills it from a disk (or with a new disk's defaults) and copies the values back after OK.
#include "AddDiskMachine.h"

#include "core/FileSystems.h"

#include <QDialog>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QToolButton;
class TfmModalCtrl;

class TfmAddDisk : public QDialog {
    Q_OBJECT
public:
    // `existingSize`: the edited disk's size in bytes when it is mounted (its memory counts as free), else 0.
    // The free memory and the free letters are taken once, here.
    TfmAddDisk(QWidget* owner, int64_t existingSize, TAddDiskMachine machine = TAddDiskMachine::System());

    // The advanced properties, read and written by the opener directly.
    int64_t FExistingSize;
    std::string FVolumeLabel; // UTF-8
    bool FCompressed = false;
    bool FAutoFlush = false;
    uint32_t FAutoFlushInterval = 0; // minutes
    uint32_t FNumaNode = 0;
    bool FNumaNodeOnly = false;
    uint32_t FClusterSize = 0; // bytes, 0: the formatter's default

    // Runs the create-image dialog owned by the given window and gives the new file's name, none on Cancel;
    // unset: the create-image button is disabled.
    std::function<std::optional<std::string>(QWidget* owner)> CreateImage;
    // Asks for an existing image file of the machine with the filter; unset: the browse button is disabled.
    std::function<std::optional<std::string>(QWidget* owner, const QString& filter)> BrowseImageFile;

    // Bytes: the field's MB, or the bytes SetDiskSize gave while the field still shows them.
    int64_t GetDiskSize() const;
    // Shows the size in whole MB as it is, below a new disk's 100 MB too.
    void SetDiskSize(int64_t bytes);
    std::string GetImageFile() const;
    void SetImageFile(const std::string& name);
    // The first character of the selected item, 0 when none is selected.
    char GetDriveLetter() const;
    // Appends the letter (upper case) when it is not listed, then selects it; 0 changes nothing.
    void SetDriveLetter(char letter);
    void AddDriveLetter(char letter);
    bool GetAutoCreateAtLogon() const;
    // 0 "At Startup", 1 "At Logon", another value keeps the selection.
    void SetAutoCreation(int kind);
    void SetAutoCreationEnabled(bool enabled);
    TFileSystem GetFileSystem() const;
    void SetFileSystem(TFileSystem fileSystem);
    // The folder lines without the blank ones, which leave the memo too.
    QStringList GetCreateFolders();
    void SetCreateFolders(const QStringList& lines);
    bool GetRemovable() const;
    void SetRemovable(bool value);
    bool GetHardDiskEmulation() const;
    void SetHardDiskEmulation(bool value);
    bool GetSaveToImage() const;
    void SetSaveToImage(bool value);
    bool GetWipeMemory() const;
    void SetWipeMemory(bool value);

    // The filter of the image file prompt: the translated name, "|*" and ".img".
    static QString ImageFileFilter();

    void UpdateControls();
    // Opens the advanced properties over the fields; Cancel leaves them as they were.
    void btAdvancedClick();
    void sbCreateImageClick();

    QGroupBox* gbDiskInfo;
    QLabel* lbSize;
    QSpinBox* seSize;
    QLabel* lbSizeInfo;
    QLabel* lbImageFile;
    QLineEdit* feImageFile;
    QToolButton* btBrowseImage;
    QToolButton* sbCreateImage;
    QLabel* lbImageSize;
    QGroupBox* gbMountOptions;
    QLabel* lbDriveLetter;
    QComboBox* cmbDriveLetter;
    QLabel* lbAutoCreation;
    QComboBox* cmbAutoCreation;
    QCheckBox* cbMountRemovable;
    QCheckBox* cbDiskEmulation;
    QCheckBox* cbWipeMemory;
    QCheckBox* cbSaveToImage;
    QGroupBox* gbFileSystem;
    QLabel* lbFileSystem;
    QComboBox* cmbFileSystem;
    QLabel* lbCreateFolders;
    QPlainTextEdit* mmCreateFolders;
    QPushButton* btAdvanced;
    TfmModalCtrl* fmModalButtons;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void feImageFileChange();
    void BrowseClick();
    // The checks of OK in order; the first that fails raises the silent abort with its translated message.
    void Validate();
    // The number in the size field as typed, none when it is no number.
    std::optional<int64_t> TypedSizeMB() const;
    // The size field still shows the size it was given (no image named): that size is handed back whole.
    bool SizeAsGiven() const;
    void NormalizeOptions();
    bool OkClick();

    TAddDiskMachine FMachine;
    // What SetDiskSize and SetFileSystem were given; a size left as it came is handed back as it came.
    std::optional<int64_t> FGivenSize;
    std::optional<TFileSystem> FGivenFileSystem;
};
