/*
 * Shows a Qt file dialog to open or save one file and returns the chosen path. It also keeps a
 * replaceable global prompt: FilePrompt() hands out the prompt set through SetFilePrompt, or a
 * built-in Qt prompt when none is set.
 */
#include "FilePrompt.h"

#include <QDir>
#include <QFileDialog>

namespace {

IFilePrompt* g_FilePrompt = nullptr;

} // namespace

// Uses Qt's own dialog rather than the platform's, and raises no overwrite question. Cancelling,
// or accepting with no file, yields no value.
std::optional<std::string> TQtFilePrompt::Ask(const TFilePromptRequest& request) {
    QFileDialog dialog(request.Owner);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    const bool save = request.Kind == TFilePromptKind::Save;
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setNameFilter(QString::fromStdString(request.Filter));
    dialog.setDefaultSuffix(QString::fromStdString(request.DefaultSuffix));
    if (!request.FileName.empty()) dialog.selectFile(QString::fromStdString(request.FileName));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return QDir::toNativeSeparators(dialog.selectedFiles().front()).toStdString();
}

IFilePrompt& FilePrompt() {
    static TQtFilePrompt qtPrompt;
    return g_FilePrompt ? *g_FilePrompt : qtPrompt;
}

// Returns the earlier prompt so the caller can put it back; passing null brings back the Qt
// prompt.
IFilePrompt* SetFilePrompt(IFilePrompt* prompt) {
    IFilePrompt* previous = g_FilePrompt;
    g_FilePrompt = prompt;
    return previous;
}
