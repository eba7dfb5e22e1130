// Placeholder until image saving lands: a timed save only gives back the reference taken for it.
#include "VolumeLifecycle.h"
#include "VolumeWork.h"

VOID TimedSaveWork(PVOID Volume) { DereferenceVolume(static_cast<VolumeObject*>(Volume)); }
