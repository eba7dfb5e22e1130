#include "EngineEvents.h"

#include "ConfigFile.h"

#include "core/OpenVolume.h"
#include "core/UserVolume.h"

#include <QMetaObject>

#include <algorithm>
#include <exception>
#include <iterator>

namespace {

// When an event of a kind waits while a wait dialog or the force question is up.
enum THold : uint8_t {
    hNever,   // acted on at once
    hAlways,  // waits for any work
    hOwnDisk, // waits for work on its disk, or on several disks
};

struct TKindAction {
    void (TEngineEvents::*Act)(uint64_t handle);
    THold Hold;
};

// By kind: eject request, volume removing, letters changed, volume created, volume removed, autosave started,
// autosave finished.
const TKindAction kKindActions[] = {
    {&TEngineEvents::EjectRequest, hAlways},         {nullptr, hNever},
    {&TEngineEvents::VolumeLettersChanged, hAlways}, {nullptr, hNever},
    {&TEngineEvents::VolumeRemoved, hNever},         {&TEngineEvents::ImageSaveStarted, hOwnDisk},
    {&TEngineEvents::ImageSaveFinished, hOwnDisk},
};

const TKindAction* ActionOf(const TVolumeNotification& notification) {
    if (notification.Kind >= std::size(kKindActions)) return nullptr;
    const TKindAction& action = kKindActions[notification.Kind];
    return action.Act ? &action : nullptr;
}

} // namespace

TEngineEvents::TEngineEvents(IEngineEventTarget& target, TVolumeHandleList& removedHandles, QObject* parent)
    : QObject(parent), FTarget(target), FRemovedHandles(removedHandles) {}

TEngineEvents::~TEngineEvents() { Stop(); }

bool TEngineEvents::Start() {
    FStopped = false;
    FStarted = InitializeVolumeLibrary(Handler());
    return FStarted;
}

void TEngineEvents::Stop() {
    // After this no forwarder call runs; calls queued before are dropped by the flag here and by Qt once this
    // object is gone.
    FinalizeVolumeLibrary();
    FStarted = false;
    FStopped = true;
    FHeld.clear();
}

void TEngineEvents::NotificationForwarder(void* self, const TVolumeNotification& notification) {
    auto* events = static_cast<TEngineEvents*>(self);
    TVolumeNotification copy = notification;
    QMetaObject::invokeMethod(
        events, [events, copy] { events->NotificationDispatcher(copy); }, Qt::QueuedConnection);
}

void TEngineEvents::NotificationDispatcher(const TVolumeNotification& notification) {
    if (FStopped) return;
    const TKindAction* action = ActionOf(notification);
    if (action == nullptr) return;
    if (action->Hold == hNever) {
        (this->*action->Act)(notification.Handle);
        return;
    }
    FHeld.push_back(notification);
    RunHeld();
}

void TEngineEvents::WorkEnded() {
    QMetaObject::invokeMethod(
        this, [this] { RunHeld(); }, Qt::QueuedConnection);
}

bool TEngineEvents::MustHold(const TVolumeNotification& notification) const {
    std::optional<uint64_t> work = FTarget.RunningWork();
    if (!work) return false;
    switch (ActionOf(notification)->Hold) {
    case hNever: return false;
    case hOwnDisk: return *work == 0 || *work == notification.Handle;
    case hAlways: break;
    }
    return true;
}

void TEngineEvents::RunHeld() {
    // An event that comes while another is acted on (inside its dialogs) waits for it.
    if (FActing) return;
    struct TActing {
        TEngineEvents& Events;
        int Uncaught = std::uncaught_exceptions();
        ~TActing() {
            Events.FActing = false;
            // An action that raised leaves the rest for the event loop, after the exception was shown.
            if (std::uncaught_exceptions() > Uncaught && !Events.FHeld.empty()) Events.WorkEnded();
        }
    } acting{*this};
    FActing = true;
    while (!FHeld.empty() && !FStopped && !MustHold(FHeld.front())) {
        TVolumeNotification next = FHeld.front();
        FHeld.pop_front();
        (this->*ActionOf(next)->Act)(next.Handle);
    }
}

void TEngineEvents::EjectRequest(uint64_t handle) {
    if (!FTarget.AllowEject() || handle == 0) return;
    EjectConfiguredDisk(handle);
    EjectImageVolume(handle);
}

void TEngineEvents::EjectConfiguredDisk(uint64_t handle) {
    TUserVolumeList& volumes = FTarget.Volumes();
    for (size_t i = 0; i < volumes.Count(); i++) {
        TUserVolume& disk = volumes.GetItem(i);
        // Another user's disk is that user's manager's to eject.
        if (disk.GetHandle() != handle || disk.MountedByOtherUser) continue;
        if (FTarget.DismountWithRetry(disk)) {
            disk.AutoMount = false;
            if (FTarget.CanControl()) FTarget.SaveConfig(kOwnFileParts);
        }
        FTarget.RefreshStatus();
    }
}

void TEngineEvents::EjectImageVolume(uint64_t handle) {
    TOpenVolumeList images(ovfImageVolumes);
    for (size_t i = 0; i < images.Count(); i++) {
        TOpenVolume& image = images.GetItem(i);
        if (image.GetHandle() != handle) continue;
        if (FTarget.DismountWithRetry(image)) FTarget.RefreshUnmountImageDialog();
    }
}

void TEngineEvents::VolumeLettersChanged(uint64_t) {
    TUserVolumeList& volumes = FTarget.Volumes();
    for (size_t i = 0; i < volumes.Count(); i++) {
        TUserVolume& disk = volumes.GetItem(i);
        if (disk.GetKind() == vkBoot) disk.UpdateState();
    }
    FTarget.RefreshStatus();
}

void TEngineEvents::VolumeRemoved(uint64_t handle) {
    FRemovedHandles.Add(handle);
    // A held eject of a volume that is gone would reach a stale handle, or a new volume that reused it.
    std::erase_if(FHeld, [handle](const TVolumeNotification& held) {
        return held.Kind == vnEjectRequest && held.Handle == handle;
    });
}

void TEngineEvents::ImageSaveStarted(uint64_t handle) {
    if (TUserVolume* disk = FindVolumeByHandle(handle)) SetSavingState(*disk, false);
}

void TEngineEvents::ImageSaveFinished(uint64_t handle) {
    if (TUserVolume* disk = FindVolumeByHandle(handle)) SetSavingState(*disk, true);
}

TUserVolume* TEngineEvents::FindVolumeByHandle(uint64_t handle) const {
    // An unmounted disk's handle is 0: it stands for no volume.
    if (handle == 0) return nullptr;
    TUserVolumeList& volumes = FTarget.Volumes();
    for (size_t i = 0; i < volumes.Count(); i++) {
        if (volumes.GetItem(i).GetHandle() == handle) return &volumes.GetItem(i);
    }
    return nullptr;
}

void TEngineEvents::SetSavingState(TCommonUserVolume& disk, bool saved) {
    disk.LastSaveTime = saved ? FTarget.Now() : -1;
    FTarget.RefreshList();
}
