#pragma once
// Questions about the machine's folders, asked through the Win32 layer.
#include <string>

// Whether a folder exists on the machine.
bool MachineFolderExists(const std::u16string& path);
