// Names of host files: UTF-8 on the host, case-insensitive and case-preserving for callers, with an 8.3
// name ("PROGRA~1") generated from its directory's listing for every name that is not a valid 8.3 name;
// paths below the volume root resolved to host paths.
#include "HostVolume.h"

#include <ntimage.h>
#include <nt/zerodata.h>

#include <sim/HostDrives.h>
#include <sim/Process.h>
#include <sim/Verifier.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

namespace ntos {
namespace hostfs {

namespace {

bool PrintableShortNameCharacter(char16_t c) {
    if (c >= 0x80 || c <= 0x20) return false;
    return !std::strchr("\"*+,./:;<=>?[\\]|", (char)c);
}

// Text conversions: host names are UTF-8. A Windows name may hold a surrogate without its pair; it is written
// as the three bytes of its own value (as WTF-8 does), so that every name maps to a host name of its own and
// back.
std::string ToUtf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string FromUtf8(std::string_view text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        uint8_t b = (uint8_t)text[i];
        uint32_t c;
        int extra;
        if (b < 0x80) {
            c = b;
            extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else {
            c = b & 0x07;
            extra = 3;
        }
        i++;
        for (int k = 0; k < extra && i < text.size(); k++, i++) c = (c << 6) | ((uint8_t)text[i] & 0x3F);
        if (c >= 0x10000) {
            c -= 0x10000;
            out += (char16_t)(0xD800 + (c >> 10));
            out += (char16_t)(0xDC00 + (c & 0x3FF));
        } else {
            out += (char16_t)c;
        }
    }
    return out;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) return false;
    }
    return true;
}

bool ValidComponent(std::u16string_view name) {
    if (name.empty() || name.size() > 255) return false;
    for (char16_t c : name) {
        if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'/' || c == u'|' || c == u'?' ||
            c == u'*' || c == u'\\')
            return false;
    }
    return true;
}

// 8.3 names.
bool IsValidShortName(std::u16string_view name) {
    if (name == u"." || name == u"..") return true;
    size_t dot = name.find(u'.');
    std::u16string_view base = name.substr(0, dot);
    std::u16string_view ext = dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
    if (dot != std::u16string_view::npos && (ext.empty() || ext.find(u'.') != std::u16string_view::npos)) return false;
    for (char16_t c : base)
        if (!PrintableShortNameCharacter(c)) return false;
    for (char16_t c : ext)
        if (!PrintableShortNameCharacter(c)) return false;
    return true;
}

// The base and extension a short name is generated from: upper-cased, without characters 8.3 names cannot
// hold; the extension is the text after the last dot.
void ShortNameParts(std::u16string_view name, std::u16string* base, std::u16string* ext) {
    size_t dot = name.rfind(u'.');
    std::u16string_view b = dot == std::u16string_view::npos || dot == 0 ? name : name.substr(0, dot);
    std::u16string_view e = dot == std::u16string_view::npos || dot == 0 ? std::u16string_view() : name.substr(dot + 1);
    base->clear();
    ext->clear();
    for (char16_t c : b) {
        if (PrintableShortNameCharacter(c))
            *base += RtlUpcaseUnicodeChar(c);
        else if (c >= 0x80)
            *base += u'_';
    }
    for (char16_t c : e) {
        if (ext->size() < 3 && PrintableShortNameCharacter(c)) *ext += RtlUpcaseUnicodeChar(c);
    }
    if (base->empty()) base->assign(1, u'_'); // (assign, not = u"_": GCC 12 misreads that as an overlapping copy)
}

} // namespace

// Lists a host directory with its generated short names, in host order sorted by name so that the
// numbering is stable while the directory does not change.
std::vector<DirectoryEntry> ListDirectory(const std::string& hostPath) {
    std::vector<DirectoryEntry> entries;
    DIR* dir = opendir(hostPath.c_str());
    if (!dir) return entries;
    while (dirent* d = readdir(dir)) {
        if (!std::strcmp(d->d_name, ".") || !std::strcmp(d->d_name, "..")) continue;
        entries.push_back({FromUtf8(d->d_name), {}, hostPath + "/" + d->d_name});
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.Name < b.Name; });
    std::map<std::u16string, int> used;
    for (auto& e : entries) {
        if (IsValidShortName(e.Name)) continue;
        std::u16string base, ext;
        ShortNameParts(e.Name, &base, &ext);
        std::u16string key = base.substr(0, 6) + u"." + ext;
        int n = ++used[key];
        std::u16string suffix = u"~";
        for (char c : std::to_string(n)) suffix += (char16_t)c;
        std::u16string shortName = base.substr(0, 8 - suffix.size()) + suffix;
        if (!ext.empty()) shortName += u"." + ext;
        e.ShortName = shortName;
    }
    return entries;
}

namespace {

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
}

// Whether a host name (UTF-8) is the wanted name without case. Two ASCII names compare byte by byte, their
// letters folded; any other pair by the Windows up-case of each character.
bool HostNameIs(const char* host, std::string_view wantedUtf8, bool wantedAscii, std::u16string_view wanted) {
    const std::string_view name(host);
    if (wantedAscii && IsAscii(name)) {
        if (name.size() != wantedUtf8.size()) return false;
        for (size_t i = 0; i < name.size(); i++) {
            char a = name[i], b = wantedUtf8[i];
            if (a >= 'a' && a <= 'z') a = (char)(a - 32);
            if (b >= 'a' && b <= 'z') b = (char)(b - 32);
            if (a != b) return false;
        }
        return true;
    }
    return EqualNoCase(FromUtf8(name), wanted);
}

// Finds a name in a host directory, by long name first, then by short name. The long names are matched in
// one pass over the directory, and of several that match (a host directory may hold names that differ only
// in case) the first in the listing's order wins; the listing with its short names is made only when no
// long name matches. The entry found has its long name and host path.
bool FindInDirectory(const std::string& hostDir, std::u16string_view name, DirectoryEntry* found) {
    DIR* dir = opendir(hostDir.c_str());
    if (!dir) return false;
    const std::string wantedUtf8 = ToUtf8(name);
    const bool wantedAscii = IsAscii(wantedUtf8);
    bool matched = false;
    while (dirent* d = readdir(dir)) {
        if (!std::strcmp(d->d_name, ".") || !std::strcmp(d->d_name, "..")) continue;
        if (!HostNameIs(d->d_name, wantedUtf8, wantedAscii, name)) continue;
        std::u16string longName = FromUtf8(d->d_name);
        if (matched && !(longName < found->Name)) continue;
        *found = {std::move(longName), {}, hostDir + "/" + d->d_name};
        matched = true;
    }
    closedir(dir);
    if (matched) return true;
    for (auto& e : ListDirectory(hostDir)) {
        if (!e.ShortName.empty() && EqualNoCase(e.ShortName, name)) {
            *found = e;
            return true;
        }
    }
    return false;
}

std::vector<std::u16string> Components(std::u16string_view path) {
    std::vector<std::u16string> parts;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == u'\\') i++;
        size_t j = path.find(u'\\', i);
        if (j == std::u16string_view::npos) j = path.size();
        if (j > i) parts.emplace_back(path.substr(i, j - i));
        i = j;
    }
    return parts;
}

} // namespace

// Resolves a path below the volume root; the parent directories must exist.
NTSTATUS Resolve(HostVolume* v, std::u16string_view path, Resolved* r) {
    auto parts = Components(path);
    std::string host = v->Root;
    std::u16string longPath;
    for (size_t i = 0; i < parts.size(); i++) {
        if (!ValidComponent(parts[i])) return STATUS_OBJECT_NAME_INVALID;
        bool last = i + 1 == parts.size();
        DirectoryEntry e;
        if (!FindInDirectory(host, parts[i], &e)) {
            if (!last) return STATUS_OBJECT_PATH_NOT_FOUND;
            r->ParentHost = host;
            r->Leaf = parts[i];
            r->HostPath = host + "/" + ToUtf8(parts[i]);
            r->LongPath = longPath + u"\\" + parts[i];
            r->Exists = false;
            return STATUS_SUCCESS;
        }
        struct stat st;
        if (!last && (stat(e.HostPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) return STATUS_OBJECT_PATH_NOT_FOUND;
        if (last) {
            r->ParentHost = host;
            r->Leaf = e.Name;
        }
        host = e.HostPath;
        longPath += u"\\" + e.Name;
    }
    if (parts.empty()) {
        r->ParentHost.clear();
        r->Leaf.clear();
    }
    r->HostPath = host;
    r->LongPath = longPath.empty() ? u"\\" : longPath;
    r->Exists = true;
    return STATUS_SUCCESS;
}

} // namespace hostfs
} // namespace ntos
