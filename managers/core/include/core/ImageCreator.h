// Creates an image file, formatted or not, through the engine.
#pragma once

#include <cstdint>
#include <string>

class TImageCreator {
public:
    std::string FileName;
    bool Overwrite = false;
    int64_t Size = 0;        // data bytes
    uint32_t FileSystem = 0; // a TFileSystem ordinal, without cluster bits
    std::string VolumeLabel; // already cleaned (MakeVolumeLabel): in the system's ANSI code page
    bool HardDiskImage = false;

    // "Creation of image file failed" when the engine refuses.
    void Execute() const;
};
