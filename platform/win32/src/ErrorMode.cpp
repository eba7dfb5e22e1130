// SetErrorMode and GetErrorMode: the process's error mode, kept for the process; the machine shows no boxes
// of its own for the failures it names.
#include "Win32Internal.h"

#include <atomic>

namespace {

std::atomic<UINT> g_ErrorMode{0};

} // namespace

extern "C" UINT WINAPI SetErrorMode(UINT uMode) { return g_ErrorMode.exchange(uMode); }

extern "C" UINT WINAPI GetErrorMode(VOID) { return g_ErrorMode.load(); }
