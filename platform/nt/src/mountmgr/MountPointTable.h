// The mount manager's memory: the volumes it has met (by arrival or by a point created for them) and the
// links it made for each. The links live in the object namespace, where anyone with the right may delete
// them: the table is checked against the namespace before each request uses it.
#pragma once

#include "MountPointRecords.h"

#include <list>

namespace ntos::mountmgr {

struct KnownVolume {
    std::u16string DeviceName;
    std::vector<uint8_t> UniqueId;
    std::vector<std::u16string> Links; // as reported (ReportedLinkName)
};

struct MountManagerState {
    PDRIVER_OBJECT Driver = nullptr;
    PDEVICE_OBJECT Device = nullptr;
    PVOID VolumeNotification = nullptr; // arrivals of GUID_DEVINTERFACE_VOLUME
    std::mutex Lock;                    // the table, and the namespace and database changes made with it
    std::list<KnownVolume> Volumes;
};

MountManagerState& State();

// The caller holds the lock for the routines below.

// Drops the links that are gone or lead elsewhere now, and the volumes whose device is gone (deleting the
// links of theirs that still name the device, as a volume's removal takes its links).
void RefreshTable(MountManagerState& s);
// The volume of that device name, recorded (or its unique id updated) here.
KnownVolume& RecordVolume(MountManagerState& s, const std::u16string& deviceName, const std::vector<uint8_t>& uniqueId);
// Records the link as the volume's, and as no other volume's.
void RecordLink(MountManagerState& s, KnownVolume& volume, const std::u16string& link);
// The volume whose unique id this is, or NULL.
KnownVolume* VolumeWithId(MountManagerState& s, const std::vector<uint8_t>& uniqueId);
// Every mount point (a link of a volume) matching all given parts: a volume without links has none.
std::vector<MountPointEntry> MatchPoints(MountManagerState& s, const PointCriteria& criteria);
// Forgets the link (deleted by the mount manager).
void ForgetLink(MountManagerState& s, const std::u16string& link);

} // namespace ntos::mountmgr
