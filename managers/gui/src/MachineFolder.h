#pragma once
// Whether a folder exists on the machine, asked through the Win32 layer.
#include <string>

bool MachineFolderExists(const std::u16string& path);
