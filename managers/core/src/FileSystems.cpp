#include "core/FileSystems.h"

#include "core/Text.h"

#include <EngineProtocol.h>

#include <cmath>
#include <cstring>

const char* const FileSystemNames[5] = {"RAW", "FAT", "FAT32", "NTFS", "exFAT"};

std::string MakeVolumeLabel(TFileSystem FileSystem, const std::string& Text) {
    // One byte per character from here on, so a cut never splits one; the code page's '?' for a character
    // it lacks becomes '_' with the rest.
    std::string label = Utf8ToAnsi(Text);
    for (char& c : label) {
        if (c && std::strchr("\"+,./:;<=>?[\\]|", c)) c = '_';
    }
    switch (FileSystem) {
    case fsNTFS: return label.substr(0, 32);
    case fsFAT:
    case fsFAT32:
    case fsExFAT: return label.substr(0, 11);
    default: return {};
    }
}

uint32_t FileSystemWord(TFileSystem FileSystem, uint32_t ClusterSize) {
    uint32_t word = FileSystem >= fsFAT && FileSystem <= fsExFAT ? (uint32_t)FileSystem : 0;
    if (ClusterSize != 0) word |= (uint32_t)std::lround(std::log2((double)ClusterSize)) << FILE_SYSTEM_CLUSTER_SHIFT;
    return word;
}
