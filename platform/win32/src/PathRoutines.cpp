// shlwapi's path routines, on DOS paths as text only (PathFileExistsW asks the file system).
#include "Win32Internal.h"

#include <shlwapi.h>

#include <vector>

namespace {

// Both '\' and '/' count as separators here, in RootLength, in Canonical and in PathCombineW.
bool IsSlash(WCHAR c) { return c == u'\\' || c == u'/'; }

// The length of the root the path starts with: "X:\" (3), "X:" (2), "\\server\share\" (its length),
// "\" (1), none (0).
size_t RootLength(std::u16string_view p) {
    // A drive root takes precedence: "C:\x" gives 3 and "C:x" gives 2, so a drive-relative path
    // keeps its "C:" prefix unchanged.
    if (p.size() >= 2 && p[1] == u':') return p.size() >= 3 && IsSlash(p[2]) ? 3 : 2;
    // In a UNC path, the server and share names both belong to the root. For "\\srv\sh\d", the
    // first pass stops after the '\' at index 5, so at is 6. The second pass stops after index 8,
    // so at is 9 and the root is "\\srv\sh\". With no slash after the share, at stops at the end
    // of the string.
    if (p.size() >= 2 && IsSlash(p[0]) && IsSlash(p[1])) {
        size_t at = 2;
        for (int parts = 0; parts < 2 && at < p.size(); parts++) {
            while (at < p.size() && !IsSlash(p[at])) at++;
            if (at < p.size()) at++;
        }
        return at;
    }
    // A single leading slash gives a root of 1, and a relative path gives 0.
    return !p.empty() && IsSlash(p[0]) ? 1 : 0;
}

// The root kept as it stands, then the components with "." dropped and ".." taking the one before away.
std::u16string Canonical(std::u16string_view path) {
    size_t root = RootLength(path);
    std::vector<std::u16string_view> parts;
    size_t start = root;
    // The loop runs through i == size, so the last component is closed like any other.
    for (size_t i = root; i <= path.size(); i++) {
        if (i < path.size() && !IsSlash(path[i])) continue;
        std::u16string_view part = path.substr(start, i - start);
        start = i + 1;
        if (part == u".") continue;
        if (part == u"..") {
            // A ".." with nothing left before it is dropped, so "C:\..\a" comes out as "C:\a".
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        // Empty components from doubled slashes are dropped, except the last one. For "C:\a\",
        // that final empty part keeps the trailing backslash and gives "C:\a\".
        if (!part.empty() || i == path.size()) parts.push_back(part);
    }
    std::u16string out(path.substr(0, root));
    for (size_t i = 0; i < parts.size(); i++) {
        if (i) out += u'\\';
        out += parts[i];
    }
    // A relative path that cancels out completely, such as "a\..", becomes "\".
    if (out.empty() && root == 0) out = u"\\";
    return out;
}

} // namespace

extern "C" LPWSTR WINAPI PathCombineW(LPWSTR pszDest, LPCWSTR pszDir, LPCWSTR pszFile) {
    if (!pszDest) return nullptr;
    // If both inputs are null, the destination is emptied and the call fails.
    if (!pszDir && !pszFile) {
        pszDest[0] = 0;
        return nullptr;
    }
    std::u16string_view dir = pszDir ? pszDir : u"", file = pszFile ? pszFile : u"";
    std::u16string joined;
    if (file.empty()) {
        joined = dir;
    } else if (dir.empty() || (file.size() >= 2 && (file[1] == u':' || (IsSlash(file[0]) && IsSlash(file[1]))))) {
        joined = file;
    } else if (IsSlash(file[0])) {
        size_t root = RootLength(dir);
        std::u16string_view base = dir.substr(0, root);
        while (!base.empty() && IsSlash(base.back())) base.remove_suffix(1);
        joined = std::u16string(base) + std::u16string(file);
    } else {
        joined = std::u16string(dir);
        // dir is not empty on this branch, so back() is valid.
        if (!IsSlash(joined.back())) joined += u'\\';
        joined += file;
    }
    std::u16string result = Canonical(joined);
    // The result and its zero must fit in MAX_PATH units, which is the size pszDest is assumed to
    // have. A longer result leaves an empty string.
    if (result.size() >= MAX_PATH) {
        pszDest[0] = 0;
        return nullptr;
    }
    std::copy(result.begin(), result.end(), pszDest);
    pszDest[result.size()] = 0;
    return pszDest;
}

extern "C" BOOL WINAPI PathAppendW(LPWSTR pszPath, LPCWSTR pszMore) {
    if (!pszPath || !pszMore) return FALSE;
    // A UNC path appended stays one; any other loses its leading backslashes.
    if (!(IsSlash(pszMore[0]) && IsSlash(pszMore[1]))) {
        while (IsSlash(*pszMore)) pszMore++;
    }
    // pszPath is both dir and the destination of PathCombineW, so it is copied first; otherwise
    // the view would be read while the destination is overwritten.
    std::u16string dir(pszPath);
    return PathCombineW(pszPath, dir.c_str(), pszMore) ? TRUE : FALSE;
}

extern "C" LPWSTR WINAPI PathFindFileNameW(LPCWSTR pszPath) {
    if (!pszPath) return nullptr;
    LPCWSTR name = pszPath;
    for (LPCWSTR p = pszPath; *p; p++) {
        // The name starts after the last slash or colon that is followed by a non-slash. For
        // "C:\a\b\", that returns "b\".
        if ((IsSlash(*p) || *p == u':') && p[1] && !IsSlash(p[1])) name = p + 1;
    }
    return const_cast<LPWSTR>(name);
}

extern "C" BOOL WINAPI PathFileExistsW(LPCWSTR pszPath) {
    return pszPath && GetFileAttributesW(pszPath) != INVALID_FILE_ATTRIBUTES;
}

extern "C" LPWSTR WINAPI StrStrIW(LPCWSTR pszFirst, LPCWSTR pszSearch) {
    if (!pszFirst || !pszSearch) return nullptr;
    // Only ASCII a–z are folded to upper case; other characters must match exactly.
    auto upper = [](WCHAR c) { return c >= u'a' && c <= u'z' ? (WCHAR)(c - 32) : c; };
    size_t length = std::char_traits<char16_t>::length(pszSearch);
    for (LPCWSTR p = pszFirst; *p; p++) {
        size_t i = 0;
        while (i < length && p[i] && upper(p[i]) == upper(pszSearch[i])) i++;
        if (i == length) return const_cast<LPWSTR>(p);
    }
    // This is reached for an empty search string only when pszFirst is itself empty. Otherwise the
    // first loop pass returns pszFirst.
    return length == 0 ? const_cast<LPWSTR>(pszFirst) : nullptr;
}
