// Programs of the machine started by its programs (NtCreateUserProcess): the program file is read from
// the machine's drive as the caller (so a RAM disk's file runs as well as one on C:), it must be a program
// of the machine, and it runs from a private copy in memory, never from a host path.
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

namespace hostserver {

class ClientProcess;

// Whoever runs programs for the calling thread's process (the machine server).
class ProgramHost {
public:
    // Starts the program in Image (a descriptor of its bytes) as a new process of the caller's user:
    // Arguments are its argv, MachinePath its file as the machine names it. On success the caller's
    // thread gets a handle to the new process with the access asked for.
    virtual NTSTATUS StartProgram(const ClientProcess& caller, int image, const std::vector<std::string>& arguments,
                                  const std::u16string& machinePath, ACCESS_MASK access, PHANDLE process) = 0;

protected:
    ~ProgramHost() = default;
};

// Set by the server on each thread of a program it serves, for the length of the thread.
void SetThreadProgramHost(ProgramHost* host, const ClientProcess* caller);

// The call as the machine serves it (see nt/processcreate.h).
NTSTATUS CreateUserProcess(PHANDLE ProcessHandle, ACCESS_MASK DesiredAccess, PUNICODE_STRING ImagePath,
                           PUNICODE_STRING CommandLine, PUNICODE_STRING CurrentDirectory);

// Whether the file's bytes are a program of the machine: a 64-bit ELF executable that takes its system
// calls from the machine's socket client (it needs libnt_socket_client.so).
bool IsMachineProgram(int file);

// A command line split into arguments as Windows' programs split theirs: blanks separate, double quotes
// group, 2n backslashes before a quote give n and the quote counts, 2n+1 give n and a literal quote, "" in
// quotes is a literal quote; UTF-8.
std::vector<std::string> SplitCommandLine(const std::u16string& line);

} // namespace hostserver
