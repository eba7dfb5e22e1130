// DOS names of files and devices turned into NT names.
#include "Win32Internal.h"

namespace win32 {

namespace {
bool IsSlash(WCHAR c) { return c == u'\\' || c == u'/'; }
bool IsDriveLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

std::u16string WithBackslashes(std::u16string_view text) {
    std::u16string out(text);
    for (WCHAR& c : out) {
        if (c == u'/') c = u'\\';
    }
    return out;
}
} // namespace

bool DosPathToNtPath(LPCWSTR path, std::u16string* ntPath) {
    if (!path || !path[0]) return false;
    std::u16string_view p(path);
    // "\\?\X" is passed on as it stands; "\\.\X" names a device.
    if (p.size() >= 4 && p[0] == u'\\' && p[1] == u'\\' && p[2] == u'?' && p[3] == u'\\') {
        *ntPath = u"\\??\\" + std::u16string(p.substr(4));
        return p.size() > 4;
    }
    if (p.size() >= 4 && IsSlash(p[0]) && IsSlash(p[1]) && p[2] == u'.' && IsSlash(p[3])) {
        *ntPath = u"\\??\\" + WithBackslashes(p.substr(4));
        return p.size() > 4;
    }
    if (p.size() >= 3 && IsSlash(p[0]) && IsSlash(p[1])) {
        *ntPath = u"\\??\\UNC\\" + WithBackslashes(p.substr(2));
        return true;
    }
    if (p.size() >= 2 && IsDriveLetter(p[0]) && p[1] == u':') {
        // "X:" alone is the drive's root here: the machine's programs have no current folder per drive.
        if (p.size() == 2) {
            *ntPath = u"\\??\\" + std::u16string(p) + u"\\";
            return true;
        }
        if (IsSlash(p[2])) {
            *ntPath = u"\\??\\" + WithBackslashes(p);
            return true;
        }
    }
    return false;
}

UNICODE_STRING Counted(const std::u16string& text) {
    USHORT bytes = (USHORT)(text.size() * sizeof(WCHAR));
    return {bytes, bytes, const_cast<PWCHAR>(text.c_str())};
}

NTSTATUS OpenShared(const std::u16string& ntPath, ACCESS_MASK access, ULONG options, HANDLE* handle) {
    UNICODE_STRING name = Counted(ntPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    return NtOpenFile(handle, access, &attributes, &iosb, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      options);
}

} // namespace win32
