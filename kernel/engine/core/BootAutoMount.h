// The creation of the stored disks at boot.
#pragma once

#include <wdm.h>

#include "EngineProtocol.h"

struct VolumeStore;
struct VolumeObject;

// The work item queued at the end of the start: holds back process creation while it opens the store of
// every stored disk that is not disabled (RAM reserved, image loaded), then creates their volumes. A disk
// that fails is skipped; one whose volume fails after its creation is taken down with its RAM wiped.
VOID RunBootAutoMount(PVOID Context);

// The store of one stored disk: RAM (with the image loaded when the record names one) or image-backed.
// The image is opened as the stored path names it, and refused when it is a reparse point.
NTSTATUS OpenAutoVolumeStore(const AutoVolumeRecord* Record, VolumeStore** Store);

// The volume of one stored disk over its store, set up as the record says. OpenToUsers opens the volume to
// every user's control. *StoreTaken tells whether the volume took the store: then the volume frees it (wiped
// when the volume failed) once its I/O has drained, and the caller must not touch it again.
NTSTATUS CreateAutoVolume(const AutoVolumeRecord* Record, VolumeStore* Store, BOOLEAN OpenToUsers,
                          VolumeObject** Volume, BOOLEAN* StoreTaken);
