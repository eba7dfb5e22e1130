/*
 * Picks the host folder a machine lives in. ChooseMachineFolder is for a machine of its own and
 * makes a fresh temporary folder when no name and no MEMHOST_FOLDER is given. RunningMachineFolder
 * finds a background machine's folder and never creates it.
 */
#include "MachineFolder.h"

#include <cstdlib>
#include <filesystem>

namespace machine {

std::string ChooseMachineFolder(const std::string& named) {
    if (!named.empty()) return named;
    const char* variable = std::getenv("MEMHOST_FOLDER");
    if (variable && *variable) return variable;
    // mkdtemp replaces the six X's in the string's own buffer, so the string then holds the
    // created path.
    std::string pattern = (std::filesystem::temp_directory_path() / "memhost-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return "";
    return pattern;
}

std::string RunningMachineFolder(const std::string& named) {
    namespace fs = std::filesystem;
    fs::path folder = named;
    const char* variable = std::getenv("MEMV_MACHINE");
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (folder.empty() && variable && *variable) folder = variable;
    // XDG_DATA_HOME counts only when it is an absolute path.
    if (folder.empty() && data && *data == '/') folder = fs::path(data) / "memv" / "machine";
    if (folder.empty() && home && *home) folder = fs::path(home) / ".local" / "share" / "memv" / "machine";
    if (folder.empty()) return "";
    std::error_code error;
    fs::path absolute = fs::absolute(folder, error);
    // A relative name resolves against the working directory, and "a/./b/../c" becomes "a/c".
    return error ? "" : absolute.lexically_normal().string();
}

} // namespace machine
