// The setup calls' requests to the PnP manager ("\Device\PlugPlayControl"): one open of the device per
// request, for reading or, for a request that changes something, for writing too; the reply's bytes and
// status.
#pragma once

#include "Win32Internal.h"

#include <nt/plugplaycontrol.h>

#include <string>
#include <vector>

namespace win32 {
namespace plugplay {

// Sends a request; the reply grows (up to 16 MiB) while the answer is STATUS_BUFFER_OVERFLOW.
NTSTATUS Send(ULONG code, const void* input, size_t inputLength, std::vector<UCHAR>* reply, size_t replyLength = 4096);

template <class T>
NTSTATUS Send(ULONG code, const T& input, std::vector<UCHAR>* reply, size_t replyLength = 4096) {
    return Send(code, &input, sizeof(input), reply, replyLength);
}

// The instance paths of the devices the registry keeps, of one class (or all), present or not.
NTSTATUS DeviceList(const GUID* classGuid, bool presentOnly, std::vector<std::u16string>* paths);
// A property's type and bytes.
NTSTATUS Property(const std::u16string& instancePath, ULONG property, ULONG* type, std::vector<UCHAR>* data);
// The strings of a multi-string property (empty when it is not set).
std::vector<std::u16string> StringsProperty(const std::u16string& instancePath, ULONG property);

// Copies a string with its zero into a field; false (nothing copied) when it does not fit.
bool CopyText(WCHAR* field, size_t units, const std::u16string& text);
template <size_t N>
bool CopyText(WCHAR (&field)[N], const std::u16string& text) {
    return CopyText(field, N, text);
}

} // namespace plugplay
} // namespace win32
