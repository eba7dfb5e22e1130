// The table of known volumes and their links, kept in step with the object namespace.
#include "MountPointTable.h"

#include "MountPointNames.h"

#include <algorithm>

namespace ntos::mountmgr {

// Walks every recorded volume once. A link is dropped when LinkHeldBy no longer reports it as held
// by the volume's device. When the device is gone, each link it still holds is deleted from the
// global namespace and dropped, and then the volume is erased.
void RefreshTable(MountManagerState& s) {
    for (auto it = s.Volumes.begin(); it != s.Volumes.end();) {
        KnownVolume& v = *it;
        bool present = DeviceExists(v.DeviceName);
        // Returns true for each link to drop. The namespace link is deleted only when the device
        // is absent, so a present device keeps every link that still leads to it.
        auto gone = [&](const std::u16string& link) {
            if (LinkHeldBy(link, v.DeviceName) != LinkHolder::Device) return true;
            if (present) return false;
            std::u16string path = GlobalLinkPath(link);
            // The lengths are in bytes, two per UTF-16 unit, and the buffer belongs to path, which
            // outlives the call.
            UNICODE_STRING name{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), path.data()};
            IoDeleteSymbolicLink(&name);
            return true;
        };
        v.Links.erase(std::remove_if(v.Links.begin(), v.Links.end(), gone), v.Links.end());
        // list::erase returns the following element, so the loop advances whether or not the
        // volume is kept.
        it = present ? std::next(it) : s.Volumes.erase(it);
    }
}

// A match by SameName replaces the unique id instead of adding a second entry. The std::list keeps
// the returned reference valid while later volumes are pushed.
KnownVolume& RecordVolume(MountManagerState& s, const std::u16string& deviceName,
                          const std::vector<uint8_t>& uniqueId) {
    for (KnownVolume& v : s.Volumes) {
        if (SameName(v.DeviceName, deviceName)) {
            v.UniqueId = uniqueId;
            return v;
        }
    }
    s.Volumes.push_back(KnownVolume{deviceName, uniqueId, {}});
    return s.Volumes.back();
}

// The link is first taken from every other volume, so afterwards only this volume can hold it. A
// link this volume already has is not added again. It is stored as ReportedLinkName gives it.
void RecordLink(MountManagerState& s, KnownVolume& volume, const std::u16string& link) {
    for (KnownVolume& v : s.Volumes) {
        if (&v == &volume) continue;
        std::erase_if(v.Links, [&](const std::u16string& l) { return SameLink(l, link); });
    }
    for (const std::u16string& l : volume.Links) {
        if (SameLink(l, link)) return;
    }
    volume.Links.push_back(ReportedLinkName(link));
}

KnownVolume* VolumeWithId(MountManagerState& s, const std::vector<uint8_t>& uniqueId) {
    for (KnownVolume& v : s.Volumes) {
        // The ids are compared byte for byte, and the first match in list order wins.
        if (v.UniqueId == uniqueId) return &v;
    }
    return nullptr;
}

std::vector<MountPointEntry> MatchPoints(MountManagerState& s, const PointCriteria& criteria) {
    std::vector<MountPointEntry> points;
    for (const KnownVolume& v : s.Volumes) {
        // Each criterion applies only when its Has flag is set. With none set, every link of every
        // volume is listed, one entry per link.
        if (criteria.HasDeviceName && !SameName(v.DeviceName, criteria.DeviceName)) continue;
        if (criteria.HasUniqueId && v.UniqueId != criteria.UniqueId) continue;
        for (const std::u16string& link : v.Links) {
            if (criteria.HasLink && !SameLink(link, criteria.Link)) continue;
            points.push_back(MountPointEntry{link, v.UniqueId, v.DeviceName});
        }
    }
    return points;
}

void ForgetLink(MountManagerState& s, const std::u16string& link) {
    for (KnownVolume& v : s.Volumes) {
        std::erase_if(v.Links, [&](const std::u16string& l) { return SameLink(l, link); });
    }
}

} // namespace ntos::mountmgr
