// The engine's events handed to a manager: the library's event callback turns each event into a
// TVolumeNotification and passes it to the handler that InitializeVolumeLibrary stored.
#pragma once

#include <cstdint>

enum TVolumeNotificationKind : uint8_t {
    vnEjectRequest = 0,
    vnVolumeRemoving = 1,
    vnLettersChanged = 2,
    vnVolumeCreated = 3,
    vnVolumeRemoved = 4,
    vnAutosaveStarted = 5,
    vnAutosaveFinished = 6,
};

struct TVolumeNotification {
    TVolumeNotificationKind Kind;
    uint64_t Handle;
};

// A method: code and object. The record lives only for the call; a handler that keeps it copies it.
struct TVolumeNotificationHandler {
    void (*Code)(void* Object, const TVolumeNotification& Notification) = nullptr;
    void* Object = nullptr;
};

// Starts the control library with VolumeEventCallback; on success stores the handler (afterwards) and
// answers true; on failure the handler is not stored.
bool InitializeVolumeLibrary(TVolumeNotificationHandler Handler);
// Forgets the handler; events still delivered are dropped. Once it returns no handler call is running.
void FinalizeVolumeLibrary();
// The library's event callback (on its event thread). Codes other than 1 to 7 are dropped.
void VolumeEventCallback(uint64_t Handle, uint32_t Event);
