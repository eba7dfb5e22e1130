#include "VolumeFolders.h"

namespace ntos {

std::unique_ptr<VolumeFolders> MakeExFatFolders(DiskAccess, const BootSectorFacts&) { return nullptr; }

} // namespace ntos
