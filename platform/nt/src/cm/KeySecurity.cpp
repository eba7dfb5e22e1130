// The security of keys: the descriptors a fresh system gives the registry's top keys, what the keys below
// them inherit, and the access check of an open or a creation.
//
// The hive file keeps no descriptors: each boot gives the top keys their defaults again and every key below
// inherits from its parent, with the parent's owner; a key made while the machine runs is its creator's.
#include "Registry.h"
#include "Security.h"

namespace ntos {
namespace {

constexpr GENERIC_MAPPING kKeyMapping = {KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};

// "\Registry", "\Registry\Machine" and "\Registry\User": SYSTEM's, read by everyone; nothing passes on to
// the keys below, so nobody else creates keys right under them.
constexpr char16_t kRootSddl[] = u"O:SYG:SYD:P(A;;KA;;;SY)(A;;KR;;;WD)";
// HKLM\SOFTWARE, SYSTEM, SAM and HARDWARE, and HKU\.DEFAULT: the administrators' and SYSTEM's, read by
// the users, what an administrator makes there its maker's as well.
constexpr char16_t kMachineSddl[] = u"O:BAG:SYD:PAI(A;CIIO;KA;;;CO)(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)";

// The upper-case names of the keys with the machine's descriptor, below their hive's root.
struct TopKey {
    std::u16string_view Hive;
    std::u16string_view Name;
};
constexpr TopKey kMachineKeys[] = {
    {u"MACHINE", u"SOFTWARE"}, {u"MACHINE", u"SYSTEM"}, {u"MACHINE", u"SAM"},
    {u"MACHINE", u"HARDWARE"}, {u"USER", u".DEFAULT"},
};

// An empty descriptor would grant everything: a text that does not parse gives SYSTEM's alone.
DescriptorBytes FromSddl(std::u16string_view sddl) {
    DescriptorBytes descriptor;
    if (NT_SUCCESS(SddlToDescriptor(sddl, &descriptor)) && !descriptor.empty()) return descriptor;
    return InheritedDescriptor({}, true, SystemSid(), SystemSid(), kKeyMapping);
}

// A user's hive "\Registry\User\<SID>": that user's, SYSTEM's and the administrators'.
DescriptorBytes UserHiveDescriptor(const std::u16string& sid) {
    return FromSddl(u"O:" + sid + u"G:SYD:PAI(A;CI;KA;;;" + sid + u")(A;CI;KA;;;SY)(A;CI;KA;;;BA)");
}

bool IsSidName(const std::u16string& name) {
    SidBytes sid;
    return name.size() > 4 && name.compare(0, 4, u"S-1-") == 0 && ParseSid(name, &sid);
}

// The default descriptor of a key at the top of the tree; empty for a key that inherits.
DescriptorBytes DefaultDescriptor(const KeyNode* node) {
    if (!node->Parent) return FromSddl(kRootSddl);
    const KeyNode* hive = node->Parent;
    if (!hive->Parent) return FromSddl(kRootSddl);
    if (hive->Parent->Parent) return {};
    std::u16string hiveName = Upcase(hive->Name), name = Upcase(node->Name);
    for (const TopKey& top : kMachineKeys) {
        if (hiveName == top.Hive && name == top.Name) return FromSddl(kMachineSddl);
    }
    if (hiveName == u"USER" && IsSidName(name)) return UserHiveDescriptor(name);
    return {};
}

SidBytes OwnerOf(const DescriptorBytes& descriptor, bool group) {
    DescriptorParts parts;
    if (descriptor.empty() || !GetDescriptorParts((PVOID)descriptor.data(), &parts)) return SystemSid();
    PSID sid = group ? parts.Group : parts.Owner;
    return sid ? SidOf(sid) : SystemSid();
}

} // namespace

void AssignKeySecurity(KeyNode* node, const TokenBody* creator) {
    node->Security = DefaultDescriptor(node);
    if (!node->Security.empty() || !node->Parent) return;
    const DescriptorBytes& parent = node->Parent->Security;
    SidBytes owner = creator ? TokenDefaultOwner(*creator) : OwnerOf(parent, false);
    SidBytes group = creator ? TokenPrimaryGroup(*creator) : OwnerOf(parent, true);
    node->Security = InheritedDescriptor(parent, true, owner, group, kKeyMapping);
}

bool MayCreateKey(const KeyNode* parent, std::u16string_view name, const TokenBody& caller) {
    ACCESS_MASK granted;
    if (NT_SUCCESS(CheckKeyAccess(parent, caller, KEY_CREATE_SUB_KEY, &granted))) return true;
    if (!parent->Parent || parent->Parent->Parent || Upcase(parent->Name) != u"USER" || caller.User.empty())
        return false;
    std::string own = SidText(caller.User);
    return Upcase(name) == Upcase(std::u16string(own.begin(), own.end()));
}

NTSTATUS CheckKeyAccess(const KeyNode* node, const TokenBody& caller, ACCESS_MASK desired, ACCESS_MASK* granted) {
    // A key always has a descriptor; a thread without a token passes no check.
    if (caller.User.empty()) return STATUS_ACCESS_DENIED;
    return AccessCheck(node->Security, caller, desired, kKeyMapping, granted);
}

} // namespace ntos
