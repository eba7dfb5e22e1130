// The configured disks: what a user defined, mounted by a manager "At Logon" (TLogonVolume) or stored in
// the engine and created by it at every boot "At Startup" (TBootVolume). Freeing a disk object never
// unmounts its engine volume.
#pragma once

#include "core/FileSystems.h"
#include "core/VirtualVolume.h"

#include <cstdint>
#include <string>
#include <vector>

enum TVolumeKind : uint8_t { vkLogon = 0, vkBoot = 1 };

class ISavableVolume {
public:
    virtual void SaveImage() = 0;
    virtual bool ShouldSaveToImage() const = 0;

protected:
    ~ISavableVolume() = default;
};

class IEngineVolume {
public:
    virtual uint64_t GetHandle() const = 0;

protected:
    ~IEngineVolume() = default;
};

// Anything that can be unmounted.
class TDismountable {
public:
    virtual ~TDismountable() = default;
    virtual void Unmount(bool Force) = 0;
    virtual std::string GetRootPath() const = 0;
    virtual bool IsMounted() const = 0;
};

class TCommonUserVolume : public TDismountable, public ISavableVolume {
public:
    int64_t Size = 0;
    bool Mounted = false;
    bool AutoMount = false;
    bool SaveToImage = false;
    std::string ImageFile;
    bool MountedByOtherUser = false;
    TFileSystem FileSystem = fsRAW;
    std::vector<std::string> Folders; // relative to the root
    uint32_t FlushMinutes = 0;
    bool AutoFlush = false;
    double LastSaveTime = 0;

    virtual TVolumeKind GetKind() const = 0;
    virtual std::string GetFileSystemName() const = 0;
    virtual bool MatchesLetter(const std::string& Text) const = 0;
    virtual void Refresh() = 0;
    virtual void Mount() = 0;
    virtual void SaveImageAs(const std::string& FileName) = 0;
    virtual std::string GetLetterString() const = 0;

    bool IsMounted() const override { return Mounted; }
    bool ShouldSaveToImage() const override { return SaveToImage && !ImageFile.empty(); }
};

class TUserVolume : public TCommonUserVolume, public IEngineVolume {
public:
    bool HddEmulation = false;
    bool Compressed = false;
    uint32_t ClusterSize = 0; // bytes, 0: the formatter's default
    std::string VolumeLabel;
    char Letter = 0; // upper-case; while mounted, the letter of the engine's volume
    // A letter chosen while the disk is mounted, taken when it is unmounted; 0: none.
    char NextLetter = 0;
    bool SessionLocal = false;
    TMemoryVolume MemoryVolume;
    bool Removable = false;
    uint32_t NumaNode = 0;
    bool NumaNodeOnly = false;

    // Creates the engine volume with its letter, then the folders (with a file system) and the autosave
    // period.
    void Mount() override;
    void Unmount(bool Force) override;
    // Attaches to the engine's RAM disk on the letter, or marks the disk unmounted.
    void Refresh() override;
    void UpdateState() { Refresh(); }
    void SaveImage() override;
    void SaveImageAs(const std::string& FileName) override;
    std::string GetRootPath() const override;
    std::string GetLetterString() const override;
    // The first character of Text against the configured letter (a mounted disk's new one, not its
    // volume's), without regard to ASCII case; Text must not be empty (std::out_of_range).
    bool MatchesLetter(const std::string& Text) const override;
    std::string GetFileSystemName() const override;
    uint64_t GetHandle() const override { return MemoryVolume.Result.VolumeHandle; }
    // A mounted disk keeps its volume's letter until it is unmounted: a new one waits in NextLetter.
    void SetLetter(char NewLetter);
    // The letter of the configuration: the one chosen last.
    char ConfiguredLetter() const { return NextLetter ? NextLetter : Letter; }
    virtual bool GetWipeOnUnmount() const = 0;

protected:
    TUserVolume() = default;

private:
    void CreateVolume();
    void TakeNextLetter();
    void CreateFolders() const;
};

class TLogonVolume : public TUserVolume {
public:
    bool WipeOnUnmount = false;

    TLogonVolume() { AutoMount = true; }
    TVolumeKind GetKind() const override { return vkLogon; }
    bool GetWipeOnUnmount() const override { return WipeOnUnmount; }
    // As TUserVolume's, and a disk found mounted is another user's.
    void Refresh() override;
};
