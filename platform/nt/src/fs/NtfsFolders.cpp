#include "VolumeFolders.h"

namespace ntos {

std::unique_ptr<VolumeFolders> MakeNtfsFolders(DiskAccess, const BootSectorFacts&) { return nullptr; }

} // namespace ntos
