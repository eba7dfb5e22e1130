// Running a system service on behalf of kernel code: the Zw routines set the previous mode to KernelMode.
#pragma once

#include <wdm.h>

namespace ntos {

template <typename F>
NTSTATUS AsKernelCaller(F body) {
    PKTHREAD t = KeGetCurrentThread();
    KPROCESSOR_MODE saved = t->PreviousMode;
    t->PreviousMode = KernelMode;
    NTSTATUS status = body();
    t->PreviousMode = saved;
    return status;
}

} // namespace ntos
