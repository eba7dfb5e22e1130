// Placeholder until drive letters land (see the header).
#include "LogonSessionTermination.h"

NTSTATUS LogonSessionTerminated(PLUID) { return STATUS_SUCCESS; }
