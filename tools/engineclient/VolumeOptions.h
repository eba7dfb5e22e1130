// The options of a RAM volume as a person writes them on a command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace engineclient {

// A decimal number, with a K, M or G suffix when allowed; nothing for anything else or an overflow.
std::optional<uint64_t> ParseNumber(const std::string& text, bool withSuffix);
// "fat", "fat32", "exfat" or "ntfs" to its FILE_SYSTEM_* code.
std::optional<uint32_t> ParseFileSystem(const std::string& text);
// The name a person gives the code ("FAT32"), "none" for FILE_SYSTEM_NONE.
const char* FileSystemName(uint32_t code);

} // namespace engineclient
