#pragma once
// Win32 error codes that only the status translation (RtlNtStatusToDosError) and the system's message table
// answer with: no program of the machine tests for them by name.
#define ERROR_BAD_DEV_TYPE 66L
#define ERROR_NOT_CAPABLE 775L
#define ERROR_CHILD_MUST_BE_VOLATILE 1021L
#define ERROR_MEDIA_CHANGED 1110L
#define ERROR_NO_MATCH 1169L
#define ERROR_UNKNOWN_REVISION 1305L
#define ERROR_REVISION_MISMATCH 1306L
#define ERROR_ALLOTTED_SPACE_EXCEEDED 1344L
#define ERROR_BAD_DESCRIPTOR_FORMAT 1361L
#define ERROR_BAD_DRIVER 2001L
