/*
 * Passes engine volume events to a single handler. InitializeVolumeLibrary registers
 * VolumeEventCallback and then stores the handler, FinalizeVolumeLibrary clears it, and the
 * callback converts each event and calls the handler under the lock that guards it.
 */
#include "core/VolumeNotification.h"

#include <Volkit.h>

#include <mutex>

namespace {

// The handler and the lock that keeps it from being cleared while the event thread calls it.
struct HandlerSlot {
    std::mutex Lock;
    TVolumeNotificationHandler VolumeNotificationHandler;
};

HandlerSlot& Slot() {
    static HandlerSlot slot;
    return slot;
}

} // namespace

bool InitializeVolumeLibrary(TVolumeNotificationHandler Handler) {
    if (!VolkitInitialize(VolumeEventCallback)) return false;
    std::lock_guard<std::mutex> guard(Slot().Lock);
    Slot().VolumeNotificationHandler = Handler;
    return true;
}

void FinalizeVolumeLibrary() {
    std::lock_guard<std::mutex> guard(Slot().Lock);
    Slot().VolumeNotificationHandler.Code = nullptr;
    Slot().VolumeNotificationHandler.Object = nullptr;
}

void VolumeEventCallback(uint64_t Handle, uint32_t Event) {
    // Events outside the range from eject request to autosave finished are dropped.
    if (Event < MEMV_EVENT_EJECT_REQUEST || Event > MEMV_EVENT_AUTOSAVE_FINISHED) return;
    TVolumeNotification notification{};
    // Each kind equals its event number minus one, so the kind order must follow the event
    // numbers.
    notification.Kind = (TVolumeNotificationKind)(Event - 1);
    notification.Handle = Handle;
    std::lock_guard<std::mutex> guard(Slot().Lock);
    TVolumeNotificationHandler& handler = Slot().VolumeNotificationHandler;
    // A cleared handler has a null Code, so events arriving after finalization are ignored.
    if (handler.Code) handler.Code(handler.Object, notification);
}
