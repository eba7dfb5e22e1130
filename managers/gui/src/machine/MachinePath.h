#pragma once
// Paths of the machine ("C:\Images\disk.img", "\\server\share\disk.img"): their form by Windows' rules, which
// take both "\" and "/" as delimiters whatever the host's rules are, and whether a file is there.
#include <string>

// A drive letter, a colon and a delimiter, or two leading delimiters.
bool IsAbsoluteMachinePath(const std::string& path);
// The drive part, upper-cased, followed by "\": "C:\" for "c:/x.img", "\\SRV\SHARE\" for "\\srv\share\x.img";
// just "\" when the path has none.
std::string MachineDriveRoot(const std::string& path);
// The folder holding the path, without a trailing delimiter except a drive's root ("C:\Images" for
// "C:\Images\a.img", "C:\" for "C:\Images"); empty for a root, which has none.
std::string MachineParentFolder(const std::string& path);
// A typed name read from the folder: an absolute path as it is, "\x" on the folder's drive, anything else
// below the folder; "/" becomes "\", "." and ".." components are resolved (never above the root) and a
// trailing delimiter is dropped except a root's.
std::string ResolveMachinePath(const std::string& folder, const std::string& typed);
// A file (not a folder) of that name is there, links followed. A name the machine cannot tell about (access
// to its folder denied) counts as there: whoever opens it next reports the real error.
bool MachineFileExists(const std::string& path);
