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
// Explorer's order of names: negative, zero or positive as psz1 sorts before, with or after psz2. Letters
// compare without regard to case and after every other character (so "_" and "~" sort before letters); a run
// of digits compares as the number it writes ("file9" before "file10"), runs of equal value with different
// leading zeros compare equal, and a number sorts before any other character than itself.
WINBASEAPI int WINAPI StrCmpLogicalW(LPCWSTR psz1, LPCWSTR psz2);
