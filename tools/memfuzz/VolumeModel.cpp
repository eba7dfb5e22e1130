#include "VolumeModel.h"

namespace memfuzz {

VolumePtr VolumeModel::Add(const VolumePtr& volume) {
    std::lock_guard<std::mutex> guard(m_Lock);
    VolumePtr earlier;
    for (auto it = m_Volumes.begin(); it != m_Volumes.end(); ++it) {
        if ((*it)->Handle != volume->Handle) continue;
        earlier = *it;
        m_Volumes.erase(it);
        break;
    }
    m_Volumes.push_back(volume);
    return earlier;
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

std::vector<VolumePtr> VolumeModel::TakeUnmounted() {
    std::lock_guard<std::mutex> guard(m_Lock);
    std::vector<VolumePtr> gone, kept;
    for (const VolumePtr& volume : m_Volumes) (volume->Unmounted ? gone : kept).push_back(volume);
    m_Volumes = kept;
    return gone;
}

} // namespace memfuzz
