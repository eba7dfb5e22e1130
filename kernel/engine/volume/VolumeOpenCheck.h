// Who may open a volume device that has no link or only a session-private one.
#pragma once

#include "VolumeObject.h"

// The opener's token (the client token of the create's security context, else its primary token) must be of
// the volume's session and logon: STATUS_ACCESS_DENIED otherwise; no token: STATUS_INVALID_PARAMETER.
NTSTATUS CheckVolumeOpener(const VolumeObject* Volume, PIO_SECURITY_CONTEXT SecurityContext);
