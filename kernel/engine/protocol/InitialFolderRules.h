// What an initial folder of a volume may be: a path below the volume's root, as stored disks carry them and
// programs create them. Shared by the engine and user-mode programs, so that both refuse the same paths.
#pragma once

#include <stddef.h>

// The longest component a file system's directory entry holds, in characters.
#define INITIAL_FOLDER_MAX_COMPONENT 255u

// A backslash, then one or more components separated by single backslashes. Refused: no component, an
// empty one (a doubled or trailing backslash), "." and "..", a component longer than
// INITIAL_FOLDER_MAX_COMPONENT, control characters, and the characters no file name may hold, among them
// ':' (a stream name) and '/'.
constexpr bool IsInitialFolderValid(const char16_t* Path, size_t Length) {
    if (!Path || Length < 2 || Path[0] != u'\\') return false;
    size_t start = 1;
    for (size_t at = 1; at <= Length; at++) {
        if (at < Length && Path[at] != u'\\') {
            char16_t c = Path[at];
            if (c < 0x20 || c == u'"' || c == u'*' || c == u'/' || c == u':' || c == u'<' || c == u'>' || c == u'?' ||
                c == u'|')
                return false;
            continue;
        }
        size_t length = at - start;
        if (length == 0 || length > INITIAL_FOLDER_MAX_COMPONENT) return false;
        if (Path[start] == u'.' && (length == 1 || (length == 2 && Path[start + 1] == u'.'))) return false;
        start = at + 1;
    }
    return true;
}
