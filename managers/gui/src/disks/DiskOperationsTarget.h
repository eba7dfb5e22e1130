#pragma once
// What the disk operations need of the main window: its control rule, its repaints, the dialogs it opens, its
// TEMP guard, the waits for removals and the wait dialog. The dialogs are virtual so that tests script their
// answers; the rest has the program's behaviour as its default.
#include "AddDiskMachine.h"
#include "core/OSUtil.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QWidget;
class TfmAddDisk;
class TUserVolume;

// What the mount-image dialog chose.
struct TMountImageChoice {
    std::string ImageFile; // a path of the machine, UTF-8
    char Letter = 0;
    bool HddEmulation = false;
};

class IDiskOperationsTarget {
public:
    virtual ~IDiskOperationsTarget() = default;

    // Start-up ran to its end and the user may control the program.
    virtual bool CanControl() const = 0;
    // The status line (free memory) again.
    virtual void RefreshStatus() = 0;
    // Every row of the disk list again: mounted states, save times.
    virtual void RefreshDiskList() = 0;

    // Runs the add or edit dialog, already filled, modally; true on OK.
    virtual bool ExecuteAddDiskDialog(TfmAddDisk& dialog);
    // What the add dialog asks the machine.
    virtual TAddDiskMachine AddDiskMachine() { return TAddDiskMachine::System(); }
    // Runs the mount-image dialog; none on Cancel.
    virtual std::optional<TMountImageChoice> ExecuteMountImageDialog() = 0;
    // Asks for the file a disk is saved to (a path of the machine); none on Cancel.
    virtual std::optional<std::string> PromptImageFileToSave(const QString& filter,
                                                             const QString& defaultExtension) = 0;
    // Opens a document or folder with the shell.
    virtual void OpenDocument(const std::string& path);
    // The owner of the dialogs, null for none.
    virtual QWidget* DialogOwner() { return nullptr; }

    // Refuses (ENotPermitted, its message already formed) the unmount of a disk that TEMP or TMP point at.
    virtual void CheckTempNotOnDisk(const TUserVolume& disk) { (void)disk; }

    // Called on the main thread before an unmount is sent: an earlier report of the handle is forgotten.
    virtual void PrepareRemovalWait(uint64_t handle) { (void)handle; }
    // Called on the worker after the unmount: waits for the engine's removal report; false on a time-out.
    virtual bool WaitForVolumeRemoval(uint64_t handle) {
        (void)handle;
        return true;
    }

    // Runs the work on a worker thread under the wait dialog showing the text (already translated); the
    // worker's exception comes back here by its class.
    virtual void RunWaitDialog(const QString& text, const std::function<void()>& work);
    // The pause of a status message, on the worker.
    virtual void Sleep(unsigned milliseconds);
    // Suspends the actions' enabled rules (true) or lets them run again (false).
    virtual void SuspendActions(bool suspended) { (void)suspended; }
    // The clock of the disks' save times.
    virtual TDateTime Now();
};
