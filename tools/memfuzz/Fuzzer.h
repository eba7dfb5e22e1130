// A fuzzing thread: as each of its callers in turn it sends valid, mutated and random requests to the
// control device and to the volume devices, and checks every answer against the protocol, the access
// table and the volume model.
#pragma once

#include "FuzzMachine.h"
#include "ProtocolRules.h"
#include "Random.h"
#include "RequestLog.h"
#include "VolumeModel.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace memfuzz {

struct FuzzOptions {
    uint64_t Seed = 1;
    int Threads = 1;
    uint64_t Iterations = 0; // requests per thread; 0: no limit
    uint64_t Seconds = 0;    // 0: no limit
    uint64_t EpochRequests = 400;
    uint64_t AnswerSeconds = 30;
    bool Verbose = false;
};

// The stored-disk requests whose bytes a mutation changed, kept before they are sent: the records they write
// are none of the well-formed ones, and the listings accept them.
struct MutatedStores {
    std::mutex Lock;
    std::vector<std::vector<uint8_t>> Requests;
};

// What the threads share: the model, the log, the run's parameters.
struct FuzzShared {
    const FuzzOptions& Options;
    VolumeModel& Model;
    RunLog& Log;
    // The pool blocks live once the engine had started: a checkpoint finds no other.
    const std::set<const void*>& PoolBaseline;
    MutatedStores& Stores;
};

// The bytes after an answer's buffer that the fuzzer fills with a pattern: nothing may be written there.
constexpr size_t kGuardBytes = 64;

class FuzzThread {
public:
    FuzzThread(int index, FuzzShared shared);
    ~FuzzThread();

    // Sends requests until the epoch's count is reached; false once the run's limits are reached.
    bool RunEpoch(std::chrono::steady_clock::time_point deadline);
    // Closes every handle this thread holds on volume devices (before a checkpoint).
    void CloseVolumeHandles();
    // The checkpoint, run by one thread while the others wait: every volume is listed as the model says,
    // then unmounted; nothing of them is left.
    void Checkpoint(bool last);
    uint64_t Requests() const { return m_Requests; }
    uint64_t Digest() const { return m_Log.Digest(); }
    uint64_t DisksMade() const { return m_DisksMade; }

private:
    struct OpenHandle {
        VolumePtr Volume;
        HANDLE Handle;
        ACCESS_MASK Access;
    };
    // A handle on a disk-mode volume's disk or partition, opened by one of their names.
    struct DiskOpen {
        VolumePtr Volume;
        HANDLE Handle;
        ACCESS_MASK Access;
        bool Partition; // the partition's volume rather than the whole disk
    };
    struct Caller {
        std::unique_ptr<CallerProcess> Process;
        HANDLE Control = nullptr;
        std::vector<OpenHandle> Opens;
        std::vector<DiskOpen> DiskOpens;
    };

    void OneRequest(Caller& caller);
    void Fail(int check, const std::string& message);

    // Control device.
    void ControlRequest(Caller& caller);
    void CreateVolume(Caller& caller);
    void Unmount(Caller& caller, const VolumePtr& volume, bool force, bool wipe);
    // A volume the caller made with a request the fuzzer did not plan, as the request's MountFlags made it;
    // loaded: a RAM volume loaded from an image file.
    void LearnVolume(Caller& caller, uint64_t handle, bool image, uint32_t mountFlags, bool loaded = false);
    // Adds a new volume to the model; its handle may be that of a destroyed volume, never of one in service.
    void AddVolume(const VolumePtr& volume);
    void CheckListed(Caller& caller, const VolumePtr& volume, bool expected);
    // LINK_KIND_REMOVE of every letter of the volume: for a volume with a letter it carries out an unmount
    // accepted before.
    Answer RemoveLetters(Caller& caller, uint64_t handle);

    // Disk-mode volumes: their creates, their disks and partitions opened by name, closed and queried.
    void DiskRequest(Caller& caller);
    void CreateDisk(Caller& caller);
    // The number of the disk of this size, found among the machine's drives; -1 when none has it.
    int FindDisk(uint64_t size);
    void GiveDiskLetter(Caller& caller, const VolumePtr& disk);
    void OpenDisk(Caller& caller);
    void CloseDisk(Caller& caller);
    void QueryDisk(Caller& caller);

    // Volume devices.
    void OpenVolume(Caller& caller);
    void CloseOne(Caller& caller);
    void ReadVolume(Caller& caller);
    void WriteVolume(Caller& caller);
    void VolumeDeviceControl(Caller& caller);
    void VolumeFsControl(Caller& caller);

    // One control request with guarded buffers: sends it, logs it, checks the buffer rules.
    Answer SendControl(Caller& caller, HANDLE device, uint32_t code, const std::string& name,
                       const std::vector<uint8_t>& input, uint32_t outputLength, std::vector<uint8_t>* output,
                       bool fsControl = false);
    uint64_t RandomHandle();

    int m_Index;
    FuzzShared m_Shared;
    Random m_Random;
    ThreadLog& m_Log;
    Caller m_Callers[CALLER_COUNT];
    uint64_t m_Requests = 0;
    uint64_t m_Images = 0;
    uint64_t m_DisksMade = 0;
    // The volume holding this thread's own letter, while it may still have it.
    VolumePtr m_LetterHolder;
};

} // namespace memfuzz
