// The engine's volumes as objects: each control-library call becomes a method that succeeds or raises
// EVolumeError with a fixed English text. A RAM-backed volume (TMemoryVolume) and a mounted image
// (TDiskVolume) share the fields and calls of TVirtualVolume. Destroying an object never unmounts its
// volume: engine volumes outlive the program.
#pragma once

#include <EngineProtocol.h>

#include <cstdint>
#include <string>

class TVirtualVolume {
public:
    bool Removable = false;
    bool AllUsers = false;
    int64_t Size = 0;
    bool Mounted = false;
    std::string ImageFile; // UTF-8; empty: none
    MountResult Result{};  // of the last create or mount; its VolumeHandle is used by every later call
    char Letter = 0;
    bool SessionLocal = false;
    bool HddEmulation = false;
    uint32_t NumaNode = 0;
    bool NumaNodeOnly = false;

    // Letter is a letter and not in use ("Incorrect letter character", "Letter %s is already in use").
    void CheckLetter() const;
    // Raises when Result reports the engine's refusal: for a disk on an image, what is wrong with the image
    // first, then the engine's status with the system's text for it.
    void CheckStatus() const;
    // Gives the volume its letter (the letter was checked before).
    void CreateLink();
    // The mount bits of the Boolean fields.
    uint32_t GetFlags() const;
    // NumaNode on Windows 8 or later, else 0.
    uint32_t GetNumaNode() const;
    void ClearHandle() { Result = MountResult{}; }
    // Only when mounted: unmounts, then detaches the object.
    void Unmount(bool Force, bool Wipe);
    // Attaches the object to the engine volume that has the letter.
    void OpenByLetter(char DriveLetter);
    void SaveImage() { SaveImageAs(""); }
    // Only when mounted: to the volume's own image (changed blocks) or, with a name, the whole volume.
    void SaveImageAs(const std::string& FileName);
    void SetProperties(bool SaveOnShutdown);

protected:
    TVirtualVolume() = default;
    // After a successful create or mount: checks the outcome, attaches and links; a failed link removes
    // the new volume again.
    void AttachAndLink();
};

class TMemoryVolume : public TVirtualVolume {
public:
    uint32_t FlushInterval = 0; // autosave seconds last set

    // Creates the RAM-backed volume (from ImageFile when set, else empty or formatted) and links it. The
    // label is in the system's ANSI code page, as MakeVolumeLabel gives it.
    void CreateVolume(uint32_t FsCode, uint32_t Compress, const std::string& VolumeLabel);
    // Only for a mounted volume with an image: the engine's timed saves (0 stops them).
    void SetFlushState(uint32_t Seconds);
};

class TDiskVolume : public TVirtualVolume {
public:
    // Mounts ImageFile and links it.
    void Mount();
};

// The text of an image status, or its value as "%8X" when it has none.
std::string ImageStatusText(uint32_t ImageStatus);
