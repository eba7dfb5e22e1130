#include "VolumeModel.h"

namespace memfuzz {

VolumePtr VolumeModel::Add(const VolumePtr& volume, uint64_t createStarted) {
    std::lock_guard<std::mutex> guard(m_Lock);
    VolumePtr earlier;
    for (auto it = m_Volumes.begin(); it != m_Volumes.end(); ++it) {
        if ((*it)->Handle != volume->Handle) continue;
        earlier = *it;
        m_Volumes.erase(it);
        break;
    }
    const HandleTraffic& traffic = m_Handles[volume->Handle];
    if (traffic.UnmountsInFlight > 0 || traffic.LastUnmountEnd > createStarted) volume->Doubtful = true;
    m_Volumes.push_back(volume);
    return earlier;
}

void VolumeModel::BeginUnmount(ModelVolume& volume) {
    volume.Changes++;
    volume.UnmountsInFlight++;
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Handles[volume.Handle].UnmountsInFlight++;
}

void VolumeModel::EndUnmount(ModelVolume& volume) {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        HandleTraffic& traffic = m_Handles[volume.Handle];
        traffic.UnmountsInFlight--;
        traffic.LastUnmountEnd = ++m_Clock;
        for (const VolumePtr& other : m_Volumes) {
            if (other->Handle == volume.Handle && other.get() != &volume) other->Doubtful = true;
        }
    }
    volume.UnmountsInFlight--;
}

void VolumeModel::SavesAsked(uint64_t handle, bool autosave) {
    std::lock_guard<std::mutex> guard(m_Lock);
    for (const VolumePtr& volume : m_Volumes) {
        if (volume->Handle != handle) continue;
        volume->SavesPossible = true;
        if (autosave) volume->AutosaveSet = true;
    }
}

uint64_t VolumeModel::BeginCreate() {
    m_CreatesSent++;
    return ++m_Clock;
}

void VolumeModel::EndCreate() { m_CreatesSettled++; }

VolumeModel::CreateWindow VolumeModel::OpenCreateWindow() const {
    // Settled first: when sent then equals it, nothing was under way at the moment sent was read.
    uint64_t settled = m_CreatesSettled;
    uint64_t sent = m_CreatesSent;
    return {sent, sent == settled};
}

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
    for (const VolumePtr& volume : m_Volumes) live += !volume->Unmounted;
    return live;
}

size_t VolumeModel::LiveDiskCount() {
    std::lock_guard<std::mutex> guard(m_Lock);
    size_t live = 0;
    for (const VolumePtr& volume : m_Volumes) live += volume->DiskMode && !volume->Unmounted;
    return live;
}

std::vector<VolumePtr> VolumeModel::TakeUnmounted() {
    std::lock_guard<std::mutex> guard(m_Lock);
    std::vector<VolumePtr> gone, kept;
    for (const VolumePtr& volume : m_Volumes) (volume->Unmounted ? gone : kept).push_back(volume);
    m_Volumes = kept;
    m_Handles.clear();
    return gone;
}

} // namespace memfuzz
