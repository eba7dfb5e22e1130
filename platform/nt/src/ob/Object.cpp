// Object manager: object headers and references, the namespace of directories and symbolic links, handles.
#include "Kernel.h"
#include "Security.h"

#include <sim/Verifier.h>

#include <cstring>
#include <new>

namespace ntos {
namespace {

// The header size is rounded up to 16 so the body after it keeps the block's 16-byte alignment.
// For example, a 72-byte header takes 80.
constexpr size_t kHeaderSpace = (sizeof(ObjectHeader) + 15) & ~(size_t)15;

// The types are created once per process and reused by every InitObjectManager call.
POBJECT_TYPE g_DirectoryType;
POBJECT_TYPE g_LinkType;

// The delete routines only run the body's destructor. Dereference frees the block afterward.
void DeleteDirectory(PVOID body) { static_cast<DirectoryBody*>(body)->~DirectoryBody(); }
void DeleteLink(PVOID body) { static_cast<SymbolicLinkBody*>(body)->~SymbolicLinkBody(); }

} // namespace

// Splits on backslashes and drops empty parts, so "\A\\B\" gives A and B. An empty or
// all-separator path gives no parts.
std::vector<std::u16string_view> SplitPath(std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == u'\\') i++;
        size_t j = i;
        while (j < path.size() && path[j] != u'\\') j++;
        if (j > i) parts.push_back(path.substr(i, j - i));
        i = j;
    }
    return parts;
}

// The header and body share one block, and the header sits kHeaderSpace bytes before the body.
ObjectHeader* HeaderOf(PVOID body) { return reinterpret_cast<ObjectHeader*>((char*)body - kHeaderSpace); }

POBJECT_TYPE CreateType(const char16_t* name, GENERIC_MAPPING mapping, void (*deleteRoutine)(PVOID)) {
    auto* type = new _OBJECT_TYPE; // types live as long as the process
    type->Name = name;
    type->Mapping = mapping;
    // Every standard and specific right is valid for these types.
    type->ValidAccess = 0x1FFFFF;
    type->Delete = deleteRoutine;
    return type;
}

// The body is zeroed but not constructed, so callers placement-new their body type into it. The
// body pointer is what the rest of the code passes around, and HeaderOf recovers the header from
// it.
PVOID CreateObject(POBJECT_TYPE type, size_t bodySize) {
    char* block = static_cast<char*>(::operator new(kHeaderSpace + bodySize, std::align_val_t(16)));
    auto* header = new (block) ObjectHeader;
    header->Type = type;
    header->BodySize = bodySize;
    std::memset(block + kHeaderSpace, 0, bodySize);
    return block + kHeaderSpace;
}

void Reference(PVOID body) {
    ObjectHeader* h = HeaderOf(body);
    // A count that was zero or below means the object was already released, so the verifier stops.
    if (h->PointerCount.fetch_add(1) <= 0)
        sim::Stop(0x18 /* REFERENCE_BY_POINTER */, (ULONG_PTR)body, "referencing a deleted object");
}

void Dereference(PVOID body) {
    ObjectHeader* h = HeaderOf(body);
    // The last reference runs the type's delete routine and destroys the header. It then frees the
    // whole block with the same 16-byte alignment it was allocated with.
    int64_t left = h->PointerCount.fetch_sub(1) - 1;
    if (left < 0) sim::Stop(0x18 /* REFERENCE_BY_POINTER */, (ULONG_PTR)body, "object dereferenced below zero");
    if (left > 0) return;
    if (h->Type && h->Type->Delete) h->Type->Delete(body);
    h->~ObjectHeader();
    ::operator delete(reinterpret_cast<char*>(h), std::align_val_t(16));
}

// The result points into text, which must outlive it. The lengths are in bytes.
UNICODE_STRING Counted(const std::u16string& text) {
    return UNICODE_STRING{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), const_cast<PWSTR>(text.data())};
}

std::u16string Upcase(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) c = RtlUpcaseUnicodeChar(c);
    return out;
}

std::u16string ToU16(PCUNICODE_STRING s) {
    if (!s || !s->Buffer) return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

std::string Narrow(std::u16string_view text) {
    std::string out;
    // Each non-ASCII UTF-16 unit becomes '?'.
    for (char16_t c : text) out += (c < 0x80) ? (char)c : '?';
    return out;
}

void InitObjectManager(Kernel& k) {
    // The types are made once, but the exported slots are set on every call. The unnamed root is
    // created fresh.
    if (!g_DirectoryType) {
        g_DirectoryType = CreateType(u"Directory", {0x20003, 0x2000C, 0x20003, 0xF000F}, DeleteDirectory);
        g_LinkType = CreateType(u"SymbolicLink", {0x20001, 0x20000, 0x20001, 0xF0001}, DeleteLink);
    }
    *ObDirectoryObjectType = g_DirectoryType;
    *ObSymbolicLinkObjectType = g_LinkType;
    k.RootDirectory = CreateObject(g_DirectoryType, sizeof(DirectoryBody));
    new (k.RootDirectory) DirectoryBody;
    // The directories are inserted as permanent, and each parent comes before its children. After
    // each insert the creation reference is dropped, so only the parent directory's reference
    // remains.
    for (const char16_t* dir :
         {u"\\Device", u"\\Driver", u"\\FileSystem", u"\\GLOBAL??", u"\\ObjectTypes", u"\\Sessions", u"\\Sessions\\0",
          u"\\Sessions\\0\\DosDevices", u"\\KernelObjects", u"\\BaseNamedObjects", u"\\Callback"}) {
        PVOID body = CreateObject(g_DirectoryType, sizeof(DirectoryBody));
        new (body) DirectoryBody;
        InsertNamedObject(dir, body, true);
        Dereference(body);
    }
    PVOID link = CreateObject(g_LinkType, sizeof(SymbolicLinkBody));
    new (link) SymbolicLinkBody{u"\\GLOBAL??", {}};
    InsertNamedObject(u"\\DosDevices", link, true);
    Dereference(link);
}

namespace {

// Finds the directory that holds the last component of a path, creating nothing.
NTSTATUS FindParent(std::u16string_view path, DirectoryBody** parent, std::u16string* leaf) {
    auto parts = SplitPath(path);
    // Only absolute paths with at least one part are accepted.
    if (parts.empty() || path.empty() || path[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    std::u16string dirPath;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        dirPath += u'\\';
        dirPath += parts[i];
    }
    PVOID dir;
    // A one-part path has the root as its parent. The root is referenced here to match the
    // reference LookupPath returns on the other branch.
    if (dirPath.empty()) {
        dir = K().RootDirectory;
        Reference(dir);
    } else {
        LookupResult found;
        // With openLink false, links along the way are followed, including one that names the
        // parent itself.
        NTSTATUS status = LookupPath(dirPath, false, found);
        // A missing directory is reported as a path error, since the leaf was never reached.
        if (!NT_SUCCESS(status)) return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_OBJECT_PATH_NOT_FOUND : status;
        // The parent must be a directory reached in full. A walk that stopped inside a
        // non-directory object leaves Remaining non-empty.
        if (HeaderOf(found.Object)->Type != g_DirectoryType || !found.Remaining.empty()) {
            Dereference(found.Object);
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        dir = found.Object;
    }
    *parent = static_cast<DirectoryBody*>(dir);
    *leaf = std::u16string(parts.back());
    return STATUS_SUCCESS;
}

} // namespace

// Keys are upcased, so names collide regardless of case while the header keeps the caller's
// spelling. On a collision the parent reference from FindParent is released. Otherwise it stays,
// held through the object's Parent pointer.
NTSTATUS InsertNamedObject(std::u16string_view path, PVOID body, bool permanent) {
    DirectoryBody* parent = nullptr;
    std::u16string leaf;
    NTSTATUS status = FindParent(path, &parent, &leaf);
    if (!NT_SUCCESS(status)) return status;
    std::u16string key = Upcase(leaf);
    {
        std::lock_guard<std::mutex> guard(parent->Lock);
        if (parent->Entries.count(key)) {
            Dereference(parent);
            return STATUS_OBJECT_NAME_COLLISION;
        }
        ObjectHeader* h = HeaderOf(body);
        h->Name = leaf;
        h->Parent = parent;
        h->Permanent = permanent;
        parent->Entries[key] = body;
        // The caller keeps its own reference. Dropping it leaves the directory's reference, as
        // InitObjectManager does.
        Reference(body); // the directory's reference
    }
    // The object keeps its parent directory alive through the parent pointer until its name goes.
    return STATUS_SUCCESS;
}

// The two references are released only if the entry still maps to this body. The Parent pointer is
// cleared in either case, so a second call returns at once.
void RemoveName(PVOID body) {
    ObjectHeader* h = HeaderOf(body);
    DirectoryBody* parent = h->Parent;
    if (!parent) return;
    bool removed = false;
    {
        std::lock_guard<std::mutex> guard(parent->Lock);
        auto it = parent->Entries.find(Upcase(h->Name));
        if (it != parent->Entries.end() && it->second == body) {
            parent->Entries.erase(it);
            removed = true;
        }
        h->Parent = nullptr;
    }
    if (removed) {
        Dereference(parent);
        // This may free the object, so the header is not touched afterward.
        Dereference(body);
    }
}

std::u16string FullName(PVOID body) {
    ObjectHeader* h = HeaderOf(body);
    if (body == K().RootDirectory) return u"\\";
    if (h->Name.empty()) return {};
    std::u16string name = u"\\" + h->Name;
    DirectoryBody* parent = h->Parent;
    while (parent && (PVOID)parent != K().RootDirectory) {
        ObjectHeader* ph = HeaderOf(parent);
        name = u"\\" + ph->Name + name;
        parent = ph->Parent;
    }
    return name;
}

std::u16string ResolveDosDevicesPath(std::u16string_view rest);

NTSTATUS LookupPath(std::u16string_view path, bool openLink, LookupResult& result) {
    std::u16string current(path);
    // At most 32 passes, one per link followed. Running out of passes returns
    // STATUS_OBJECT_NAME_INVALID.
    for (int reparse = 0; reparse < 32; reparse++) {
        if (current.empty() || current[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        // "\??" is the caller's DOS device directory: its logon's own directory, then the global one.
        if (current.size() >= 3 && current.compare(0, 3, u"\\??") == 0 &&
            (current.size() == 3 || current[3] == u'\\')) {
            current = ResolveDosDevicesPath(std::u16string_view(current).substr(3));
        }
        PVOID object = K().RootDirectory;
        Reference(object);
        size_t pos = 0;
        bool restarted = false;
        while (true) {
            size_t separator = pos;
            while (pos < current.size() && current[pos] == u'\\') pos++;
            // At the end of the path, the referenced current object is returned.
            if (pos >= current.size()) {
                result.Object = object;
                result.Remaining.clear();
                // "\Device\HarddiskVolume1\" names the root of what the device holds, not the device.
                if (pos > separator && HeaderOf(object)->Type != g_DirectoryType) result.Remaining = u"\\";
                return STATUS_SUCCESS;
            }
            ObjectHeader* h = HeaderOf(object);
            // A non-directory stops the walk, and the rest of the path is handed back starting at
            // the separator before pos. For example, "\Device\Vol\a\b" returns Vol with "\a\b".
            if (h->Type != g_DirectoryType) {
                result.Object = object;
                result.Remaining = current.substr(pos - 1);
                return STATUS_SUCCESS;
            }
            size_t end = current.find(u'\\', pos);
            if (end == std::u16string::npos) end = current.size();
            std::u16string key = Upcase(std::u16string_view(current).substr(pos, end - pos));
            bool last = end >= current.size();
            PVOID next = nullptr;
            {
                auto* dir = static_cast<DirectoryBody*>(object);
                std::lock_guard<std::mutex> guard(dir->Lock);
                auto it = dir->Entries.find(key);
                if (it != dir->Entries.end()) {
                    next = it->second;
                    // The object is referenced under the directory lock, so a concurrent
                    // RemoveName cannot free it between find and use.
                    Reference(next);
                }
            }
            Dereference(object);
            // A missing last part is a name error, and a missing middle part is a path error.
            if (!next) return last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
            // Links are followed, except a final one when openLink asks for the link itself. The
            // target replaces the consumed prefix, the rest is appended, and the walk restarts at
            // the root.
            if (HeaderOf(next)->Type == g_LinkType && !(last && openLink)) {
                std::u16string target = static_cast<SymbolicLinkBody*>(next)->Target;
                Dereference(next);
                current = target + current.substr(end);
                restarted = true;
                break;
            }
            object = next;
            pos = end;
        }
        if (!restarted) break;
    }
    return STATUS_OBJECT_NAME_INVALID;
}

// Handles: per-process tables; kernel handles live in the System process's table with the top bit set.
namespace {
// Kernel handles have these top bits set. The last 16 values, such as -1 and -2, are excluded, and
// the same test is repeated in IsKernelHandle.
constexpr uint64_t kKernelHandleBit = 0xFFFFFFFF80000000ULL;

HandleTable* TableFor(HANDLE handle, KPROCESSOR_MODE mode, uint64_t* key) {
    uint64_t value = (uint64_t)handle;
    if ((value & kKernelHandleBit) == kKernelHandleBit && value < (uint64_t)-16) {
        // A user-mode caller cannot reach a kernel handle.
        if (mode != KernelMode) return nullptr;
        *key = value & ~kKernelHandleBit;
        return K().SystemProcess->Handles;
    }
    *key = value;
    return PsGetCurrentProcess()->Handles;
}
} // namespace

bool IsKernelHandle(HANDLE handle) {
    uint64_t value = (uint64_t)handle;
    return (value & kKernelHandleBit) == kKernelHandleBit && value < (uint64_t)-16;
}

NTSTATUS CreateHandle(PVOID body, ACCESS_MASK access, ULONG attributes, KPROCESSOR_MODE mode, PHANDLE handle) {
    // A kernel handle is made only when OBJ_KERNEL_HANDLE is set and the mode is kernel. Otherwise
    // the handle goes in the current process's table.
    bool kernel = (attributes & OBJ_KERNEL_HANDLE) && mode == KernelMode;
    HandleTable* table = kernel ? K().SystemProcess->Handles : PsGetCurrentProcess()->Handles;
    ObjectHeader* h = HeaderOf(body);
    // MAXIMUM_ALLOWED is dropped, and generic rights are mapped to the type's specific rights
    // before the entry is stored.
    access = access & ~MAXIMUM_ALLOWED;
    if (access & GENERIC_READ) access = (access & ~GENERIC_READ) | h->Type->Mapping.GenericRead;
    if (access & GENERIC_WRITE) access = (access & ~GENERIC_WRITE) | h->Type->Mapping.GenericWrite;
    if (access & GENERIC_EXECUTE) access = (access & ~GENERIC_EXECUTE) | h->Type->Mapping.GenericExecute;
    if (access & GENERIC_ALL) access = (access & ~GENERIC_ALL) | h->Type->Mapping.GenericAll;
    // The handle holds one pointer reference and one handle count, and CloseHandle undoes both.
    Reference(body);
    h->HandleCount++;
    std::lock_guard<ProcessorSharedLock> guard(table->Lock);
    // Keys step by 4. A kernel handle is its key with the top bits set, so key 8 becomes
    // 0xFFFFFFFF80000008.
    uint64_t key = table->Next;
    table->Next += 4;
    table->Entries[key] = HandleEntry{body, access, attributes};
    *handle = (HANDLE)(kernel ? (key | kKernelHandleBit) : key);
    return STATUS_SUCCESS;
}

namespace {

// The access a caller asks for, with its generic rights mapped through the object type's mapping.
ACCESS_MASK MapGenericAccess(ACCESS_MASK want, const GENERIC_MAPPING& mapping) {
    if (want & GENERIC_READ) want = (want & ~GENERIC_READ) | mapping.GenericRead;
    if (want & GENERIC_WRITE) want = (want & ~GENERIC_WRITE) | mapping.GenericWrite;
    if (want & GENERIC_EXECUTE) want = (want & ~GENERIC_EXECUTE) | mapping.GenericExecute;
    if (want & GENERIC_ALL) want = (want & ~GENERIC_ALL) | mapping.GenericAll;
    return want;
}

// Checks the object a handle names and references it; for a handle-table entry the caller holds the
// table's lock, so that the entry's own reference keeps the object alive until this one is taken.
NTSTATUS CheckAndReference(PVOID body, ACCESS_MASK have, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode) {
    ObjectHeader* h = HeaderOf(body);
    if (type && h->Type != type) return STATUS_OBJECT_TYPE_MISMATCH;
    // Kernel mode skips the access check, and only the type is compared.
    if (mode != KernelMode) {
        ACCESS_MASK want = MapGenericAccess(access, h->Type->Mapping);
        if ((have & want) != want) return STATUS_ACCESS_DENIED;
    }
    Reference(body);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ReferenceByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode, PVOID* object,
                           ACCESS_MASK* granted) {
    *object = nullptr;
    PVOID body = nullptr;
    // Pseudo-handles are treated as holding every right.
    ACCESS_MASK have = 0x1FFFFF;
    NTSTATUS status;
    // -1 is the current process and -2 the current thread.
    if (handle == (HANDLE)-1 || handle == (HANDLE)-2) {
        body = handle == (HANDLE)-1 ? (PVOID)PsGetCurrentProcess() : (PVOID)PsGetCurrentThread();
        status = CheckAndReference(body, have, access, type, mode);
    } else {
        uint64_t key;
        HandleTable* table = TableFor(handle, mode, &key);
        if (!table) return STATUS_INVALID_HANDLE;
        // The reference is taken while the entry is held: a close on another thread erases the entry and
        // drops its reference only once this lookup has its own (or finds no entry).
        SharedSection guard(table->Lock);
        auto it = table->Entries.find(key);
        if (it == table->Entries.end()) return STATUS_INVALID_HANDLE;
        body = it->second.Object;
        have = it->second.Access;
        status = CheckAndReference(body, have, access, type, mode);
    }
    if (!NT_SUCCESS(status)) return status;
    *object = body;
    if (granted) *granted = have;
    return STATUS_SUCCESS;
}

NTSTATUS CloseHandle(HANDLE handle, KPROCESSOR_MODE mode) {
    uint64_t key;
    HandleTable* table = TableFor(handle, mode, &key);
    if (!table) return STATUS_INVALID_HANDLE;
    HandleEntry entry;
    {
        // The entry is taken out under the lock, and the rest of the work runs outside it.
        std::lock_guard<ProcessorSharedLock> guard(table->Lock);
        auto it = table->Entries.find(key);
        if (it == table->Entries.end()) return STATUS_INVALID_HANDLE;
        entry = it->second;
        table->Entries.erase(it);
    }
    ObjectHeader* h = HeaderOf(entry.Object);
    int64_t left = --h->HandleCount;
    // The type's close routine sees the handle count that remains. When the last handle of a
    // non-permanent named object closes, its name is removed before the handle's own reference
    // goes.
    if (h->Type->Close) h->Type->Close(entry.Object, PsGetCurrentProcess(), (uint64_t)left);
    if (left == 0 && !h->Permanent && h->Parent) RemoveName(entry.Object);
    Dereference(entry.Object);
    return STATUS_SUCCESS;
}

} // namespace ntos

using namespace ntos;

namespace {
POBJECT_TYPE g_DirectoryTypeSlot, g_LinkTypeSlot;
}
extern "C" {
// InitObjectManager fills the slots these pointers export.
POBJECT_TYPE* ObDirectoryObjectType = &g_DirectoryTypeSlot;
POBJECT_TYPE* ObSymbolicLinkObjectType = &g_LinkTypeSlot;
}

extern "C" LONG_PTR ObfReferenceObject(PVOID Object) {
    Reference(Object);
    // The count is read after the increment, and other threads may already have changed it.
    return HeaderOf(Object)->PointerCount.load();
}

extern "C" LONG_PTR ObfDereferenceObject(PVOID Object) {
    // The count is read before the call, because Dereference may free the object.
    LONG_PTR left = HeaderOf(Object)->PointerCount.load() - 1;
    Dereference(Object);
    return left;
}

namespace ntos {
// Counts calls to the tagged variants, whose tags are otherwise ignored.
std::atomic<uint64_t> g_TaggedReferenceCalls{0};
}

extern "C" LONG_PTR ObfReferenceObjectWithTag(PVOID Object, ULONG) {
    g_TaggedReferenceCalls++;
    return ObfReferenceObject(Object);
}

extern "C" LONG_PTR ObfDereferenceObjectWithTag(PVOID Object, ULONG) {
    g_TaggedReferenceCalls++;
    return ObfDereferenceObject(Object);
}

extern "C" LONG_PTR ObGetObjectPointerCount(PVOID Object) { return HeaderOf(Object)->PointerCount.load(); }

extern "C" NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                              KPROCESSOR_MODE AccessMode, PVOID* Object,
                                              POBJECT_HANDLE_INFORMATION HandleInformation) {
    ACCESS_MASK granted = 0;
    NTSTATUS status = ReferenceByHandle(Handle, DesiredAccess, ObjectType, AccessMode, Object, &granted);
    if (NT_SUCCESS(status) && HandleInformation) {
        HandleInformation->GrantedAccess = granted;
        HandleInformation->HandleAttributes = 0;
    }
    return status;
}

extern "C" NTSTATUS ObReferenceObjectByHandleWithTag(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                     KPROCESSOR_MODE AccessMode, ULONG, PVOID* Object,
                                                     POBJECT_HANDLE_INFORMATION HandleInformation) {
    g_TaggedReferenceCalls++;
    return ObReferenceObjectByHandle(Handle, DesiredAccess, ObjectType, AccessMode, Object, HandleInformation);
}

// Only the type is checked, and the requested access is ignored.
extern "C" NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK, POBJECT_TYPE ObjectType, KPROCESSOR_MODE) {
    if (ObjectType && HeaderOf(Object)->Type != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
    Reference(Object);
    return STATUS_SUCCESS;
}

// A handle for a caller of user mode carries what the access check grants the caller's token (MAXIMUM_ALLOWED
// every right the object's descriptor allows, ACCESS_SYSTEM_SECURITY only with the security privilege);
// the kernel's own is given what it asks, MAXIMUM_ALLOWED being every right of the type.
extern "C" NTSTATUS ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PVOID, ACCESS_MASK DesiredAccess,
                                          POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode, PHANDLE Handle) {
    ObjectHeader* header = HeaderOf(Object);
    if (ObjectType && header->Type != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
    ACCESS_MASK access = DesiredAccess;
    // User-mode callers are checked against the object's descriptor. Kernel MAXIMUM_ALLOWED
    // becomes the type's GenericAll.
    if (AccessMode != KernelMode) {
        NTSTATUS status = CheckObjectAccess(Object, DesiredAccess, header->Type->Mapping, &access);
        if (!NT_SUCCESS(status)) return status;
    } else if (access & MAXIMUM_ALLOWED) {
        access = (access & ~MAXIMUM_ALLOWED) | header->Type->Mapping.GenericAll;
    }
    return CreateHandle(Object, access, HandleAttributes, AccessMode, Handle);
}

// The name is removed now only if no handles remain. Otherwise the last CloseHandle removes it,
// since Permanent is now false.
extern "C" VOID ObMakeTemporaryObject(PVOID Object) {
    ObjectHeader* h = HeaderOf(Object);
    if (h->Type->MakeTemporary) h->Type->MakeTemporary(Object);
    h->Permanent = false;
    if (h->HandleCount.load() == 0) RemoveName(Object);
}

extern "C" NTSTATUS ObQueryNameString(PVOID Object, POBJECT_NAME_INFORMATION ObjectNameInfo, ULONG Length,
                                      PULONG ReturnLength) {
    ObjectHeader* header = HeaderOf(Object);
    std::u16string name = header->Type->QueryName ? header->Type->QueryName(Object) : FullName(Object);
    // The size needed is the structure plus the name and a terminating null. For example, a
    // 10-unit name needs sizeof(OBJECT_NAME_INFORMATION) plus 22 bytes. The text goes right after
    // the structure.
    ULONG needed = (ULONG)(sizeof(OBJECT_NAME_INFORMATION) + (name.size() + 1) * sizeof(WCHAR));
    if (ReturnLength) *ReturnLength = needed;
    if (Length < needed) return STATUS_INFO_LENGTH_MISMATCH;
    auto* buffer = (PWCHAR)(ObjectNameInfo + 1);
    std::memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
    buffer[name.size()] = 0;
    // An empty name gets a null Buffer.
    ObjectNameInfo->Name.Buffer = name.empty() ? nullptr : buffer;
    ObjectNameInfo->Name.Length = (USHORT)(name.size() * sizeof(WCHAR));
    ObjectNameInfo->Name.MaximumLength = (USHORT)((name.size() + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}
