// Registry internals: the key tree of a machine and its hive file.
#pragma once

#include "Kernel.h"

#include <memory>

namespace ntos {

struct TokenBody;

struct KeyValue {
    std::u16string Name;
    ULONG Type = REG_NONE;
    std::vector<uint8_t> Data;
};

struct KeyNode {
    std::u16string Name;       // as created
    KeyNode* Parent = nullptr; // NULL for the root and for deleted keys
    bool Volatile = false;
    bool Deleted = false;
    bool DeleteOnClose = false; // made temporary: deleted when its last key object goes
    int64_t OpenObjects = 0;    // key objects that refer to it
    LARGE_INTEGER LastWriteTime{};
    std::u16string Class;
    std::map<std::u16string, std::shared_ptr<KeyNode>> Children; // by upcased name: the enumeration order
    std::vector<KeyValue> Values;                                // in creation order
    std::vector<uint8_t> Security; // its self-relative security descriptor (KeySecurity.cpp)
};

struct RegistryState {
    std::mutex Lock; // the whole tree
    std::shared_ptr<KeyNode> Root;
    std::string HivePath;
    std::u16string FailingValueName; // upper case; writes of a value of this name fail (tests), empty: none
    NTSTATUS FailingValueStatus = STATUS_SUCCESS;
};

// Boot: the tree, the non-volatile keys saved in the machine's folder, the keys the system provides.
void InitRegistry(Kernel& k);
// Writes every non-volatile key to the hive file (at shutdown and on ZwFlushKey).
void SaveRegistry(Kernel& k);
// The service key "\Registry\Machine\System\CurrentControlSet\Services\<service>", created when missing.
void EnsureServiceKey(const std::u16string& service);
// The group load order "Control\ServiceGroupOrder" List of a fresh system, written when missing
// (BootDrivers.cpp); the caller holds the lock.
void EnsureServiceGroupOrder(RegistryState& registry);

// Hive file: reads into and writes from the tree; the caller holds the registry lock.
void LoadHive(RegistryState& registry);
void WriteHive(RegistryState& registry);
// A key below the root by its components, created (non-volatile) when missing; the caller holds the lock.
KeyNode* EnsureKeyPath(RegistryState& registry, std::initializer_list<std::u16string_view> components);
KeyNode* EnsureChild(KeyNode* parent, std::u16string_view name, bool isVolatile);
void SetValue(KeyNode* key, std::u16string_view name, ULONG type, const void* data, size_t size);
KeyValue* FindValue(KeyNode* key, std::u16string_view name);

// Gives a key in the tree its descriptor: a top key its default (the hives' roots SYSTEM's, HKLM\SOFTWARE,
// SYSTEM, SAM, HARDWARE and HKU\.DEFAULT the administrators' and read by the users, HKU\<SID> that user's),
// any other what its parent passes on, owned by the creator (NULL: the parent's owner). EnsureChild does it
// for the keys it makes; the caller holds the lock.
void AssignKeySecurity(KeyNode* node, const TokenBody* creator);
// The access check of a caller of user mode against the key's descriptor (the caller holds the lock).
NTSTATUS CheckKeyAccess(const KeyNode* node, const TokenBody& caller, ACCESS_MASK desired, ACCESS_MASK* granted);
// Whether a caller of user mode may create the key of the name below the parent: the parent's descriptor
// grants it KEY_CREATE_SUB_KEY, or the key is the caller's own hive "\Registry\User\<SID>", made on the
// first use of its HKEY_CURRENT_USER (the caller holds the lock).
bool MayCreateKey(const KeyNode* parent, std::u16string_view name, const TokenBody& caller);

} // namespace ntos
