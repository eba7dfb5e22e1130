#pragma once
// Whole files of the machine through its Win32 calls (no Qt here: the Win32 headers and Qt's OpenGL headers
// define the same names) (paths of the machine, UTF-8): a read with a size limit,
// and a replacement that never leaves a cut file in place of the old one.
#include <cstdint>
#include <optional>
#include <string>

// The file's bytes; nothing when it does not exist (no file, no folder). Raises EOSError for any other failure
// and std::length_error when the file holds more than MaxBytes.
std::optional<std::string> ReadMachineFile(const std::string& Path, int64_t MaxBytes);

// The same for a file that must be there: a missing one raises EOSError (ERROR_FILE_NOT_FOUND).
std::string ReadExistingMachineFile(const std::string& Path, int64_t MaxBytes);

// Writes the bytes to TempPath (made new or emptied), then, when it holds something, moves it over Path; an
// empty temporary file leaves Path unchanged. A failed write removes the temporary file; every failure
// raises EOSError and leaves Path as it was.
void ReplaceMachineFile(const std::string& Path, const std::string& TempPath, const std::string& Bytes);

// A folder of the name exists; a drive's root ("R:\") is one while the letter is taken.
bool MachineFolderExists(const std::string& Path);

// Makes the folder and each missing folder above it, with the security they inherit (EOSError).
void CreateMachineFolders(const std::string& Path);

// Copies the file over Target (EOSError).
void CopyMachineFile(const std::string& Path, const std::string& Target);
