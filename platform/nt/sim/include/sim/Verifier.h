// The machine's verifier: how a stop or a driver violation is reported.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sim {

struct Violation {
    uint32_t Code; // bug-check or fail-fast code
    uint64_t Parameter;
    std::string Text;
};

// Stops (bug checks, fail-fast, verifier violations) print the violation and end the process, as a stop
// ends Windows. Tests of the checks themselves use death tests.
[[noreturn]] void Stop(uint32_t code, uint64_t parameter, const std::string& text);

// Problems that do not stop the machine (pool left at shutdown) go to the report handler; by default they
// are printed and counted.
using ReportHandler = std::function<void(const std::string&)>;
void SetReportHandler(ReportHandler handler);
void Report(const std::string& text);
uint64_t ReportCount();

} // namespace sim
