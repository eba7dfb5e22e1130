// The messages of the machine process's socket. The first message of a connection says what it is for:
// a command to the machine (status, stop, reboot), or the creation of a process, whose connection then
// asks for one connection per thread of the program; a thread's connection carries its system calls.
#pragma once

#include <cstdint>

namespace hostwire {

enum class Message : uint32_t {
    Status = 1,        // -> status, text
    Stop = 2,          // -> status, text; the machine has shut down and the process ends
    Reboot = 3,        // -> status, text
    CreateProcess = 4, // u8 administrator, text user name, text image name, text program path on the
                       // machine (empty when it lies outside its drives) -> status, u64 process id,
                       // u32 session id, u64 logon id
    NewThread = 5,     // on a process's connection -> status, with the thread's connection passed along
    Call = 6,          // on a thread's connection: u32 system call, its arguments -> status, its results
    CreateThread = 7,  // on a process's connection: u64 process handle, u32 desired access, u32 handle
                       // attributes -> status, u64 handle of the new thread, with its connection passed along
};

// The longest user and image names a process is created with.
constexpr uint32_t kMostName = 64;
// The longest program path (MAX_PATH less its NUL).
constexpr uint32_t kMostPath = 259;
constexpr uint32_t kMostText = 64 * 1024;

// Where the program a process runs finds its process's connection: a descriptor number in the environment.
constexpr const char kProcessSocketVariable[] = "MEMV_PROCESS_SOCKET";

} // namespace hostwire
