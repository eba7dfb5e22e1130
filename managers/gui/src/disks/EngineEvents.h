#pragma once
// The engine's volume events in the main window. The control library calls the forwarder on its event
// thread; the forwarder only copies the notification into a call queued to the main thread, which acts on it
// there in the order the events came: an eject request unmounts the disk or image when the options allow it,
// changed letters re-read the "At Startup" disks, a removal is recorded for the unmount waits, and automatic
// saves are shown in the disk list.
//
// The disk objects are touched by one worker at a time and not by the main thread while a wait dialog or the
// force-unmount question is up. So ejects, letter changes and the saves of the disk that work is on are held
// meanwhile and run, in their order, once the window reports the work ended (WorkEnded) or the next event
// comes; held events also wait for the one being acted on. Removals are recorded at once: the workers of
// the wait dialogs wait for them.
#include "EngineEventTarget.h"
#include "VolumeHandleList.h"

#include "core/VolumeNotification.h"

#include <QObject>

#include <cstdint>
#include <deque>

class TCommonUserVolume;
class TUserVolume;

class TEngineEvents : public QObject {
    Q_OBJECT
public:
    TEngineEvents(IEngineEventTarget& target, TVolumeHandleList& removedHandles, QObject* parent = nullptr);
    // Stops first: once it returns no forwarder call is running and none comes.
    ~TEngineEvents() override;
    TEngineEvents(const TEngineEvents&) = delete;
    TEngineEvents& operator=(const TEngineEvents&) = delete;

    // The handler the control library is started with: the forwarder with this object.
    TVolumeNotificationHandler Handler() { return {&NotificationForwarder, this}; }
    // Starts the control library with Handler; false when it could not be started.
    bool Start();
    // Forgets the handler (the library stays started) and drops what is held and still queued. For the end
    // of the window, before the lists the events act on are freed.
    void Stop();

    // On the library's event thread: queues the notification's copy to the main thread; nothing else.
    static void NotificationForwarder(void* self, const TVolumeNotification& notification);
    // On the main thread: acts on the notification as its kind says, or holds it (see above).
    void NotificationDispatcher(const TVolumeNotification& notification);
    // The window's wait dialog or force question has ended: what was held runs from the event loop.
    void WorkEnded();
    // Events waiting to be acted on.
    size_t HeldCount() const { return FHeld.size(); }

    // The actions of the kinds.
    void EjectRequest(uint64_t handle);
    void VolumeLettersChanged(uint64_t handle);
    void VolumeRemoved(uint64_t handle);
    void ImageSaveStarted(uint64_t handle);
    void ImageSaveFinished(uint64_t handle);

    // The first configured disk, in list order, whose engine handle is `handle`; null when none.
    TUserVolume* FindVolumeByHandle(uint64_t handle) const;
    // Not saved: a save is running; saved: it finished now. The list is shown again in both cases.
    void SetSavingState(TCommonUserVolume& disk, bool saved);

private:
    void EjectConfiguredDisk(uint64_t handle);
    void EjectImageVolume(uint64_t handle);
    // Whether the notification has to wait for the running work or for what waits before it.
    bool MustHold(const TVolumeNotification& notification) const;
    // Acts on the held events, in order, while no work is up.
    void RunHeld();

    IEngineEventTarget& FTarget;
    TVolumeHandleList& FRemovedHandles;
    std::deque<TVolumeNotification> FHeld;
    bool FActing = false;
    bool FStarted = false;
    bool FStopped = false;
};
