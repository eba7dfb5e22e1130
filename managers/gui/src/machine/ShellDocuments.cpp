/*
 * Opens a path with the shell's default verb and show state through ShellExecuteExW, and raises
 * EOSError from the last error when the shell refuses.
 */
#include "ShellDocuments.h"

#include "core/OSError.h"
#include "core/Text.h"

#include <shellapi.h>
#include <windows.h>

void OpenDocument(const std::string& path) {
    const std::u16string file = Utf8ToUtf16(path);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // The UTF-16 copy lives until the function returns, so the pointer stays valid during the
    // call.
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWDEFAULT;
    if (!ShellExecuteExW(&info)) throw EOSError::FromLastError();
}
