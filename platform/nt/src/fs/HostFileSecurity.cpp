// The security of host files. The folders a fresh Windows installation sets up have its descriptors:
//   C:\Windows, C:\Users and the drive root: SYSTEM and Administrators full access, Users read and execute;
//   C:\ProgramData and C:\Users\Public: also, for Users, creating files and folders (this folder and the
//     folders below), and full access for the creator of what is made in them (CREATOR OWNER);
//   C:\Users\<name>: SYSTEM, Administrators and that user full access;
//   the root of any other drive: SYSTEM and Administrators full access, Authenticated Users change.
// A file or folder created through the file system is owned by its creator's token (SYSTEM, the
// Administrators group for an administrator, else the user) and inherits its DACL from its folder; that
// descriptor is kept in the machine's folder ("security/<letter>"), by host path and host file, and moves
// with the file. Anything else (made by the system, or on the host) takes its folder's inheritance as if the
// system had made it.
#include "HostVolume.h"
#include "Security.h"

#include <sim/HostDrives.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ntos {
namespace hostfs {
namespace {

#define SYSTEM_OWNED u"O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
#define USERS_READ u"(A;OICI;0x1200a9;;;BU)"
#define USERS_ADD u"(A;CI;0x100116;;;BU)(A;OICIIO;FA;;;CO)"

struct FolderRule {
    const char* Folder; // below the drive root, lower case; "" the root
    bool SystemDrive;
    const char16_t* Sddl;
};

const FolderRule kRules[] = {
    {"windows", true, SYSTEM_OWNED USERS_READ},
    {"programdata", true, SYSTEM_OWNED USERS_READ USERS_ADD},
    {"users/public", true, SYSTEM_OWNED USERS_READ USERS_ADD},
    {"users", true, SYSTEM_OWNED USERS_READ},
    {"", true, SYSTEM_OWNED USERS_READ},
    {"", false, SYSTEM_OWNED u"(A;OICI;0x1301bf;;;AU)"},
};

const GENERIC_MAPPING& Mapping() { return FileType()->Mapping; }

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    }
    return text;
}

// The host path below the volume's root ("" the root itself).
std::string Relative(HostVolume* v, const std::string& hostPath) {
    return hostPath.size() > v->Root.size() ? hostPath.substr(v->Root.size() + 1) : std::string();
}

std::string Parent(const std::string& hostPath) { return hostPath.substr(0, hostPath.rfind('/')); }

// The descriptor a set-up folder has of its own, in SDDL; empty for any other path.
std::u16string RuleSddl(HostVolume* v, const std::string& relative) {
    const bool system = v->Letter == 'C';
    const std::string lower = Lower(relative);
    // A profile folder belongs to the machine's user of its name; one of no user's is the machine's own.
    if (system && lower.starts_with("users/") && lower.find('/', 6) == std::string::npos && lower != "users/public") {
        std::string sid;
        if (!ExistingUserSidText(relative.substr(6), &sid)) return SYSTEM_OWNED;
        return std::u16string(SYSTEM_OWNED u"(A;OICI;FA;;;") + std::u16string(sid.begin(), sid.end()) + u")";
    }
    for (const FolderRule& rule : kRules) {
        if (rule.SystemDrive == system && lower == rule.Folder) return rule.Sddl;
    }
    return {};
}

// Which host file a path names now: its inode number and birth time (none: 0, 0).
std::pair<uint64_t, uint64_t> Identity(const std::string& hostPath) {
    struct statx sx;
    if (statx(AT_FDCWD, hostPath.c_str(), 0, STATX_INO | STATX_BTIME, &sx) != 0) return {0, 0};
    uint64_t born =
        (sx.stx_mask & STATX_BTIME) ? (uint64_t)sx.stx_btime.tv_sec * 1000000000u + sx.stx_btime.tv_nsec : 0;
    return {sx.stx_ino, born};
}

bool Names(const StoredSecurity& kept, const std::string& hostPath) {
    return Identity(hostPath) == std::pair<uint64_t, uint64_t>(kept.Index, kept.Born);
}

StoredSecurity Record(const std::string& hostPath, DescriptorBytes descriptor) {
    auto [index, born] = Identity(hostPath);
    return StoredSecurity{index, born, std::move(descriptor)};
}

// The descriptor of a host path: its record, its set-up folder's own, or its folder's inheritance; empty
// for a path of no descriptor (none: everything is granted).
DescriptorBytes Effective(HostVolume* v, std::string hostPath) {
    std::lock_guard<std::recursive_mutex> guard(v->Lock);
    std::vector<bool> below; // folder or not, of each level under the one that has a descriptor, deepest first
    DescriptorBytes descriptor;
    for (;;) {
        struct stat st;
        const bool exists = stat(hostPath.c_str(), &st) == 0;
        const std::string relative = Relative(v, hostPath);
        auto kept = v->Security.find(relative);
        if (exists && kept != v->Security.end() && Names(kept->second, hostPath)) {
            descriptor = kept->second.Descriptor;
            break;
        }
        if (std::u16string sddl = RuleSddl(v, relative); !sddl.empty()) {
            SddlToDescriptor(sddl, &descriptor);
            break;
        }
        if (relative.empty()) break;
        below.push_back(exists && S_ISDIR(st.st_mode));
        hostPath = Parent(hostPath);
    }
    for (auto level = below.rbegin(); level != below.rend(); ++level)
        descriptor = InheritedDescriptor(descriptor, *level, SystemSid(), SystemSid(), Mapping());
    return descriptor;
}

ACCESS_MASK Granted(const DescriptorBytes& descriptor, const TokenBody& token) {
    ACCESS_MASK granted = 0;
    return NT_SUCCESS(AccessCheck(descriptor, token, MAXIMUM_ALLOWED, Mapping(), &granted)) ? granted : 0;
}

// An existing file or folder's rights, with what its folder gives over what it holds.
NTSTATUS CheckExisting(HostVolume* v, const std::string& hostPath, const std::string& parent, const TokenBody& token,
                       ACCESS_MASK wanted) {
    // The audit list's right comes with the security privilege, whatever the descriptor says.
    if ((wanted & ACCESS_SYSTEM_SECURITY) && !HoldsPrivilege(token, SE_SECURITY_PRIVILEGE))
        return STATUS_PRIVILEGE_NOT_HELD;
    ACCESS_MASK missing = wanted & ~ACCESS_SYSTEM_SECURITY & ~Granted(Effective(v, hostPath), token);
    if ((missing & (DELETE | FILE_READ_ATTRIBUTES)) && !parent.empty()) {
        ACCESS_MASK folder = Granted(Effective(v, parent), token);
        if (folder & FILE_DELETE_CHILD) missing &= ~DELETE;
        if (folder & FILE_LIST_DIRECTORY) missing &= ~FILE_READ_ATTRIBUTES;
    }
    return missing ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

NTSTATUS CheckAdd(HostVolume* v, const std::string& folder, const TokenBody& token, bool directory) {
    const ACCESS_MASK need = directory ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE;
    return (Granted(Effective(v, folder), token) & need) == need ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

std::string Hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool FromHex(const std::string& hex, std::string* text) {
    if (hex.size() % 2) return false;
    text->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int value = 0;
        for (char c : {hex[i], hex[i + 1]}) {
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            value = value * 16 + digit;
        }
        *text += (char)value;
    }
    return true;
}

constexpr const char* kHeader = "host file security 1";

// Written whole to a new file that then takes the old one's place: a power cut leaves one or the other.
void Save(HostVolume* v) {
    if (v->SecurityFile.empty()) return;
    const std::string temporary = v->SecurityFile + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out) return;
        out << kHeader << '\n';
        for (const auto& [relative, kept] : v->Security) {
            std::u16string sddl = DescriptorToSddl(kept.Descriptor);
            out << kept.Index << ' ' << kept.Born << ' ' << (relative.empty() ? "-" : Hex(relative)) << ' '
                << std::string(sddl.begin(), sddl.end()) << '\n';
        }
        if (!out.flush()) return;
    }
    std::error_code ignored;
    std::filesystem::rename(temporary, v->SecurityFile, ignored);
}

} // namespace

// Records of files that are gone, or were replaced on the host, are dropped.
void LoadSecurity(HostVolume* v, const std::string& file) {
    std::lock_guard<std::recursive_mutex> guard(v->Lock);
    v->SecurityFile = file;
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line) || line != kHeader) return;
    bool dropped = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        StoredSecurity kept;
        std::string path, sddl, relative;
        fields >> kept.Index >> kept.Born >> path >> sddl;
        if (!fields || (path != "-" && !FromHex(path, &relative)) ||
            !NT_SUCCESS(SddlToDescriptor(std::u16string(sddl.begin(), sddl.end()), &kept.Descriptor)) ||
            !Names(kept, relative.empty() ? v->Root : v->Root + "/" + relative)) {
            dropped = true;
            continue;
        }
        v->Security[relative] = std::move(kept);
    }
    if (dropped) Save(v);
}

NTSTATUS CheckCreateAccess(HostVolume* v, const Resolved& r, ACCESS_MASK access, ULONG disposition, bool directory) {
    const TokenBody token = CallerTokenBody();
    if (!r.Exists) {
        // An open of what is not there fails as not found.
        if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE || r.Leaf.empty()) return STATUS_SUCCESS;
        return CheckAdd(v, r.ParentHost, token, directory);
    }
    ACCESS_MASK wanted = access;
    if (disposition == FILE_SUPERSEDE) wanted |= DELETE;
    if (disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF) wanted |= FILE_WRITE_DATA;
    return CheckExisting(v, r.HostPath, r.ParentHost, token, wanted);
}

NTSTATUS CheckRenameAccess(HostVolume* v, const Resolved& target, bool directory, bool replace) {
    const TokenBody token = CallerTokenBody();
    NTSTATUS status = CheckAdd(v, target.ParentHost, token, directory);
    if (NT_SUCCESS(status) && target.Exists && replace)
        status = CheckExisting(v, target.HostPath, target.ParentHost, token, DELETE);
    return status;
}

void RecordCreated(HostVolume* v, const std::string& hostPath, bool directory) {
    const TokenBody token = CallerTokenBody();
    const SidBytes owner = token.User.empty() ? SystemSid() : TokenDefaultOwner(token);
    const SidBytes group = token.User.empty() ? SystemSid() : TokenPrimaryGroup(token);
    std::lock_guard<std::recursive_mutex> guard(v->Lock);
    const std::string relative = Relative(v, hostPath);
    bool had = v->Security.erase(relative) > 0;
    // What the system makes is what a file without a record is taken to be: no record needed.
    if (owner == SystemSid() && group == SystemSid()) {
        if (had) Save(v);
        return;
    }
    v->Security[relative] =
        Record(hostPath, InheritedDescriptor(Effective(v, Parent(hostPath)), directory, owner, group, Mapping()));
    Save(v);
}

void ForgetSecurity(HostVolume* v, const std::string& hostPath) {
    std::lock_guard<std::recursive_mutex> guard(v->Lock);
    if (v->Security.erase(Relative(v, hostPath))) Save(v);
}

std::vector<uint8_t> HostDescriptor(HostVolume* v, const std::string& hostPath) { return Effective(v, hostPath); }

void MoveSecurity(HostVolume* v, const std::string& from, const std::string& to, const std::vector<uint8_t>& kept) {
    std::lock_guard<std::recursive_mutex> guard(v->Lock);
    const std::string source = Relative(v, from), target = Relative(v, to);
    auto under = [](const std::string& path, const std::string& folder) {
        return path == folder ||
               (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
    };
    std::map<std::string, StoredSecurity> moved;
    for (auto it = v->Security.begin(); it != v->Security.end();) {
        if (under(it->first, source)) {
            if (it->first != source) moved[target + it->first.substr(source.size())] = std::move(it->second);
            it = v->Security.erase(it);
        } else if (under(it->first, target)) {
            it = v->Security.erase(it); // what the move replaced
        } else {
            ++it;
        }
    }
    v->Security.merge(moved);
    // The file keeps the descriptor it had; a record says so where its new folder would say otherwise.
    if (Effective(v, to) != kept) v->Security[target] = Record(to, kept);
    Save(v);
}

} // namespace hostfs
} // namespace ntos

namespace sim {

std::u16string HostFileSddl(const std::u16string& path) {
    using namespace ntos::hostfs;
    ntos::Kernel* k = ntos::CurrentKernel();
    if (!k || !k->HostFiles || path.size() < 2 || path[1] != u':') return {};
    char letter = (char)(path[0] & ~0x20);
    for (HostVolume* v : k->HostFiles->Volumes) {
        if (v->Letter != letter) continue;
        Resolved r;
        if (!NT_SUCCESS(Resolve(v, path.substr(2), &r)) || !r.Exists) return {};
        return ntos::DescriptorToSddl(HostDescriptor(v, r.HostPath));
    }
    return {};
}

} // namespace sim
