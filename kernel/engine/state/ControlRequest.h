// A control device request as its handler gets it; the client registration of the engine's state takes one
// too.
#pragma once

#include <wdm.h>

// What every handler gets of its request. METHOD_BUFFERED: SystemBuffer holds the input on entry and
// takes the output; its size is the larger of the two lengths.
struct ControlRequest {
    PIRP Irp;
    ULONG ControlCode;
    PVOID SystemBuffer;
    ULONG InputLength;
    ULONG OutputLength;
    KPROCESSOR_MODE RequestorMode;
    ULONG_PTR Information; // the returned length, set by the handler (0 on entry)
};
