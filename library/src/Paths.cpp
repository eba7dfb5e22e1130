// Paths and letters as the requests carry them.
#include "LibraryState.h"

#include <cstring>

// A null text has length 0, the same as an empty one.
size_t Length16(const char16_t* text) {
    size_t length = 0;
    while (text && text[length]) length++;
    return length;
}

char16_t* ToNtPath(const char16_t* path) {
    size_t length = Length16(path);
    if (length == 0) return nullptr;
    static const char16_t kPrefix[] = u"\\??\\";
    size_t prefix = path[0] == u'\\' ? 0 : 4;
    auto* out = static_cast<char16_t*>(HeapBlock((prefix + length + 1) * sizeof(char16_t)));
    if (!out) return nullptr;
    std::memcpy(out, kPrefix, prefix * sizeof(char16_t));
    std::memcpy(out + prefix, path, length * sizeof(char16_t));
    return out;
}

// CharUpperW, given a value under 0x10000 in place of a pointer, upper-cases that single character
// and returns it in the low word.
WCHAR UpperLetter(WCHAR letter) { return (WCHAR)(ULONG_PTR)CharUpperW((LPWSTR)(ULONG_PTR)letter); }

bool NtPathOf(const char16_t* path, char16_t** ntPath) {
    // A null or empty path gives ERROR_INVALID_NAME; a null result from ToNtPath after this can
    // only be a heap failure.
    if (Length16(path) == 0) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    *ntPath = ToNtPath(path);
    return *ntPath != nullptr;
}
