// The statuses that mean "no such file, key or link".
#include "AbsentStatus.h"

namespace {

const NTSTATUS kAbsentStatuses[] = {
    STATUS_NOT_FOUND,           STATUS_OBJECT_NAME_INVALID,   STATUS_OBJECT_NAME_NOT_FOUND,
    STATUS_OBJECT_PATH_INVALID, STATUS_OBJECT_PATH_NOT_FOUND, STATUS_OBJECT_PATH_SYNTAX_BAD,
    STATUS_BAD_NETWORK_PATH,
};

} // namespace

BOOLEAN IsAbsentStatus(NTSTATUS Status) {
    for (NTSTATUS absent : kAbsentStatuses) {
        if (Status == absent) return TRUE;
    }
    return FALSE;
}
