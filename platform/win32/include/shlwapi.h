// shlwapi's path and string routines: paths of at most MAX_PATH characters with their terminator.
#pragma once

#include "windef.h"

// Joins the two as PathCombineW does (pszMore's leading backslashes dropped first) into pszPath.
WINBASEAPI BOOL WINAPI PathAppendW(LPWSTR pszPath, LPCWSTR pszMore);
// pszFile alone when it is absolute ("X:..." or "\\..."), the root of pszDir and pszFile when pszFile starts
// with a backslash, else the two with one backslash between; "." and ".." components are resolved (".."
// never climbs above the root). Null when the result does not fit in MAX_PATH or both are null.
WINBASEAPI LPWSTR WINAPI PathCombineW(LPWSTR pszDest, LPCWSTR pszDir, LPCWSTR pszFile);
// The last component of the path (behind its last backslash, slash or colon that ends no component).
WINBASEAPI LPWSTR WINAPI PathFindFileNameW(LPCWSTR pszPath);
WINBASEAPI BOOL WINAPI PathFileExistsW(LPCWSTR pszPath);
// The first place pszSearch is found in pszFirst without regard to case; null when nowhere.
WINBASEAPI LPWSTR WINAPI StrStrIW(LPCWSTR pszFirst, LPCWSTR pszSearch);
