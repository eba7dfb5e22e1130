// The system calls the machine serves its clients: one entry per call, with the rules its arguments are
// read by and the kernel's system call it runs. A call runs on the kernel thread of the client's thread,
// previous mode UserMode, so the system call's own checks of handles, access and buffers apply.
#pragma once

#include "CallArguments.h"

#include <vector>

namespace hostserver {

struct SyscallEntry {
    hostwire::Syscall Number;
    const char* Name;
    std::vector<hostwire::Arg> Args;
    // A call that may wait long: when the client goes away meanwhile, its wait is alerted.
    bool Waits;
    NTSTATUS (*Run)(CallArguments& a);
};

// The entry of a call number; nullptr for a number the machine does not serve.
const SyscallEntry* FindSyscall(uint32_t number);

} // namespace hostserver
