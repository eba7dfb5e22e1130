/*
 * Keeps the list of volumes the fuzzer made under one mutex, and the handles of volumes dropped at
 * checkpoints both in order, for random picks, and in a set, for lookup. A volume enters at its
 * create through Add, is marked Unmounted elsewhere, and only TakeUnmounted moves its handle to
 * the ended ones. The counters on each volume are atomics read without the lock; the lock guards
 * only the lists.
 */
#include "VolumeModel.h"

namespace memfuzz {

// A handle already listed replaces that volume, which is returned; an ended handle returns a new
// placeholder holding only the handle and marked Unmounted, so the caller sees either kind of
// reuse. Null means the handle was new.
VolumePtr VolumeModel::Add(const VolumePtr& volume) {
    std::lock_guard<std::mutex> guard(m_Lock);
    VolumePtr earlier;
    for (auto it = m_Volumes.begin(); it != m_Volumes.end(); ++it) {
        if ((*it)->Handle != volume->Handle) continue;
        earlier = *it;
        m_Volumes.erase(it);
        break;
    }
    if (!earlier && m_EndedSet.count(volume->Handle)) {
        earlier = std::make_shared<ModelVolume>();
        earlier->Handle = volume->Handle;
        earlier->Unmounted = true;
    }
    m_Volumes.push_back(volume);
    return earlier;
}

// Since Add keeps at most one volume per handle, this marks that one; a false autosave never
// clears AutosaveSet.
void VolumeModel::SavesAsked(uint64_t handle, bool autosave) {
    std::lock_guard<std::mutex> guard(m_Lock);
    for (const VolumePtr& volume : m_Volumes) {
        if (volume->Handle != handle) continue;
        volume->SavesPossible = true;
        if (autosave) volume->AutosaveSet = true;
    }
}

// Uniform over the candidates; liveOnly looks only at Unmounted, not at Live().
VolumePtr VolumeModel::Pick(Random& random, bool liveOnly) {
    std::lock_guard<std::mutex> guard(m_Lock);
    std::vector<VolumePtr> candidates;
    for (const VolumePtr& volume : m_Volumes) {
        if (!liveOnly || !volume->Unmounted) candidates.push_back(volume);
    }
    if (candidates.empty()) return nullptr;
    return candidates[random.Below(candidates.size())];
}

VolumePtr VolumeModel::PickDisk(Random& random) {
    // Drawn before anything else and on every call, so the random sequence does not depend on
    // whether a candidate exists; about 85 calls in 100 leave out unmounted disks.
    const bool liveOnly = random.Chance(85);
    std::lock_guard<std::mutex> guard(m_Lock);
    std::vector<VolumePtr> candidates;
    for (const VolumePtr& volume : m_Volumes) {
        if (volume->DiskMode && volume->DiskNumber >= 0 && (!liveOnly || !volume->Unmounted))
            candidates.push_back(volume);
    }
    if (candidates.empty()) return nullptr;
    return candidates[random.Below(candidates.size())];
}

// A disk-mode volume adds the stray counts and those of other disk-mode volumes with its disk
// number or letter; any other volume counts only itself. Disk 2 with one open, an older disk 2
// with one and a stray open under way give Opens 3.
VolumeModel::Use VolumeModel::UseOf(const ModelVolume& volume) {
    std::vector<const ModelVolume*> named{&volume};
    std::lock_guard<std::mutex> guard(m_Lock);
    if (volume.DiskMode) {
        for (const VolumePtr& other : m_Volumes) {
            if (other.get() == &volume || !other->DiskMode) continue;
            if ((volume.DiskNumber >= 0 && other->DiskNumber == volume.DiskNumber) ||
                (volume.Letter && other->Letter == volume.Letter))
                named.push_back(other.get());
        }
    }
    Use use;
    if (volume.DiskMode) use.OpenAttempts = m_StrayAttempts;
    // Every OpenAttempts is summed before any Opens is read, the order the counting on ModelVolume
    // relies on.
    for (const ModelVolume* each : named) use.OpenAttempts += each->OpenAttempts;
    if (volume.DiskMode) {
        use.Opens = m_StrayOpens;
        use.Closes = m_StrayCloses;
    }
    for (const ModelVolume* each : named) {
        use.Opens += each->Opens;
        use.Closes += each->Closes;
    }
    return use;
}

VolumePtr VolumeModel::Find(uint64_t handle) {
    std::lock_guard<std::mutex> guard(m_Lock);
    for (const VolumePtr& volume : m_Volumes)
        if (volume->Handle == handle) return volume;
    return nullptr;
}

std::vector<VolumePtr> VolumeModel::All() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Volumes;
}

size_t VolumeModel::LiveCount() {
    std::lock_guard<std::mutex> guard(m_Lock);
    size_t live = 0;
    // Counts by Unmounted alone, so a volume with an unmount in flight or in doubt still counts as
    // live.
    for (const VolumePtr& volume : m_Volumes) live += !volume->Unmounted;
    return live;
}

size_t VolumeModel::LiveDiskCount() {
    std::lock_guard<std::mutex> guard(m_Lock);
    size_t live = 0;
    for (const VolumePtr& volume : m_Volumes) live += volume->DiskMode && !volume->Unmounted;
    return live;
}

bool VolumeModel::Ended(uint64_t handle) {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_EndedSet.count(handle) != 0;
}

uint64_t VolumeModel::PickEnded(Random& random) {
    std::lock_guard<std::mutex> guard(m_Lock);
    // Returns 0 until a checkpoint has ended a volume.
    return m_Ended.empty() ? 0 : m_Ended[random.Below(m_Ended.size())];
}

// Ended handles stay ended for the run, so a later Add at one returns a placeholder and Pick never
// offers those volumes again.
std::vector<VolumePtr> VolumeModel::TakeUnmounted() {
    std::lock_guard<std::mutex> guard(m_Lock);
    std::vector<VolumePtr> gone, kept;
    for (const VolumePtr& volume : m_Volumes) (volume->Unmounted ? gone : kept).push_back(volume);
    m_Volumes = kept;
    for (const VolumePtr& volume : gone) {
        m_Ended.push_back(volume->Handle);
        m_EndedSet.insert(volume->Handle);
    }
    return gone;
}

} // namespace memfuzz
