// What the fuzzer knows of the engine's volumes: which it made, who made them and how, their state as far
// as the fuzzer's own requests tell, and the bytes each should hold.
#pragma once

#include "Random.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace memfuzz {

constexpr uint32_t kSector = 512;
// The largest volume whose bytes the model keeps.
constexpr uint64_t kModelledBytes = 64ull << 20;

struct ModelVolume {
    uint64_t Handle = 0;
    uint64_t Size = 0;
    std::u16string Device;
    int Creator = -1;
    bool AllUsers = false;
    bool ReadOnly = false;
    bool Removable = false;
    bool Image = false;     // backed by an image file rather than RAM
    bool FromImage = false; // a RAM volume loaded from an image file, whose path is the engine's to tell
    uint32_t FileSystem = 0;
    // A disk-mode volume: a disk on the bus with its storage stack, reached by the disk's and partition's
    // names rather than a volume device of the engine. Learnt at its create, before the model has it.
    bool DiskMode = false;
    int DiskNumber = -1;          // -1: not found at the create
    uint64_t PartitionLength = 0; // of its one partition, from the second sector to the end
    char16_t Letter = 0;          // the letter its partition was given at the create (0: none)
    // A letter request of another kind named the volume, or a removal of its letter failed: its letter may be
    // gone.
    std::atomic<bool> LettersTouched{false};
    // Letters given to the volume, counted from the sending of the request until the letter is taken back
    // (settled). Meanwhile the volume has a global letter, and user-mode opens of it pass without the
    // session and logon test.
    std::atomic<uint64_t> GivesSent{0};
    std::atomic<uint64_t> GivesSettled{0};
    // Settled first: when sent then equals it, no letter was being given at the moment sent was read.
    struct GiveWindow {
        uint64_t Settled;
        uint64_t Sent;
    };
    GiveWindow OpenGiveWindow() const {
        const uint64_t settled = GivesSettled;
        return {settled, GivesSent.load()};
    }
    bool MetGive(const GiveWindow& window) const { return window.Sent != window.Settled || GivesSent != window.Sent; }

    // Reads and writes of the volume take Io, so that the bytes below are what the engine holds.
    std::mutex Io;
    std::vector<uint8_t> Bytes;
    std::vector<bool> Known; // per sector: the bytes are known (written, or read once)

    // An open counts Opens before OpenAttempts, and VolumeModel::UseOf reads them the other way round: an
    // open under way when it reads is either in Opens or sent after it read OpenAttempts.
    std::atomic<int> Opens{0};             // handles open, or being opened, on the volume device
    std::atomic<uint64_t> OpenAttempts{0}; // opens of the volume device sent so far
    std::atomic<uint64_t> Closes{0};       // handles of the volume device closed so far
    std::atomic<int> UnmountsInFlight{0};  // unmount requests under way
    // Formats under way: each opens the volume to lock it, and again afterwards to compress its root.
    std::atomic<int> FormatsInFlight{0};
    std::atomic<uint64_t> Changes{0};   // unmount attempts so far: a request spanning one is not strict
    std::atomic<bool> Unmounted{false}; // an unmount succeeded
    std::atomic<uint32_t> Properties{0};
    std::string UnmountedBy; // the unmount that succeeded, for the report
    // A lock or dismount was sent to the file system on the volume: its opens may be refused and its
    // handles may answer STATUS_VOLUME_DISMOUNTED from then on.
    std::atomic<bool> FileSystemTouched{false};
    // An unmount of the volume was accepted but its carrying out is not known (its letter was taken or given
    // by another request meanwhile): the volume may be gone or offline, so its state is not known.
    std::atomic<bool> Doubtful{false};
    // A save of the volume was asked for, or its autosave set: a save may run at any time from then on (the
    // timer's on another thread), and reads and writes meeting one are turned away with
    // STATUS_FILE_LOCK_CONFLICT.
    std::atomic<bool> SavesPossible{false};
    // Its autosave was set: a timed save, which may flush the file system and so hold an open of the volume,
    // may run at any time from then on.
    std::atomic<bool> AutosaveSet{false};

    // Live: no unmount succeeded or is under way, and none may have reached it unseen. A request that saw it
    // live before and after, with no change between, knows the volume was in service all along.
    bool Live() const { return !Unmounted && UnmountsInFlight == 0 && !Doubtful; }
};

using VolumePtr = std::shared_ptr<ModelVolume>;

class VolumeModel;

class VolumeModel {
public:
    // A volume's handle names it and no other volume of the engine's start, ever. Adds the volume; a volume
    // of the model with the same handle, or a volume that went (at a checkpoint) with it, is the engine's
    // fault: the earlier volume is dropped and returned, or a placeholder for one that went (null when there
    // was none).
    VolumePtr Add(const VolumePtr& volume);
    // Whether the handle was a volume's that went at a checkpoint: it names no volume for ever.
    bool Ended(uint64_t handle);
    // The handle of a volume that went, or 0 when none did yet.
    uint64_t PickEnded(Random& random);
    // Unmounts (and requests that may carry one out) naming a volume's handle, counted on the volume.
    static void BeginUnmount(ModelVolume& volume) {
        volume.Changes++;
        volume.UnmountsInFlight++;
    }
    static void EndUnmount(ModelVolume& volume) { volume.UnmountsInFlight--; }

    // Saves (SAVE_IMAGE) under way, whatever volume they name: a read or write whose window saw one under way,
    // or one sent, may have met it, also on a volume made meanwhile at a named handle.
    struct SaveWindow {
        uint64_t Sent;
        bool QuietAtStart;
    };
    void BeginSave() {
        m_SavesSent++;
        m_SavesInFlight++;
    }
    void EndSave() { m_SavesInFlight--; }
    SaveWindow OpenSaveWindow() const { return {m_SavesSent.load(), m_SavesInFlight == 0}; }
    bool Quiet(const SaveWindow& window) const {
        return window.QuietAtStart && m_SavesInFlight == 0 && m_SavesSent == window.Sent;
    }
    // Marks every volume of the handle as one that saves may meet from now on, timed ones with autosave.
    void SavesAsked(uint64_t handle, bool autosave);

    // A volume of the model, or null when there is none; a live one when liveOnly.
    VolumePtr Pick(Random& random, bool liveOnly);
    // A disk-mode volume whose disk was found, mostly one whose unmount did not succeed; or null.
    VolumePtr PickDisk(Random& random);
    // Opens by a name that is no volume's of the model (a near miss, another device's name): one may reach
    // a disk's partition volume, by a name the model does not count for the disk. While under way it counts
    // as an open of every disk, and its close as a close.
    void BeginStrayOpen() {
        m_StrayOpens++;
        m_StrayAttempts++;
    }
    void EndStrayOpen(bool closed) {
        if (closed) m_StrayCloses++;
        m_StrayOpens--;
    }
    // The opens that may have reached a volume, as far as the model counts them: its own, and for a disk the
    // stray ones and those counted on the other disks of the model with its number or its letter: once a
    // disk went, the machine gives its number to the next disk, and the thread's letter may go to that
    // thread's next disk, so an open by the name of a disk that went may reach a newer one (even before the
    // model has that one).
    struct Use {
        uint64_t OpenAttempts = 0;
        int Opens = 0;
        uint64_t Closes = 0;
    };
    Use UseOf(const ModelVolume& volume);
    // The volume of the model that holds the handle, or null.
    VolumePtr Find(uint64_t handle);
    std::vector<VolumePtr> All();
    size_t LiveCount();
    size_t LiveDiskCount();
    // Every disk-mode create gets a size no other has had in this run, so that its disk is found by its size.
    uint64_t NextDiskSerial() { return m_DiskSerial++; }
    // Drops the volumes whose unmount succeeded (after a checkpoint found them gone), keeping their handles
    // as ended ones; returns the volumes.
    std::vector<VolumePtr> TakeUnmounted();

private:
    std::mutex m_Lock;
    std::vector<VolumePtr> m_Volumes;
    std::vector<uint64_t> m_Ended; // under m_Lock: handles of volumes that went, in order
    std::set<uint64_t> m_EndedSet; // under m_Lock: the same, to look up
    std::atomic<uint64_t> m_SavesSent{0};
    std::atomic<int> m_SavesInFlight{0};
    std::atomic<uint64_t> m_DiskSerial{0};
    std::atomic<int> m_StrayOpens{0};
    std::atomic<uint64_t> m_StrayAttempts{0};
    std::atomic<uint64_t> m_StrayCloses{0};
};

// A letter given to a volume: from before the request is sent until the letter is taken back.
class GiveInFlight {
public:
    explicit GiveInFlight(ModelVolume& volume) : m_Volume(volume) { volume.GivesSent++; }
    ~GiveInFlight() { m_Volume.GivesSettled++; }
    GiveInFlight(const GiveInFlight&) = delete;
    GiveInFlight& operator=(const GiveInFlight&) = delete;

private:
    ModelVolume& m_Volume;
};

} // namespace memfuzz
