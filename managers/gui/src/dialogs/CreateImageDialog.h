#pragma once
// The create-image dialog: a new image file, formatted or raw, a volume or a hard disk, written through the
// engine while the wait dialog shows progress. The file name is a machine path; an existing file is replaced
// only when the user agrees.
#include "core/ImageCreator.h"

#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class TFileNameEdit;
class TfmModalCtrl;

class TfmCreateImage : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMinimumSizeMB = 100;
    static constexpr int kMaximumSizeMB = 1000000000;
    static constexpr int64_t kBytesPerMB = 1048576;

    explicit TfmCreateImage(QWidget* owner);

    // Shows the dialog and, on OK, creates the image under the wait dialog: true and the file's name once it
    // is created, false and an empty name on Cancel. A failing creation raises its EVolumeError.
    static bool Execute(QWidget* owner, std::string& FileName);

    // Runs the creation on the wait dialog's worker thread; the program needs nothing around it (every thread
    // of a program is one of the machine), an in-process machine makes the thread one of its user's. Returns
    // the previous one.
    using TWorkerScope = std::function<void(const std::function<void()>& body)>;
    static TWorkerScope SetWorkerScope(TWorkerScope scope);

    // The free bytes of a drive's root; OSUtil's answer unless replaced.
    std::function<bool(const std::string& root, int64_t& freeBytes)> GetDiskSpace;

    // The creation the accepted dialog asks for.
    TImageCreator Creator() const;

    QLabel* lbFileName;
    TFileNameEdit* feFileName;
    QLabel* lbSize;
    QLabel* lbImageSize;
    QSpinBox* seSize;
    QLabel* lbFileSystem;
    QComboBox* cmbFileSystem;
    QLabel* lbLabel;
    QLineEdit* leLabel;
    QLabel* lbImageType;
    QComboBox* cmbImageType;
    TfmModalCtrl* fmModalButtons;

private:
    void feFileNameChange();
    void cmbFileSystemChange();
    // The OK check: false keeps the dialog open, its message (if any) shown.
    bool OkClick();
    void CheckInput();

    bool FOverwrite = false;
};
