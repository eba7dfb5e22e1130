// Object manager internals: headers in front of every object body, types, directories, links, handles.
#pragma once

#include "KernelPrivate.h"
#include "ProcessorSharedLock.h"

#include <shared_mutex>

struct _OBJECT_TYPE {
    std::u16string Name;
    GENERIC_MAPPING Mapping;
    ACCESS_MASK ValidAccess;
    void (*Delete)(PVOID Body) = nullptr; // called when the last reference goes
    void (*Close)(PVOID Body, PEPROCESS Process, uint64_t HandleCountLeft) = nullptr; // handle closed
    std::u16string (*QueryName)(PVOID Body) = nullptr; // the name of objects outside the namespace (keys)
    void (*MakeTemporary)(PVOID Body) = nullptr;       // a temporary object of the type (keys: delete on close)
};

namespace ntos {

struct DirectoryBody;

struct ObjectHeader {
    std::atomic<int64_t> PointerCount{1};
    std::atomic<int64_t> HandleCount{0};
    POBJECT_TYPE Type = nullptr;
    std::u16string Name; // empty for unnamed objects
    DirectoryBody* Parent = nullptr;
    bool Permanent = false;
    std::vector<uint8_t> SecurityDescriptor; // self-relative; empty: no security
    size_t BodySize = 0;
    alignas(16) unsigned char Body[1];
};

ObjectHeader* HeaderOf(PVOID body);

// Creates an object with one reference held by the caller; the body is zeroed.
PVOID CreateObject(POBJECT_TYPE type, size_t bodySize);
void Reference(PVOID body);
void Dereference(PVOID body);

struct DirectoryBody {
    std::mutex Lock;
    std::map<std::u16string, PVOID> Entries; // keyed by upcased name
};

struct SymbolicLinkBody {
    std::u16string Target;
    LARGE_INTEGER CreationTime;
};

// The non-empty components of a backslash-separated path.
std::vector<std::u16string_view> SplitPath(std::u16string_view path);

std::u16string Upcase(std::u16string_view text);
std::u16string ToU16(PCUNICODE_STRING s);
// A counted string over the text (which must outlive it).
UNICODE_STRING Counted(const std::u16string& text);
std::string Narrow(std::u16string_view text);

// Inserts a named object under its path; takes a reference for the namespace when Permanent or while
// handles are open. Fails with STATUS_OBJECT_NAME_COLLISION when the name exists.
NTSTATUS InsertNamedObject(std::u16string_view path, PVOID body, bool permanent);
// Removes an object's name from its directory.
void RemoveName(PVOID body);

struct LookupResult {
    PVOID Object = nullptr;   // referenced
    std::u16string Remaining; // the rest of the path, for parse routines (devices, keys)
};
// Resolves a path, following symbolic links (not the last one when OpenLink).
NTSTATUS LookupPath(std::u16string_view path, bool openLink, LookupResult& result);

std::u16string FullName(PVOID body);

// Handles.
struct HandleEntry {
    PVOID Object;
    ACCESS_MASK Access;
    ULONG Attributes;
};
// Lookups (every system call on a handle) share the lock; creating and closing handles take it alone.
struct HandleTable {
    ProcessorSharedLock Lock;
    std::map<uint64_t, HandleEntry> Entries;
    uint64_t Next = 4;
};
NTSTATUS CreateHandle(PVOID body, ACCESS_MASK access, ULONG attributes, KPROCESSOR_MODE mode, PHANDLE handle);
NTSTATUS ReferenceByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode, PVOID* object,
                           ACCESS_MASK* granted);
NTSTATUS CloseHandle(HANDLE handle, KPROCESSOR_MODE mode);
bool IsKernelHandle(HANDLE handle);

POBJECT_TYPE CreateType(const char16_t* name, GENERIC_MAPPING mapping, void (*deleteRoutine)(PVOID));

} // namespace ntos
