// The input and buffer checks of each control request, made in the protocol's order before its handler
// runs and before anything changes.
#pragma once

#include "ControlHandlers.h"

// The first check of the request's code that fails, with its status; STATUS_SUCCESS when all pass. The
// stored-disk requests then also need an administrator (STATUS_ACCESS_DENIED).
NTSTATUS CheckControlRequest(ULONG CodeIndex, const ControlRequest* Request);

// A path length of a request: 1 or odd is STATUS_OBJECT_PATH_SYNTAX_BAD, and so is 0 unless Optional.
NTSTATUS CheckPathLength(ULONG PathLength, BOOLEAN Optional);
