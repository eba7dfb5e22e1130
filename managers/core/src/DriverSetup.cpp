/*
 * Installs or removes the engine driver from files beside the program, and reports a failure with
 * the library's error code and its system text.
 */
#include "core/DriverSetup.h"

#include "core/Text.h"

#include <Volkit.h>
#include <windows.h>

std::string ProgramFolder() {
    WCHAR path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A failure, or a path that filled the buffer and may be cut off, gives an empty folder.
    // Otherwise the folder keeps its trailing backslash, which InstallDiskDriver relies on when it
    // appends file names.
    if (length == 0 || length >= MAX_PATH) return {};
    std::string text = Utf16ToUtf8(std::u16string(path, length));
    size_t slash = text.find_last_of('\\');
    return slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
}

bool InstallDiskDriver(bool Install, const std::string& ProgramFolder) {
    std::u16string engine = Utf8ToUtf16(ProgramFolder + "memve.sys");
    std::u16string bus = Utf8ToUtf16(ProgramFolder + "memdbus.inf");
    if (Install) {
        uint8_t restartNeeded = 0;
        return VolkitInstallEngine(u"Quillbarrow RAM Disk", 1, engine.c_str(), bus.c_str(), 1, &restartNeeded) != 0;
    }
    return VolkitUninstallEngine(engine.c_str(), bus.c_str()) != 0;
}

std::string DriverSetupErrorText() {
    // Reads the library's last error code, so it must run right after the failing call.
    uint32_t code = VolkitGetErrorCode();
    return "Unable to install/uninstall disk driver: " + HexField8(code) + " " + SystemErrorMessage(code);
}

void ShowDriverSetupError(bool Ok) {
    if (Ok) return;
    MessageBoxW(nullptr, Utf8ToUtf16(DriverSetupErrorText()).c_str(), nullptr,
                MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}
