// Device interfaces and interface-change notifications.
#include "Io.h"

#include <sim/Verifier.h>

#include <cstdio>
#include <cstring>

namespace ntos {

void QueueWork(std::function<void()> item);

// One registered interface. Records are matched by LinkName, compared case-insensitively;
// LinkObject is the symbolic link created on enable and deleted on disable.
struct InterfaceRecord {
    GUID Class;
    PDEVICE_OBJECT Device;     // not referenced: the record goes when the device is deleted
    std::u16string Reference;  // the reference string, empty for none
    std::u16string LinkName;   // "\??\SIM#<device>#{class}[\reference]", as handed out
    std::u16string LinkObject; // "\GLOBAL??\SIM#<device>#{class}", present while enabled
    std::u16string Target;     // the device's name
    bool Enabled = false;
};

// One registration, held by shared_ptr so that a queued delivery keeps it alive after Unregister
// removes it from the list.
struct NotificationEntry {
    GUID Class;
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE Callback;
    PVOID Context;
    PDRIVER_OBJECT Driver; // referenced while registered
    // Set under the Lock; CallEntry checks it before each call, so queued deliveries stop reaching
    // the callback after unregistering.
    bool Unregistered = false;
    std::vector<PETHREAD> Running; // threads inside the callback
};

// Lock guards Interfaces, Entries, and each entry's Unregistered and Running fields. Idle is
// signalled whenever a thread leaves a callback.
struct PlugPlayState {
    std::mutex Lock;
    std::condition_variable Idle;
    std::vector<InterfaceRecord> Interfaces;
    std::vector<std::shared_ptr<NotificationEntry>> Entries;
};

namespace {

PlugPlayState& Pnp() { return *K().PlugPlay; }

// Formats the GUID as upper-case hex in braces: 38 characters plus the terminator fit in the
// 40-byte buffer.
std::u16string GuidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned)g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

// Calls one registration's callback on this thread, counted so that unregistering can wait for it.
void CallEntry(const std::shared_ptr<NotificationEntry>& entry, const GUID& event, const std::u16string& link) {
    PlugPlayState& p = Pnp();
    PETHREAD self = PsGetCurrentThread();
    {
        std::lock_guard<std::mutex> guard(p.Lock);
        // The check and the push happen under one lock, so Unregister either finds this thread in
        // Running or makes it skip the call.
        if (entry->Unregistered) return;
        entry->Running.push_back(self);
    }
    // Lengths are in bytes, two per character, with no terminator counted. The buffer belongs to
    // `link`, which outlives the callback.
    UNICODE_STRING name{(USHORT)(link.size() * 2), (USHORT)(link.size() * 2), const_cast<PWSTR>(link.data())};
    DEVICE_INTERFACE_CHANGE_NOTIFICATION notification{1, sizeof(DEVICE_INTERFACE_CHANGE_NOTIFICATION), event,
                                                      entry->Class, &name};
    entry->Callback(&notification, entry->Context);
    std::lock_guard<std::mutex> guard(p.Lock);
    // Erases a single occurrence, so a nested call on the same thread stays counted until it
    // returns.
    for (auto it = entry->Running.begin(); it != entry->Running.end(); ++it) {
        if (*it == self) {
            entry->Running.erase(it);
            break;
        }
    }
    // Wakes every waiting Unregister so that it rechecks Running.
    p.Idle.notify_all();
}

using Entries = std::vector<std::shared_ptr<NotificationEntry>>;

// The registrations of a class at the moment of a change; taken under the lock that made the change, so that
// a registration made later (which sees the interface among the existing ones) is not told of it twice.
Entries EntriesOf(PlugPlayState& p, const GUID& cls) {
    Entries entries;
    for (auto& e : p.Entries) {
        if (e->Class == cls && !e->Unregistered) entries.push_back(e);
    }
    return entries;
}

// Delivers an interface change to the registrations there when it happened, on a system worker thread.
void Deliver(Entries entries, const GUID& event, const std::u16string& link) {
    if (entries.empty()) return;
    // The worker runs after the caller returns, so the entries, GUID and link are captured by
    // value.
    QueueWork([entries = std::move(entries), event, link] {
        for (auto& e : entries) CallEntry(e, event, link);
    });
}

// Scans linearly, upcasing both sides each time, and returns the first match or null. The caller
// must hold the Lock, because the pointer is into Interfaces.
InterfaceRecord* FindByLink(PlugPlayState& p, const std::u16string& link) {
    std::u16string upper = Upcase(link);
    for (auto& r : p.Interfaces) {
        if (Upcase(r.LinkName) == upper) return &r;
    }
    return nullptr;
}

} // namespace

void InitPlugPlay(Kernel& k) { k.PlugPlay = new PlugPlayState; }

// The device is being deleted: its interfaces go, and enabled ones report their removal.
void DeviceInterfacesRemoved(PDEVICE_OBJECT device) {
    PlugPlayState& p = Pnp();
    std::vector<std::pair<InterfaceRecord, Entries>> gone;
    {
        std::lock_guard<std::mutex> guard(p.Lock);
        for (auto it = p.Interfaces.begin(); it != p.Interfaces.end();) {
            if (it->Device == device) {
                // Copies the record and its registrations before the erase, under the same lock
                // that removes it.
                if (it->Enabled) gone.emplace_back(*it, EntriesOf(p, it->Class));
                it = p.Interfaces.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Deleting the links and queueing the removals happen after the lock is released.
    for (auto& [r, entries] : gone) {
        UNICODE_STRING link{(USHORT)(r.LinkObject.size() * 2), (USHORT)(r.LinkObject.size() * 2), r.LinkObject.data()};
        IoDeleteSymbolicLink(&link);
        Deliver(std::move(entries), GUID_DEVICE_INTERFACE_REMOVAL, r.LinkName);
    }
}

} // namespace ntos

using namespace ntos;

extern "C" NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                              PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    if (!PhysicalDeviceObject || !InterfaceClassGuid || !SymbolicLinkName) return STATUS_INVALID_PARAMETER;
    std::u16string target = FullName(PhysicalDeviceObject);
    if (target.empty()) return STATUS_INVALID_DEVICE_REQUEST; // only named (physical) devices carry interfaces
    std::u16string reference = ToU16(ReferenceString);
    // A backslash in the reference string would add a path component to the link name.
    if (reference.find(u'\\') != std::u16string::npos) return STATUS_INVALID_DEVICE_REQUEST;
    // If there is no backslash, rfind returns npos, npos + 1 wraps to 0, and the whole name is
    // used.
    std::u16string instance = target.substr(target.rfind(u'\\') + 1);
    std::u16string base = u"SIM#" + instance + u"#" + GuidText(*InterfaceClassGuid);
    InterfaceRecord record{*InterfaceClassGuid,
                           PhysicalDeviceObject,
                           reference,
                           u"\\??\\" + base + (reference.empty() ? u"" : u"\\" + reference),
                           u"\\GLOBAL??\\" + base,
                           target};
    {
        std::lock_guard<std::mutex> guard(Pnp().Lock);
        // Registering the same link name again keeps the first record, but the caller still gets a
        // fresh buffer with the same name.
        if (!FindByLink(Pnp(), record.LinkName)) Pnp().Interfaces.push_back(record);
    }
    size_t bytes = record.LinkName.size() * 2;
    // The caller owns this pool buffer. The two extra bytes hold a terminator that Length does not
    // count.
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + 2, 0x6C6E6950 /* "Pinl" */));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, record.LinkName.data(), bytes);
    buffer[record.LinkName.size()] = 0;
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = (USHORT)bytes;
    SymbolicLinkName->MaximumLength = (USHORT)(bytes + 2);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    if (!SymbolicLinkName) return STATUS_INVALID_PARAMETER;
    PlugPlayState& p = Pnp();
    InterfaceRecord record;
    Entries entries;
    {
        std::lock_guard<std::mutex> guard(p.Lock);
        InterfaceRecord* found = FindByLink(p, ToU16(SymbolicLinkName));
        if (!found) return STATUS_OBJECT_NAME_NOT_FOUND;
        // A request for the state the interface is already in fails: enabling gives
        // STATUS_OBJECT_NAME_EXISTS, and disabling gives STATUS_OBJECT_NAME_NOT_FOUND.
        if ((found->Enabled != 0) == (Enable != 0))
            return Enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_NAME_NOT_FOUND;
        // A copy is taken so that the names stay usable after the lock is released and the vector
        // may change.
        record = *found;
        if (!Enable) {
            // The flag is cleared under the lock before the link is deleted, so a registration
            // made from now on does not list this interface as existing.
            found->Enabled = false;
            entries = EntriesOf(p, record.Class);
        }
    }
    UNICODE_STRING link{(USHORT)(record.LinkObject.size() * 2), (USHORT)(record.LinkObject.size() * 2),
                        record.LinkObject.data()};
    if (!Enable) {
        IoDeleteSymbolicLink(&link);
        Deliver(std::move(entries), GUID_DEVICE_INTERFACE_REMOVAL, record.LinkName);
        return STATUS_SUCCESS;
    }
    // The link is there before the interface counts as enabled: a registration that finds it among the
    // existing interfaces opens it at once.
    UNICODE_STRING target{(USHORT)(record.Target.size() * 2), (USHORT)(record.Target.size() * 2), record.Target.data()};
    NTSTATUS status = IoCreateSymbolicLink(&link, &target);
    // A link that already exists means another enable got there first, reported as
    // STATUS_OBJECT_NAME_EXISTS.
    if (!NT_SUCCESS(status)) return status == STATUS_OBJECT_NAME_COLLISION ? STATUS_OBJECT_NAME_EXISTS : status;
    {
        std::lock_guard<std::mutex> guard(p.Lock);
        // The record is found again because, while the lock was released, it may have been removed
        // or enabled by another call.
        InterfaceRecord* found = FindByLink(p, record.LinkName);
        status = !found ? STATUS_OBJECT_NAME_NOT_FOUND : found->Enabled ? STATUS_OBJECT_NAME_EXISTS : STATUS_SUCCESS;
        if (NT_SUCCESS(status)) {
            found->Enabled = true;
            entries = EntriesOf(p, record.Class);
        }
    }
    // The device went meanwhile (its link with it): nothing to report.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) IoDeleteSymbolicLink(&link);
    if (!NT_SUCCESS(status)) return status;
    Deliver(std::move(entries), GUID_DEVICE_INTERFACE_ARRIVAL, record.LinkName);
    return STATUS_SUCCESS;
}

// Supports only interface-change notifications. The returned handle is the raw entry pointer,
// which Unregister matches against the list.
extern "C" NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory,
                                                   ULONG EventCategoryFlags, PVOID EventCategoryData,
                                                   PDRIVER_OBJECT DriverObject,
                                                   PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context,
                                                   PVOID* NotificationEntry) {
    if (EventCategory != EventCategoryDeviceInterfaceChange) return STATUS_NOT_IMPLEMENTED;
    if (!EventCategoryData || !DriverObject || !CallbackRoutine || !NotificationEntry) return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "IoRegisterPlugPlayNotification above PASSIVE_LEVEL");
    auto entry = std::make_shared<ntos::NotificationEntry>();
    entry->Class = *static_cast<const GUID*>(EventCategoryData);
    entry->Callback = CallbackRoutine;
    entry->Context = Context;
    entry->Driver = DriverObject;
    // Balanced by the Dereference in Unregister.
    Reference(DriverObject);
    std::vector<std::u16string> existing;
    {
        std::lock_guard<std::mutex> guard(Pnp().Lock);
        // The entry is added and the existing interfaces are listed under one lock. A change after
        // this point reaches the entry through EntriesOf, and an earlier enable appears in
        // `existing`, so no interface is reported twice.
        Pnp().Entries.push_back(entry);
        if (EventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) {
            for (auto& r : Pnp().Interfaces) {
                if (r.Enabled && r.Class == entry->Class) existing.push_back(r.LinkName);
            }
        }
    }
    // Interfaces already there arrive before the registration returns.
    for (auto& link : existing) CallEntry(entry, GUID_DEVICE_INTERFACE_ARRIVAL, link);
    *NotificationEntry = entry.get();
    return STATUS_SUCCESS;
}

namespace {
// Both variants remove the entry, mark it unregistered and release the driver. Only the Ex variant
// waits for callbacks running on other threads.
NTSTATUS Unregister(PVOID NotificationEntry, bool wait) {
    if (!NotificationEntry) return STATUS_INVALID_PARAMETER;
    PlugPlayState& p = Pnp();
    std::shared_ptr<ntos::NotificationEntry> entry;
    {
        std::unique_lock<std::mutex> guard(p.Lock);
        for (auto it = p.Entries.begin(); it != p.Entries.end(); ++it) {
            if (it->get() == NotificationEntry) {
                entry = *it;
                p.Entries.erase(it);
                break;
            }
        }
        // An unknown pointer, or a second unregister of the same entry, fails here.
        if (!entry) return STATUS_INVALID_PARAMETER;
        entry->Unregistered = true;
        PETHREAD self = PsGetCurrentThread();
        // A callback that unregisters its own registration does not wait for itself.
        if (wait) {
            // Waits until every thread in Running is the current one.
            p.Idle.wait(guard, [&] {
                for (PETHREAD t : entry->Running) {
                    if (t != self) return false;
                }
                return true;
            });
        }
    }
    // The driver is released outside the lock. The entry itself lives on while queued deliveries
    // still hold copies of its shared_ptr.
    Dereference(entry->Driver);
    return STATUS_SUCCESS;
}
} // namespace

extern "C" NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry) {
    return Unregister(NotificationEntry, false);
}

extern "C" NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry) {
    return Unregister(NotificationEntry, true);
}
