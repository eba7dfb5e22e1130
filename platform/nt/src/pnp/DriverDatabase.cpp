// Which drivers drive a device: a root-enumerated device names its service in its Enum key; any other is
// matched by its hardware ids, then its compatible ids, in the driver database (CriticalDeviceDatabase),
// whose entries name the service and the filters. Drivers are the started driver objects of services: one
// whose DriverEntry still runs is not started yet, and is offered the device when it returns.
#include "PnpManager.h"

#include <algorithm>

namespace ntos {
namespace {

const char16_t kEnum[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
const char16_t kDatabase[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\CriticalDeviceDatabase\\";

// The database's key of an id: its backslashes become '#'.
std::u16string DatabaseKey(std::u16string id) {
    std::replace(id.begin(), id.end(), u'\\', u'#');
    return kDatabase + id;
}

bool ReadDrivers(const std::u16string& key, NodeDrivers* drivers) {
    std::vector<std::u16string> service = RegistryStrings(key, u"Service");
    if (service.empty() || service.front().empty()) return false;
    drivers->Service = service.front();
    drivers->LowerFilters = RegistryStrings(key, u"LowerFilters");
    drivers->UpperFilters = RegistryStrings(key, u"UpperFilters");
    return true;
}

} // namespace

bool FindNodeDrivers(DeviceNode* node, NodeDrivers* drivers) {
    if (node->Parent == Pnpm().Root && ReadDrivers(kEnum + node->InstancePath, drivers)) return true;
    for (const auto* ids : {&node->HardwareIds, &node->CompatibleIds}) {
        for (const std::u16string& id : *ids) {
            if (ReadDrivers(DatabaseKey(id), drivers)) return true;
        }
    }
    return false;
}

PDRIVER_OBJECT StartedDriver(const std::u16string& service) {
    LookupResult found;
    if (!NT_SUCCESS(LookupPath(u"\\Driver\\" + service, false, found))) return nullptr;
    if (HeaderOf(found.Object)->Type != *IoDriverObjectType || !found.Remaining.empty() ||
        !DriverInitialized(static_cast<PDRIVER_OBJECT>(found.Object))) {
        Dereference(found.Object);
        return nullptr;
    }
    return static_cast<PDRIVER_OBJECT>(found.Object);
}

} // namespace ntos

namespace sim {

void RegisterDeviceDriver(const std::u16string& id, const std::u16string& service,
                          const std::vector<std::u16string>& upperFilters,
                          const std::vector<std::u16string>& lowerFilters) {
    using namespace ntos;
    WriteRegistryKey(DatabaseKey(id), {{u"Service", {service}, REG_SZ},
                                       {u"UpperFilters", upperFilters, REG_MULTI_SZ},
                                       {u"LowerFilters", lowerFilters, REG_MULTI_SZ}});
}

} // namespace sim
