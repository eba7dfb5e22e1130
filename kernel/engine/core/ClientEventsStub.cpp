// Placeholder until client registration lands: no client is ever registered.
#include "ClientEvents.h"

VOID NotifyClients(VolumeObject*, ULONG, BOOLEAN) {}
