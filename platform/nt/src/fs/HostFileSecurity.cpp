// The security of host files: every file and folder of a drive has the descriptor of the folder rule that
// holds it, as a fresh Windows installation sets them up:
//   C:\Windows, C:\Users and the drive root: SYSTEM and Administrators full access, Users read and execute;
//   C:\ProgramData and C:\Users\Public: Users may also write;
//   C:\Users\<name>: SYSTEM, Administrators and that user full access;
//   the root of any other drive: SYSTEM and Administrators full access, Authenticated Users change.
// Opens by user-mode callers, and forced checks (IO_FORCE_ACCESS_CHECK), are checked against the calling
// thread's token.
#include "HostFiles.h"
#include "Security.h"

namespace ntos {
namespace {

#define ADMINS_AND_SYSTEM u"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)"

struct FolderRule {
    const char* Folder; // below the drive root, lower case; "" the root
    bool SystemDrive;
    const char16_t* Sddl;
};

// The most specific rule first.
const FolderRule kRules[] = {
    {"windows", true, ADMINS_AND_SYSTEM u"(A;OICI;GRGX;;;BU)"},
    {"programdata", true, ADMINS_AND_SYSTEM u"(A;OICI;GRGWGX;;;BU)"},
    {"users/public", true, ADMINS_AND_SYSTEM u"(A;OICI;GRGWGX;;;BU)"},
    {"users", true, ADMINS_AND_SYSTEM u"(A;OICI;GRGX;;;BU)"},
    {"", true, ADMINS_AND_SYSTEM u"(A;OICI;GRGX;;;BU)"},
    {"", false, ADMINS_AND_SYSTEM u"(A;OICI;GRGWGXSD;;;AU)"},
};

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    }
    return text;
}

bool Within(const std::string& path, const std::string& folder) {
    return folder.empty() || path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

// The descriptor of a host path in SDDL; empty when the path is on no drive.
std::u16string DescriptorOf(const std::string& hostPath) {
    for (char letter = 'A'; letter <= 'Z'; letter++) {
        std::string root = HostDriveFolder(K(), letter);
        if (root.empty() || !Within(hostPath, root)) continue;
        std::string relative = hostPath.size() > root.size() ? Lower(hostPath.substr(root.size() + 1)) : std::string();
        bool system = letter == 'C';
        // A profile folder belongs to the machine's user of its name; one of no user's is the machine's own.
        if (system && Within(relative, "users") && relative.size() > 6 && !Within(relative, "users/public")) {
            std::string name = hostPath.substr(root.size() + 7);
            name = name.substr(0, name.find('/'));
            std::string sid;
            if (!ExistingUserSidText(name, &sid)) return ADMINS_AND_SYSTEM;
            return std::u16string(ADMINS_AND_SYSTEM u"(A;OICI;GA;;;") + std::u16string(sid.begin(), sid.end()) + u")";
        }
        for (const FolderRule& rule : kRules) {
            if (rule.SystemDrive == system && Within(relative, rule.Folder)) return rule.Sddl;
        }
    }
    return {};
}

} // namespace

NTSTATUS CheckHostFileAccess(const std::string& hostPath, ACCESS_MASK desired, PIRP irp) {
    UNREFERENCED_PARAMETER(irp); // the create runs on the caller's thread: its token decides
    std::u16string sddl = DescriptorOf(hostPath);
    if (sddl.empty()) return STATUS_SUCCESS;
    DescriptorBytes descriptor;
    NTSTATUS status = SddlToDescriptor(sddl, &descriptor);
    if (!NT_SUCCESS(status)) return status;
    PVOID token = EffectiveToken(PsGetCurrentThread());
    static const TokenBody nobody{};
    ACCESS_MASK granted;
    status = AccessCheck(descriptor, token ? *TokenOf(token) : nobody, desired, FileType()->Mapping, &granted);
    if (token) Dereference(token);
    return status;
}

} // namespace ntos
