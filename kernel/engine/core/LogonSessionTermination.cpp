// The end of a logon session: its private letters go, its volumes stay.
#include "LogonSessionTermination.h"

#include "LogonLetters.h"

NTSTATUS LogonSessionTerminated(PLUID LogonId) {
    PAGED_CODE();
    if (LogonId) DropLogonLetters(*LogonId);
    return STATUS_SUCCESS;
}
