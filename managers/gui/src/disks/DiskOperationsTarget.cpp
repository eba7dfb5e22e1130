/*
 * Gives the target's default behaviour: the add dialog runs modally, paths open through the shell,
 * work runs under the wait dialog on a worker, pauses block the calling thread, and the clock
 * comes from DateTimeNow.
 */
#include "DiskOperationsTarget.h"

#include "AddDiskDialog.h"
#include "DiskFacts.h"
#include "ShellDocuments.h"
#include "WaitDialog.h"

#include <chrono>
#include <thread>

bool IDiskOperationsTarget::ExecuteAddDiskDialog(TfmAddDisk& dialog) { return dialog.exec() == QDialog::Accepted; }

void IDiskOperationsTarget::OpenDocument(const std::string& path) { ::OpenDocument(path); }

void IDiskOperationsTarget::RunWaitDialog(const QString& text, const std::function<void()>& work) {
    // The text is converted once before the dialog starts, and the worker shows that converted
    // copy.
    const std::string shown = text.toStdString();
    TWaitDialog dialog([&](TWaitThread& thread) {
        thread.SetText(shown);
        work();
    });
    dialog.Execute();
}

void IDiskOperationsTarget::Sleep(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

TDateTime IDiskOperationsTarget::Now() { return DateTimeNow(); }
