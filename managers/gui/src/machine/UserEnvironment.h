#pragma once
// TEMP and TMP of the machine user's own environment, the key HKEY_CURRENT_USER\Environment, as stored
// (references such as %USERPROFILE% not expanded). No Qt here: the Win32 headers and Qt's OpenGL headers
// define the same names.
#include <optional>
#include <string>

struct TTempVariables {
    std::string Temp; // UTF-8; empty when the value is missing
    std::string Tmp;
    bool operator==(const TTempVariables&) const = default;
};

// The two values; nothing when the key cannot be opened for reading.
std::optional<TTempVariables> ReadUserTempVariables();
// TEMP and TMP of this process's environment, as the machine gives it to the program (references expanded).
TTempVariables ProcessTempVariables();

// Stores both as expandable strings (REG_EXPAND_SZ) and tells every top-level window that the environment
// changed (WM_SETTINGCHANGE "Environment"). Raises EOSError when the key cannot be opened or a value cannot
// be written; TEMP is then put back as it was, so that the two never disagree half-written.
void WriteUserTempVariables(const TTempVariables& Values);

// The folder text as stored: one trailing backslash or slash removed, except after a bare drive ("R:\"
// stays, "R:" would mean the drive's current folder).
std::string TempFolderForStorage(const std::string& Folder);
