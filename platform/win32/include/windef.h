// Basic Win32 types, over the NT basic types (LLP64: LONG and DWORD are 32 bits, WCHAR is 16 bits).
#pragma once

#include <ntdef.h>

#include "winnt.h"

#define WINAPI
#define CALLBACK
// Qt's OpenGL header defines it the same, empty, before this one may be read.
#ifndef APIENTRY
#define APIENTRY
#endif
#define WINBASEAPI extern "C"
#define WINUSERAPI extern "C"
#define WINADVAPI extern "C"

typedef int32_t BOOL;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef DWORD64* PDWORD64;
typedef uint64_t DWORDLONG;
typedef DWORDLONG* PDWORDLONG;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef HANDLE* LPHANDLE;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* LPCCH;
typedef const WCHAR* LPCWCH;
typedef int64_t LRESULT;
typedef uint64_t WPARAM;
typedef int64_t LPARAM;
typedef HANDLE HINSTANCE;
typedef HANDLE HMODULE;
typedef HANDLE HWND;
typedef ULONG_PTR DWORD_PTR;
typedef LONG_PTR INT_PTR;
typedef ULONG_PTR UINT_PTR;
typedef BYTE* LPBYTE;

#define MAX_PATH 260
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
