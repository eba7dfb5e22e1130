// The mount manager's requests: queries and deletions of mount points, created points and volume arrivals.
// Volumes are asked and told things without the table's lock held, since a volume answers on its own
// threads; the namespace, the database and the table change together under the lock.
#include "MountManagerRequests.h"

#include "MountPointNames.h"
#include "MountPointTable.h"
#include "MountedDevicesDatabase.h"
#include "VolumeQueries.h"

#include <mountdev.h>

namespace ntos::mountmgr {
namespace {

NTSTATUS CreateLink(const std::u16string& link, const std::u16string& deviceName) {
    std::u16string path = GlobalLinkPath(link), target = deviceName;
    UNICODE_STRING name = Counted(path), device = Counted(target);
    return IoCreateSymbolicLink(&name, &device);
}

void DeleteLink(const std::u16string& link) {
    std::u16string path = GlobalLinkPath(link);
    UNICODE_STRING name = Counted(path);
    IoDeleteSymbolicLink(&name);
}

// Makes the link lead to the device when it is free; TRUE when the link is the device's now, *created when
// this made it.
bool TakeLink(const std::u16string& link, const std::u16string& deviceName, bool* created, NTSTATUS* status) {
    *created = false;
    switch (LinkHeldBy(link, deviceName, status)) {
    case LinkHolder::Device: return true;
    case LinkHolder::Other: *status = STATUS_OBJECT_NAME_COLLISION; return false;
    case LinkHolder::Nobody:
        if (!NT_SUCCESS(*status)) return false;
        *status = CreateLink(link, deviceName);
        *created = NT_SUCCESS(*status);
        return *created;
    }
    return false;
}

// The reply's room and the request's criteria, checked before anything is looked at.
NTSTATUS ReadQuery(const ControlRequest& r, PointCriteria* criteria) {
    NTSTATUS status = ReadPointCriteria(r.Buffer, r.InputLength, criteria);
    if (!NT_SUCCESS(status)) return status;
    return r.OutputLength < sizeof(MOUNTMGR_MOUNT_POINTS) ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

// The points found, as a reply: STATUS_OBJECT_NAME_NOT_FOUND for none, else the reply's checks. A reply that
// does not fit changes nothing: a deletion is made only once its whole reply can be given.
NTSTATUS CheckFound(const std::vector<MountPointEntry>& points, const ControlRequest& r, ULONG_PTR* information) {
    if (points.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    return CheckPointsReply(points, r.Buffer, r.OutputLength, information);
}

// Runs Body with the table locked and brought up to date with the namespace; its status is the result.
template <typename Body>
NTSTATUS WithRefreshedTable(Body body) {
    MountManagerState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    RefreshTable(s);
    return body(s);
}

} // namespace

NTSTATUS QueryPoints(const ControlRequest& r, ULONG_PTR* information) {
    PointCriteria criteria;
    NTSTATUS status = ReadQuery(r, &criteria);
    if (!NT_SUCCESS(status)) return status;
    return WithRefreshedTable([&](MountManagerState& s) {
        std::vector<MountPointEntry> points = MatchPoints(s, criteria);
        NTSTATUS found = CheckFound(points, r, information);
        if (found == STATUS_SUCCESS) WritePointsReply(points, r.Buffer, information);
        return found;
    });
}

NTSTATUS DeletePoints(const ControlRequest& r, ULONG_PTR* information) {
    PointCriteria criteria;
    NTSTATUS status = ReadQuery(r, &criteria);
    if (!NT_SUCCESS(status)) return status;
    std::vector<MountPointEntry> points;
    status = WithRefreshedTable([&](MountManagerState& s) {
        points = MatchPoints(s, criteria);
        NTSTATUS found = CheckFound(points, r, information);
        if (found != STATUS_SUCCESS) return found;
        std::vector<DatabaseValue> values = ReadDatabase();
        for (const MountPointEntry& p : points) {
            DeleteLink(p.Link);
            ForgetLink(s, p.Link);
            for (const DatabaseValue& value : values) {
                if (SameLink(value.Name, p.Link)) DeleteDatabaseValue(value.Name);
            }
        }
        WritePointsReply(points, r.Buffer, information);
        return STATUS_SUCCESS;
    });
    if (status != STATUS_SUCCESS) return status;
    for (const MountPointEntry& p : points) TellVolumeAboutLink(p.DeviceName, IOCTL_MOUNTDEV_LINK_DELETED, p.Link);
    return STATUS_SUCCESS;
}

NTSTATUS DeletePointsDatabaseOnly(const ControlRequest& r, ULONG_PTR* information) {
    PointCriteria criteria;
    NTSTATUS status = ReadQuery(r, &criteria);
    if (!NT_SUCCESS(status)) return status;
    return WithRefreshedTable([&](MountManagerState& s) {
        std::vector<MountPointEntry> points;
        for (const DatabaseValue& value : ReadDatabase()) {
            KnownVolume* volume = VolumeWithId(s, value.UniqueId);
            if (criteria.HasLink && !SameLink(value.Name, criteria.Link)) continue;
            if (criteria.HasUniqueId && value.UniqueId != criteria.UniqueId) continue;
            if (criteria.HasDeviceName && (!volume || !SameName(volume->DeviceName, criteria.DeviceName))) continue;
            points.push_back(MountPointEntry{value.Name, value.UniqueId, volume ? volume->DeviceName : u""});
        }
        NTSTATUS found = CheckFound(points, r, information);
        if (found != STATUS_SUCCESS) return found;
        for (const MountPointEntry& p : points) DeleteDatabaseValue(p.Link);
        WritePointsReply(points, r.Buffer, information);
        return STATUS_SUCCESS;
    });
}

NTSTATUS CreatePoint(const ControlRequest& r, ULONG_PTR* information) {
    *information = 0;
    std::u16string link, deviceName;
    NTSTATUS status = ReadCreatePoint(r.Buffer, r.InputLength, &link, &deviceName);
    if (!NT_SUCCESS(status)) return status;
    VolumeIdentity identity;
    status = QueryVolumeIdentity(deviceName, false, &identity);
    if (!NT_SUCCESS(status)) return status;
    link = ReportedLinkName(link);
    bool created = false;
    status = WithRefreshedTable([&](MountManagerState& s) {
        NTSTATUS taken = STATUS_SUCCESS;
        if (!TakeLink(link, identity.DeviceName, &created, &taken)) return taken;
        NTSTATUS written = WriteDatabaseValue(link, identity.UniqueId);
        if (!NT_SUCCESS(written)) {
            if (created) DeleteLink(link);
            return written;
        }
        RecordLink(s, RecordVolume(s, identity.DeviceName, identity.UniqueId), link);
        return STATUS_SUCCESS;
    });
    if (!NT_SUCCESS(status)) return status;
    if (created) TellVolumeAboutLink(identity.DeviceName, IOCTL_MOUNTDEV_LINK_CREATED, link);
    return STATUS_SUCCESS;
}

// A volume's links come from the database: every value holding its unique id whose name is a link in the
// DOS device directory, unless another device holds that link now. A volume the database does not know gets
// the link it suggests, when that is free, and the database records it. No other letter is chosen for it:
// a volume that suggests none stays without a letter until someone creates a point for it, so a drive
// letter is never handed out behind the back of whoever manages the volume's letters.
NTSTATUS VolumeArrival(const ControlRequest& r, ULONG_PTR* information) {
    *information = 0;
    std::u16string deviceName;
    NTSTATUS status = ReadTargetName(r.Buffer, r.InputLength, &deviceName);
    if (!NT_SUCCESS(status)) return status;
    return ArriveVolume(deviceName);
}

NTSTATUS ArriveVolume(std::u16string_view deviceName) {
    NTSTATUS status;
    VolumeIdentity identity;
    status = QueryVolumeIdentity(deviceName, true, &identity);
    if (!NT_SUCCESS(status)) return status;
    std::vector<std::u16string> created;
    WithRefreshedTable([&](MountManagerState& s) {
        KnownVolume& volume = RecordVolume(s, identity.DeviceName, identity.UniqueId);
        bool known = false, made;
        for (const DatabaseValue& value : ReadDatabase()) {
            if (value.UniqueId != identity.UniqueId) continue;
            known = true;
            if (!IsDosLinkName(value.Name) || !TakeLink(value.Name, identity.DeviceName, &made, &status)) continue;
            RecordLink(s, volume, value.Name);
            if (made) created.push_back(ReportedLinkName(value.Name));
        }
        // A suggestion meant only for a volume without other links is not taken: the volume may get others
        // from whoever manages its letters, and the suggestion would then be one letter too many.
        const std::u16string& suggested = identity.SuggestedLink;
        bool suggest =
            !known && identity.HasSuggestion && IsDosLinkName(suggested) && !identity.UseOnlyIfThereAreNoOtherLinks;
        if (suggest && TakeLink(suggested, identity.DeviceName, &made, &status)) {
            if (NT_SUCCESS(WriteDatabaseValue(ReportedLinkName(suggested), identity.UniqueId))) {
                RecordLink(s, volume, suggested);
                if (made) created.push_back(ReportedLinkName(suggested));
            } else if (made) {
                DeleteLink(suggested);
            }
        }
        return STATUS_SUCCESS;
    });
    for (const std::u16string& link : created)
        TellVolumeAboutLink(identity.DeviceName, IOCTL_MOUNTDEV_LINK_CREATED, link);
    return STATUS_SUCCESS;
}

} // namespace ntos::mountmgr
