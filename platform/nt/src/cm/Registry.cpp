// Registry: key objects reachable through "\Registry", their values, and the Nt/Zw key services.
#include "Registry.h"
#include "KernelCaller.h"
#include "Security.h"

#include <sim/Registry.h>

#include <cstring>
#include <new>

namespace ntos {
namespace {

// Created once per process by InitRegistry (only while null) and reused by later machines;
// ReferenceKey and OpenKeyCommon use it to tell key objects from others.
POBJECT_TYPE g_KeyType;

// The shared_ptr keeps a node alive after Unlink removes it from its parent's map, so a handle to
// a deleted key still finds the node and reads Deleted.
struct KeyBody {
    std::shared_ptr<KeyNode> Node;
};

// The registry of the current kernel; every access to the tree is made under its Lock.
RegistryState& Reg() { return *K().Registry; }

LARGE_INTEGER Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now;
}

// Caller holds the lock. Deleted makes later services on open handles answer STATUS_KEY_DELETED.
// Erasing the map entry drops the tree's reference, so the node then lives only through the key
// objects that still hold it.
void Unlink(KeyNode* node) {
    node->Deleted = true;
    KeyNode* parent = node->Parent;
    node->Parent = nullptr;
    if (parent) {
        parent->Children.erase(Upcase(node->Name));
        parent->LastWriteTime = Now();
    }
}

// The type's delete routine, run when a key object goes. A key made temporary is unlinked when its
// last object goes, and only if it has no subkeys, is not already deleted and is not the root.
void DeleteKeyObject(PVOID body) {
    auto* key = static_cast<KeyBody*>(body);
    {
        std::lock_guard<std::mutex> guard(Reg().Lock);
        KeyNode* node = key->Node.get();
        if (--node->OpenObjects == 0 && node->DeleteOnClose && !node->Deleted && node->Children.empty() &&
            node->Parent) {
            Unlink(node);
        }
    }
    // The body was placement-new'd into CreateObject's storage, so only its destructor runs here;
    // this releases the object's share of the node.
    key->~KeyBody();
}

// Walks up until the node without a parent, prepending names; the root's own name is not used, and
// "\REGISTRY" is put in front. SOFTWARE under MACHINE gives "\REGISTRY\MACHINE\SOFTWARE".
std::u16string KeyPath(const KeyNode* node) {
    std::u16string path;
    for (; node && node->Parent; node = node->Parent) path = u"\\" + node->Name + path;
    return u"\\REGISTRY" + path;
}

// The lock is held because KeyPath follows Parent links, which Unlink changes.
std::u16string QueryKeyName(PVOID body) {
    std::lock_guard<std::mutex> guard(Reg().Lock);
    return KeyPath(static_cast<KeyBody*>(body)->Node.get());
}

// Only marks the node; the unlinking waits for DeleteKeyObject.
void MakeKeyTemporary(PVOID body) {
    std::lock_guard<std::mutex> guard(Reg().Lock);
    static_cast<KeyBody*>(body)->Node->DeleteOnClose = true;
}

// References the key object behind a handle; fails for a deleted key.
NTSTATUS ReferenceKey(HANDLE handle, ACCESS_MASK access, PVOID* object, std::shared_ptr<KeyNode>* node) {
    // On success the caller owns a reference to *object and must Dereference it; every service
    // here does so once it is done with the node.
    NTSTATUS status = ReferenceByHandle(handle, access, g_KeyType, ExGetPreviousMode(), object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    *node = static_cast<KeyBody*>(*object)->Node;
    return STATUS_SUCCESS;
}

// Shared by NtCreateKey and NtOpenKey. The starting key comes from a RootDirectory handle (with a
// relative name) or from a namespace lookup of the full path; the rest is then walked component by
// component under the registry lock.
NTSTATUS OpenKeyCommon(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, bool create,
                       PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    if (!KeyHandle || !ObjectAttributes || !ObjectAttributes->ObjectName) return STATUS_INVALID_PARAMETER;
    KPROCESSOR_MODE mode = ExGetPreviousMode();
    std::u16string path = ToU16(ObjectAttributes->ObjectName);
    std::shared_ptr<KeyNode> start;
    std::u16string relative;
    if (ObjectAttributes->RootDirectory) {
        if (!path.empty() && path[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        PVOID parent;
        // Access 0: only the handle's type is checked; rights on the target are checked later
        // against its descriptor.
        NTSTATUS status = ReferenceKey(ObjectAttributes->RootDirectory, 0, &parent, &start);
        if (!NT_SUCCESS(status)) return status;
        // The object reference is dropped at once, since `start` keeps the node alive.
        Dereference(parent);
        relative = path;
    } else {
        LookupResult found;
        // A registry path ends in the namespace at the "\REGISTRY" key object that InitRegistry
        // inserts, with the part below it left in Remaining.
        NTSTATUS status = LookupPath(path, false, found);
        if (!NT_SUCCESS(status)) return status;
        if (HeaderOf(found.Object)->Type != g_KeyType) {
            Dereference(found.Object);
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        start = static_cast<KeyBody*>(found.Object)->Node;
        relative = found.Remaining;
        Dereference(found.Object);
    }
    auto parts = SplitPath(relative);
    std::shared_ptr<KeyNode> node;
    ULONG disposition = REG_OPENED_EXISTING_KEY;
    // A caller of user mode is checked against the key's descriptor (a new key's parent's for the
    // creation); the kernel's own callers are given what they ask.
    const bool checked = mode != KernelMode;
    // The caller's token is read before the lock is taken and only for checked callers; kernel
    // callers get an empty body.
    const TokenBody caller = checked ? CallerTokenBody() : TokenBody{};
    ACCESS_MASK granted = DesiredAccess;
    {
        std::lock_guard<std::mutex> guard(Reg().Lock);
        node = start;
        // A root handle may point at a key that was deleted after it was opened.
        if (node->Deleted) return STATUS_KEY_DELETED;
        for (size_t i = 0; i < parts.size(); i++) {
            // Applied to each component before lookup, so an over-long name fails for existing
            // keys and new keys alike.
            if (parts[i].size() > 255) return STATUS_INVALID_PARAMETER;
            // Children are keyed by upper-case name, so "software" finds "SOFTWARE".
            auto it = node->Children.find(Upcase(parts[i]));
            if (it != node->Children.end()) {
                node = it->second;
                continue;
            }
            // Only the last component may be created: creating A\B\C while B is missing fails with
            // STATUS_OBJECT_NAME_NOT_FOUND, as does any miss on an open.
            if (!create || i + 1 != parts.size()) return STATUS_OBJECT_NAME_NOT_FOUND;
            if (checked && !MayCreateKey(node.get(), parts[i], caller)) return STATUS_ACCESS_DENIED;
            bool isVolatile = (CreateOptions & REG_OPTION_VOLATILE) != 0;
            // WriteKey never writes a volatile key's subtree, so a non-volatile key below one
            // would never be saved.
            if (node->Volatile && !isVolatile) return STATUS_CHILD_MUST_BE_VOLATILE;
            // EnsureChild gives the key a descriptor with no creator; a checked caller's key is
            // then given a descriptor again, owned through the caller's token.
            KeyNode* child = EnsureChild(node.get(), parts[i], isVolatile);
            if (checked) AssignKeySecurity(child, &caller);
            if (Class) child->Class = ToU16(Class);
            // EnsureChild returns a raw pointer, so the owning shared_ptr is taken from the map.
            node = node->Children[Upcase(parts[i])];
            disposition = REG_CREATED_NEW_KEY;
        }
        // The creator of a key is given what it asks; any other caller what the key's descriptor grants.
        if (DesiredAccess & MAXIMUM_ALLOWED) granted = (DesiredAccess & ~MAXIMUM_ALLOWED) | KEY_ALL_ACCESS;
        // The creator of a new key was already checked at the parent by MayCreateKey.
        if (checked && disposition == REG_OPENED_EXISTING_KEY) {
            NTSTATUS status = CheckKeyAccess(node.get(), caller, DesiredAccess, &granted);
            if (!NT_SUCCESS(status)) return status;
        }
        // Counted under the lock, before the object exists; DeleteKeyObject counts it down when
        // the object goes, so a temporary key is not unlinked while this open is under way.
        node->OpenObjects++;
    }
    // CreateObject hands back raw storage for the body, which is filled by placement new.
    auto* body = static_cast<KeyBody*>(CreateObject(g_KeyType, sizeof(KeyBody)));
    new (body) KeyBody{node};
    NTSTATUS status = CreateHandle(body, granted, ObjectAttributes->Attributes, mode, KeyHandle);
    // Drops the reference CreateObject gave, whether or not the handle was made.
    Dereference(body);
    // Disposition is written only when a handle was made.
    if (NT_SUCCESS(status) && Disposition) *Disposition = disposition;
    return status;
}

// Copies a built record: nothing below its fixed part, as much as fits above it.
NTSTATUS CopyRecord(const std::vector<uint8_t>& record, ULONG fixed, PVOID buffer, ULONG length, PULONG resultLength) {
    *resultLength = (ULONG)record.size();
    // *resultLength already holds the full size, even for the failures below, so a caller can
    // retry with that length. A buffer shorter than the fixed part gets nothing: full value
    // information (fixed 20) with a length of 16 gives STATUS_BUFFER_TOO_SMALL.
    if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
    // The buffer is tested only after the length, so a probe with a length of 0 and no buffer gets
    // STATUS_BUFFER_TOO_SMALL and the size.
    if (!buffer) return STATUS_INVALID_PARAMETER;
    // A 30-byte record into 24 bytes copies 24 bytes and returns STATUS_BUFFER_OVERFLOW.
    std::memcpy(buffer, record.data(), length < record.size() ? length : record.size());
    return length < record.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// `out` must already be sized to hold offset at+4.
void Put32(std::vector<uint8_t>& out, size_t at, ULONG value) { std::memcpy(&out[at], &value, 4); }
// Copies the UTF-16 units with no terminator, two bytes each.
void PutText(std::vector<uint8_t>& out, size_t at, const std::u16string& text) {
    if (!text.empty()) std::memcpy(&out[at], text.data(), text.size() * 2);
}

// Builds the KEY_VALUE_*_INFORMATION layout in a zeroed vector, leaving the first field at offset
// 0 as zero. `fixed` is the size of the part before the name or data, and every length is in
// bytes.
NTSTATUS ValueRecord(const KeyValue& v, KEY_VALUE_INFORMATION_CLASS cls, std::vector<uint8_t>* out, ULONG* fixed) {
    ULONG nameLength = (ULONG)(v.Name.size() * 2), dataLength = (ULONG)v.Data.size();
    switch (cls) {
    case KeyValueBasicInformation:
        *fixed = 12;
        out->assign(12 + nameLength, 0);
        Put32(*out, 4, v.Type);
        Put32(*out, 8, nameLength);
        PutText(*out, 12, v.Name);
        return STATUS_SUCCESS;
    case KeyValueFullInformation: {
        *fixed = 20;
        // The data starts at the next multiple of 4 after the name. "ComSpec" (14 bytes) gives
        // 20+14=34, rounded to 36; "Path" (8 bytes) gives 28, which is already aligned.
        ULONG dataOffset = (20 + nameLength + 3) & ~3u;
        out->assign(dataOffset + dataLength, 0);
        Put32(*out, 4, v.Type);
        Put32(*out, 8, dataOffset);
        Put32(*out, 12, dataLength);
        Put32(*out, 16, nameLength);
        PutText(*out, 20, v.Name);
        if (dataLength) std::memcpy(out->data() + dataOffset, v.Data.data(), dataLength);
        return STATUS_SUCCESS;
    }
    // Partial information carries the data without the name.
    case KeyValuePartialInformation:
        *fixed = 12;
        out->assign(12 + dataLength, 0);
        Put32(*out, 4, v.Type);
        Put32(*out, 8, dataLength);
        if (dataLength) std::memcpy(out->data() + 12, v.Data.data(), dataLength);
        return STATUS_SUCCESS;
    default: return STATUS_INVALID_PARAMETER;
    }
}

// Same scheme for KEY_*_INFORMATION: the last write time is at 0, and the field at 8 stays zero.
NTSTATUS KeyRecord(const KeyNode& key, KEY_INFORMATION_CLASS cls, std::vector<uint8_t>* out, ULONG* fixed) {
    ULONG nameLength = (ULONG)(key.Name.size() * 2), classLength = (ULONG)(key.Class.size() * 2);
    auto putTime = [&] { std::memcpy(out->data(), &key.LastWriteTime, 8); };
    switch (cls) {
    case KeyBasicInformation:
        *fixed = 16;
        out->assign(16 + nameLength, 0);
        putTime();
        Put32(*out, 12, nameLength);
        PutText(*out, 16, key.Name);
        return STATUS_SUCCESS;
    case KeyNodeInformation:
        *fixed = 24;
        out->assign(24 + nameLength + classLength, 0);
        putTime();
        // 0xFFFFFFFF marks "no class". Otherwise the class follows the name: for "Setup" (10
        // bytes) it starts at 34.
        Put32(*out, 12, classLength ? 24 + nameLength : 0xFFFFFFFF);
        Put32(*out, 16, classLength);
        Put32(*out, 20, nameLength);
        PutText(*out, 24, key.Name);
        PutText(*out, 24 + nameLength, key.Class);
        return STATUS_SUCCESS;
    case KeyFullInformation: {
        *fixed = 44;
        out->assign(44 + classLength, 0);
        putTime();
        ULONG maxName = 0, maxClass = 0, maxValueName = 0, maxValueData = 0;
        for (const auto& [upper, child] : key.Children) {
            maxName = std::max(maxName, (ULONG)(child->Name.size() * 2));
            maxClass = std::max(maxClass, (ULONG)(child->Class.size() * 2));
        }
        for (const auto& v : key.Values) {
            maxValueName = std::max(maxValueName, (ULONG)(v.Name.size() * 2));
            maxValueData = std::max(maxValueData, (ULONG)v.Data.size());
        }
        Put32(*out, 12, classLength ? 44 : 0xFFFFFFFF);
        Put32(*out, 16, classLength);
        Put32(*out, 20, (ULONG)key.Children.size());
        Put32(*out, 24, maxName);
        Put32(*out, 28, maxClass);
        Put32(*out, 32, (ULONG)key.Values.size());
        Put32(*out, 36, maxValueName);
        Put32(*out, 40, maxValueData);
        PutText(*out, 44, key.Class);
        return STATUS_SUCCESS;
    }
    // The full path, not the key's own name; only NtQueryKey reaches this case, since
    // NtEnumerateKey refuses it.
    case KeyNameInformation: {
        std::u16string path = KeyPath(&key);
        *fixed = 4;
        out->assign(4 + path.size() * 2, 0);
        Put32(*out, 0, (ULONG)(path.size() * 2));
        PutText(*out, 4, path);
        return STATUS_SUCCESS;
    }
    default: return STATUS_INVALID_PARAMETER;
    }
}

} // namespace

// Returns an existing child unchanged, with its volatility kept whatever is asked. A new child's
// time is copied to the parent. Its security comes from AssignKeySecurity with no creator: a top
// key's default, or inheritance from the parent with the parent's owner. Called under the lock, or
// during init.
KeyNode* EnsureChild(KeyNode* parent, std::u16string_view name, bool isVolatile) {
    std::u16string upper = Upcase(name);
    auto it = parent->Children.find(upper);
    if (it != parent->Children.end()) return it->second.get();
    auto child = std::make_shared<KeyNode>();
    child->Name = std::u16string(name);
    child->Parent = parent;
    child->Volatile = isVolatile;
    child->LastWriteTime = Now();
    KeyNode* raw = child.get();
    parent->Children.emplace(upper, std::move(child));
    parent->LastWriteTime = raw->LastWriteTime;
    AssignKeySecurity(raw, nullptr);
    return raw;
}

// Each new component takes its parent's volatility, so a path made under the volatile HARDWARE
// stays volatile.
KeyNode* EnsureKeyPath(RegistryState& registry, std::initializer_list<std::u16string_view> components) {
    KeyNode* node = registry.Root.get();
    for (auto part : components) node = EnsureChild(node, part, node->Volatile);
    return node;
}

// A linear, case-insensitive search; null when the key has no value of that name.
KeyValue* FindValue(KeyNode* key, std::u16string_view name) {
    std::u16string upper = Upcase(name);
    for (auto& v : key->Values) {
        if (Upcase(v.Name) == upper) return &v;
    }
    return nullptr;
}

// An existing value keeps its first spelling of the name and its position and gets the new type
// and data. A new one is appended, so enumeration by index follows order of creation. Either way
// the key's time is stamped.
void SetValue(KeyNode* key, std::u16string_view name, ULONG type, const void* data, size_t size) {
    KeyValue* v = FindValue(key, name);
    if (!v) {
        key->Values.push_back(KeyValue{std::u16string(name), type, {}});
        v = &key->Values.back();
    }
    v->Type = type;
    v->Data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    key->LastWriteTime = Now();
}

namespace {

// The size includes the terminating null: "Windows_NT" is 11 units, or 22 bytes.
void SetTextIfMissing(KeyNode* key, std::u16string_view name, ULONG type, std::u16string_view text) {
    if (FindValue(key, name)) return;
    std::u16string data(text);
    data += u'\0';
    SetValue(key, name, type, data.data(), data.size() * sizeof(char16_t));
}

// What a fresh installation of Windows holds: the computer's name, the system's environment and the
// default user's, whose temporary folder lies in the user's profile. Values already there are kept.
void SetMachineDefaults(RegistryState& r) {
    KeyNode* computer =
        EnsureKeyPath(r, {u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Control", u"ComputerName", u"ComputerName"});
    SetTextIfMissing(computer, u"ComputerName", REG_SZ, u"WORKSTATION");
    KeyNode* system =
        EnsureKeyPath(r, {u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Control", u"Session Manager", u"Environment"});
    SetTextIfMissing(system, u"ComSpec", REG_EXPAND_SZ, u"%SystemRoot%\\system32\\cmd.exe");
    SetTextIfMissing(system, u"OS", REG_SZ, u"Windows_NT");
    SetTextIfMissing(system, u"Path", REG_EXPAND_SZ, u"%SystemRoot%\\system32;%SystemRoot%");
    SetTextIfMissing(system, u"TEMP", REG_EXPAND_SZ, u"%SystemRoot%\\TEMP");
    SetTextIfMissing(system, u"TMP", REG_EXPAND_SZ, u"%SystemRoot%\\TEMP");
    SetTextIfMissing(system, u"windir", REG_EXPAND_SZ, u"%SystemRoot%");
    KeyNode* user = EnsureKeyPath(r, {u"USER", u".DEFAULT", u"Environment"});
    SetTextIfMissing(user, u"TEMP", REG_EXPAND_SZ, u"%USERPROFILE%\\AppData\\Local\\Temp");
    SetTextIfMissing(user, u"TMP", REG_EXPAND_SZ, u"%USERPROFILE%\\AppData\\Local\\Temp");
}

} // namespace

// The root's descriptor is assigned before any child exists, so MACHINE and USER are made with it
// in place. The hive is loaded after those two and before the required keys, so values read from
// the file win over the defaults set below.
void InitRegistry(Kernel& k) {
    if (!g_KeyType) {
        g_KeyType = CreateType(u"Key", {KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS}, DeleteKeyObject);
        g_KeyType->QueryName = QueryKeyName;
        g_KeyType->MakeTemporary = MakeKeyTemporary;
    }
    *CmKeyObjectType = g_KeyType;
    k.Registry = new RegistryState;
    RegistryState& r = *k.Registry;
    r.Root = std::make_shared<KeyNode>();
    r.Root->Name = u"REGISTRY";
    AssignKeySecurity(r.Root.get(), nullptr);
    r.HivePath = k.Folder + "/registry.hive";
    // Held for the rest of init, through the hive load and the namespace insertion.
    std::lock_guard<std::mutex> guard(r.Lock);
    EnsureChild(r.Root.get(), u"MACHINE", false);
    EnsureChild(r.Root.get(), u"USER", false);
    LoadHive(r);
    EnsureKeyPath(r, {u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Services"});
    EnsureKeyPath(r, {u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Control", u"Class"});
    EnsureServiceGroupOrder(r);
    EnsureKeyPath(r, {u"MACHINE", u"SYSTEM", u"MountedDevices"});
    EnsureKeyPath(r, {u"MACHINE", u"SOFTWARE"});
    EnsureKeyPath(r, {u"MACHINE", u"SAM", u"Accounts"});
    // HARDWARE is volatile, so WriteKey never saves it or anything under it.
    EnsureChild(EnsureKeyPath(r, {u"MACHINE"}), u"HARDWARE", true);
    KeyNode* setup = EnsureKeyPath(r, {u"MACHINE", u"SYSTEM", u"Setup"});
    // Set only when absent, keeping a value read from the hive; sizeof counts the terminator.
    if (!FindValue(setup, u"SystemPartition")) {
        static const char16_t partition[] = u"\\Device\\HarddiskVolume1";
        SetValue(setup, u"SystemPartition", REG_SZ, partition, sizeof(partition));
    }
    SetMachineDefaults(r);
    // "\Registry" in the namespace: its parse continues in the tree.
    auto* body = static_cast<KeyBody*>(CreateObject(g_KeyType, sizeof(KeyBody)));
    new (body) KeyBody{r.Root};
    r.Root->OpenObjects++;
    InsertNamedObject(u"\\REGISTRY", body, true);
    Dereference(body);
}

// Does nothing before InitRegistry has made a registry.
void SaveRegistry(Kernel& k) {
    if (!k.Registry) return;
    std::lock_guard<std::mutex> guard(k.Registry->Lock);
    WriteHive(*k.Registry);
}

// The chain is made non-volatile, since each parent on it is non-volatile.
void EnsureServiceKey(const std::u16string& service) {
    std::lock_guard<std::mutex> guard(Reg().Lock);
    EnsureKeyPath(Reg(), {u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Services", service});
}

} // namespace ntos

using namespace ntos;

namespace {
// Storage behind the exported CmKeyObjectType pointer, filled by InitRegistry.
POBJECT_TYPE g_KeyTypeSlot;
}
extern "C" {
POBJECT_TYPE* CmKeyObjectType = &g_KeyTypeSlot;
}

// Options other than volatile and backup-restore are refused; of the two, only the volatile bit is
// read afterwards. TitleIndex is ignored.
extern "C" NTSTATUS NtCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                ULONG, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    if (CreateOptions & ~(REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE)) return STATUS_INVALID_PARAMETER;
    return OpenKeyCommon(KeyHandle, DesiredAccess, ObjectAttributes, true, Class, CreateOptions, Disposition);
}

extern "C" NTSTATUS NtOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    return OpenKeyCommon(KeyHandle, DesiredAccess, ObjectAttributes, false, nullptr, 0, nullptr);
}

// Refuses the root, the hive roots directly below it (MACHINE, USER) and any key with subkeys.
// Handles still open keep the node and answer STATUS_KEY_DELETED afterwards.
extern "C" NTSTATUS NtDeleteKey(HANDLE KeyHandle) {
    PVOID object;
    std::shared_ptr<KeyNode> node;
    NTSTATUS status = ReferenceKey(KeyHandle, DELETE, &object, &node);
    if (!NT_SUCCESS(status)) return status;
    {
        std::lock_guard<std::mutex> guard(Reg().Lock);
        if (node->Deleted)
            status = STATUS_KEY_DELETED;
        else if (!node->Parent || !node->Parent->Parent || !node->Children.empty())
            status = STATUS_CANNOT_DELETE;
        else
            Unlink(node.get());
    }
    Dereference(object);
    return status;
}

// Data may be null only when DataSize is 0. TitleIndex is ignored.
extern "C" NTSTATUS NtSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG, ULONG Type, PVOID Data,
                                  ULONG DataSize) {
    if (DataSize && !Data) return STATUS_INVALID_PARAMETER;
    PVOID object;
    std::shared_ptr<KeyNode> node;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_SET_VALUE, &object, &node);
    if (!NT_SUCCESS(status)) return status;
    {
        // A name set by sim::FailRegistryValueWrites is compared upper-case, and a match returns
        // the stored status without writing.
        std::lock_guard<std::mutex> guard(Reg().Lock);
        std::u16string name = ToU16(ValueName);
        if (node->Deleted)
            status = STATUS_KEY_DELETED;
        else if (!Reg().FailingValueName.empty() && Upcase(name) == Reg().FailingValueName)
            status = Reg().FailingValueStatus;
        else
            SetValue(node.get(), name, Type, Data, DataSize);
    }
    Dereference(object);
    return status;
}

extern "C" NTSTATUS NtQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                    KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                    ULONG Length, PULONG ResultLength) {
    if (!ResultLength) return STATUS_INVALID_PARAMETER;
    PVOID object;
    std::shared_ptr<KeyNode> node;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_QUERY_VALUE, &object, &node);
    if (!NT_SUCCESS(status)) return status;
    std::vector<uint8_t> record;
    ULONG fixed = 0;
    {
        std::lock_guard<std::mutex> guard(Reg().Lock);
        // FindValue runs only on a key that is still linked.
        KeyValue* v = node->Deleted ? nullptr : FindValue(node.get(), ToU16(ValueName));
        if (node->Deleted)
            status = STATUS_KEY_DELETED;
        else if (!v)
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        else
            status = ValueRecord(*v, KeyValueInformationClass, &record, &fixed);
    }
    Dereference(object);
    if (!NT_SUCCESS(status)) return status;
    return CopyRecord(record, fixed, KeyValueInformation, Length, ResultLength);
}

extern "C" NTSTATUS NtDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    PVOID object;
    std::shared_ptr<KeyNode> node;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_SET_VALUE, &object, &node);
    if (!NT_SUCCESS(status)) return status;
    {
        std::lock_guard<std::mutex> guard(Reg().Lock);
        if (node->Deleted) {
            status = STATUS_KEY_DELETED;
        } else {
            std::u16string upper = Upcase(ToU16(ValueName));
            status = STATUS_OBJECT_NAME_NOT_FOUND;
            // Name matching is case-insensitive, and only the first match is removed.
            for (auto it = node->Values.begin(); it != node->Values.end(); ++it) {
                if (Upcase(it->Name) == upper) {
                    node->Values.erase(it);
                    node->LastWriteTime = Now();
                    status = STATUS_SUCCESS;
                    break;
                }
            }
        }
    }
    Dereference(object);
    return status;
}

// Index is counted through Children on each call, so deleting a subkey between calls shifts the
// keys that follow it.
extern "C" NTSTATUS NtEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                   PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    if (!ResultLength || KeyInformationClass == KeyNameInformation) return STATUS_INVALID_PARAMETER;
    PVOID object;
    std::shared_ptr<KeyNode> node;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_ENUMERATE_SUB_KEYS, &object, &node);
    if (!NT_SUCCESS(status)) return status;
    std::vector<uint8_t> record;
    ULONG fixed = 0;
    {
        std::lock_guard<std::mutex> guard(Reg().Lock);
        if (node->Deleted) {
            status = STATUS_KEY_DELETED;
        } else if (Index >= node->Children.size()) {
            status = STATUS_NO_MORE_ENTRIES;
        } else {
            auto it = node->Children.begin();
            std::advance(it, Index);
            status = KeyRecord(*it->second, KeyInformationClass, &record, &fixed);
        }
    }
    Dereference(object);
    if (!NT_SUCCESS(status)) return status;
    return CopyRecord(record, fixed, KeyInformation, Length, ResultLength);
}

// Values are indexed in their stored order, which is order of creation.
extern "C" NTSTATUS NtEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                        ULONG Length, PULONG ResultLength) {
    if (!ResultLength) return STATUS_INVALID_PARAMETER;
    PVOID object;
    std::shared_ptr<KeyNode> node;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_QUERY_VALUE, &object, &node);
    if (!NT_SUCCESS(status)) return status;
    std::vector<uint8_t> record;
    ULONG fixed = 0;
    {
        std::lock_guard<std::mutex> guard(Reg().Lock);
        if (node->Deleted)
            status = STATUS_KEY_DELETED;
        else if (Index >= node->Values.size())
            status = STATUS_NO_MORE_ENTRIES;
        else
            status = ValueRecord(node->Values[Index], KeyValueInformationClass, &record, &fixed);
    }
    Dereference(object);
    if (!NT_SUCCESS(status)) return status;
    return CopyRecord(record, fixed, KeyValueInformation, Length, ResultLength);
}

extern "C" NTSTATUS NtQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                               ULONG Length, PULONG ResultLength) {
    if (!ResultLength) return STATUS_INVALID_PARAMETER;
    PVOID object;
    std::shared_ptr<KeyNode> node;
    // The name query needs no right on the handle; every other class needs KEY_QUERY_VALUE.
    NTSTATUS status =
        ReferenceKey(KeyHandle, KeyInformationClass == KeyNameInformation ? 0 : KEY_QUERY_VALUE, &object, &node);
    if (!NT_SUCCESS(status)) return status;
    std::vector<uint8_t> record;
    ULONG fixed = 0;
    {
        std::lock_guard<std::mutex> guard(Reg().Lock);
        if (node->Deleted)
            status = STATUS_KEY_DELETED;
        else
            status = KeyRecord(*node, KeyInformationClass, &record, &fixed);
    }
    Dereference(object);
    if (!NT_SUCCESS(status)) return status;
    return CopyRecord(record, fixed, KeyInformation, Length, ResultLength);
}

// Writes the whole hive, not just this key; for a volatile key nothing is written.
extern "C" NTSTATUS NtFlushKey(HANDLE KeyHandle) {
    PVOID object;
    std::shared_ptr<KeyNode> node;
    NTSTATUS status = ReferenceKey(KeyHandle, 0, &object, &node);
    if (!NT_SUCCESS(status)) return status;
    bool deleted, isVolatile;
    {
        std::lock_guard<std::mutex> guard(Reg().Lock);
        deleted = node->Deleted;
        isVolatile = node->Volatile;
    }
    // The registry lock is released before SaveRegistry, which takes the same std::mutex, so
    // holding it here would deadlock.
    Dereference(object);
    if (deleted) return STATUS_KEY_DELETED;
    if (!isVolatile) SaveRegistry(K());
    return STATUS_SUCCESS;
}

// Each Zw entry runs its Nt service inside AsKernelCaller, so one body serves both entry points.
extern "C" NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    return AsKernelCaller([&] {
        return NtCreateKey(KeyHandle, DesiredAccess, ObjectAttributes, TitleIndex, Class, CreateOptions, Disposition);
    });
}
extern "C" NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    return AsKernelCaller([&] { return NtOpenKey(KeyHandle, DesiredAccess, ObjectAttributes); });
}
extern "C" NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    return AsKernelCaller([&] { return NtDeleteKey(KeyHandle); });
}
extern "C" NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                                  ULONG DataSize) {
    return AsKernelCaller([&] { return NtSetValueKey(KeyHandle, ValueName, TitleIndex, Type, Data, DataSize); });
}
extern "C" NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                    KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                    ULONG Length, PULONG ResultLength) {
    return AsKernelCaller([&] {
        return NtQueryValueKey(KeyHandle, ValueName, KeyValueInformationClass, KeyValueInformation, Length,
                               ResultLength);
    });
}
extern "C" NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    return AsKernelCaller([&] { return NtDeleteValueKey(KeyHandle, ValueName); });
}
extern "C" NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                   PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    return AsKernelCaller(
        [&] { return NtEnumerateKey(KeyHandle, Index, KeyInformationClass, KeyInformation, Length, ResultLength); });
}
extern "C" NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                        ULONG Length, PULONG ResultLength) {
    return AsKernelCaller([&] {
        return NtEnumerateValueKey(KeyHandle, Index, KeyValueInformationClass, KeyValueInformation, Length,
                                   ResultLength);
    });
}
extern "C" NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                               ULONG Length, PULONG ResultLength) {
    return AsKernelCaller(
        [&] { return NtQueryKey(KeyHandle, KeyInformationClass, KeyInformation, Length, ResultLength); });
}
extern "C" NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
    return AsKernelCaller([&] { return NtFlushKey(KeyHandle); });
}

namespace sim {

// Does nothing without a current kernel and registry. The name is kept upper-case to match
// NtSetValueKey's comparison.
void FailRegistryValueWrites(const std::u16string& name, NTSTATUS status) {
    ntos::Kernel* k = ntos::CurrentKernel();
    if (!k || !k->Registry) return;
    std::lock_guard<std::mutex> guard(k->Registry->Lock);
    k->Registry->FailingValueName = ntos::Upcase(name);
    k->Registry->FailingValueStatus = status;
}

// An empty name turns the fault off, because NtSetValueKey tests for emptiness before comparing.
void ClearRegistryFaults() { FailRegistryValueWrites(u"", STATUS_SUCCESS); }

} // namespace sim
