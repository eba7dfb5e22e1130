#include "MachineFolder.h"

#include <cstdlib>
#include <filesystem>

namespace machine {

std::string ChooseMachineFolder(const std::string& named) {
    if (!named.empty()) return named;
    const char* variable = std::getenv("MEMHOST_FOLDER");
    if (variable && *variable) return variable;
    std::string pattern = (std::filesystem::temp_directory_path() / "memhost-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return "";
    return pattern;
}

} // namespace machine
