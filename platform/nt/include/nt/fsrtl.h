// File-system run-time helpers.
#pragma once

#include <ntdef.h>

// Splits the first component off a path: "\a\b\c" gives "a" and "b\c". Both results point into Path.
NTKERNELAPI VOID FsRtlDissectName(UNICODE_STRING Path, PUNICODE_STRING FirstName, PUNICODE_STRING RemainingName);
