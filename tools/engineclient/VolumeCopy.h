// A volume device copied into a host file, so that the host's own tools can look at the volume.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace engineclient {

// Copies Size bytes of the open volume device into the open host file from its start; all-zero megabytes
// become holes. On failure *Error says which step failed and why.
bool CopyVolume(HANDLE volume, uint64_t size, FILE* out, std::string* error);

} // namespace engineclient
