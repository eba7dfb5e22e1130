// The file systems a configured disk can carry, their display names, the label cleaner and the engine's
// file-system word.
#pragma once

#include <cstdint>
#include <string>

enum TFileSystem : uint8_t { fsRAW = 0, fsFAT = 1, fsFAT32 = 2, fsNTFS = 3, fsExFAT = 4 };

extern const char* const FileSystemNames[5];

// The label as the file system can hold it, from the UTF-8 text as entered to the system's ANSI code
// page, the form the control library takes: a character the code page lacks, '"' and + , . / : ; < = > ?
// [ \ ] | become '_'; NTFS keeps 32 characters (bytes of the code page), FAT, FAT32 and exFAT 11, RAW
// (and any other value) none.
std::string MakeVolumeLabel(TFileSystem FileSystem, const std::string& Text);

// The engine's file-system word: the ordinal 1 to 4 in the low 16 bits (else 0) and, for a cluster size,
// its base-2 logarithm (rounded) in the high 16 bits.
uint32_t FileSystemWord(TFileSystem FileSystem, uint32_t ClusterSize);
