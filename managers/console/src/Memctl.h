// memctl, the console manager: adds a RAM disk ("At Logon" kind, global letter, staying after memctl
// ends), deletes one, or installs and removes the drivers. Every line goes to the output stream.
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

// A bad command line; printed after "General error: ".
class EInputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One run with the program's parameters (Arguments[0] is the program's name as it was started, which the
// usage text shows; the driver files are looked for beside the running program's own file). Answers the
// exit code as Windows has it: 0 done, 2 a bad command line, and for any other failure the library's Win32
// error code, or 1 when that is 0 or 2.
uint32_t RunMemctl(const std::vector<std::string>& Arguments, std::ostream& Out);

// The process's exit status for a run's exit code: codes that do not fit 8 bits become 255, so that no
// failure ends as a success.
int ProcessExitStatus(uint32_t ExitCode);
