// The registry keys of devices: their Enum key, and the driver key its Driver value names below the
// device class's key.
#include "PnpManager.h"

namespace ntos {

const char16_t kEnumKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
const char16_t kClassKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";

bool DeviceKeyHidden(const std::u16string& key) {
    return RegistryDword(key, u"Phantom", 0) != 0 || (RegistryDword(key, u"ConfigFlags", 0) & CONFIGFLAG_REMOVED);
}

void DeleteDeviceKeys(const std::u16string& key) {
    std::vector<std::u16string> driver = RegistryStrings(key, u"Driver");
    // Only a driver key of the form "{class}\NNNN" is the device's: nothing else below Class goes.
    if (!driver.empty() && driver.front().find(u'\\') != std::u16string::npos &&
        driver.front().find(u"..") == std::u16string::npos && driver.front().front() == u'{')
        DeleteRegistryTree(kClassKey + driver.front());
    DeleteRegistryTree(key);
}

DeviceNode* FindNode(DeviceNode* from, const std::u16string& instancePath) {
    if (Upcase(from->InstancePath) == Upcase(instancePath)) return from;
    for (DeviceNode* child : from->Children) {
        if (DeviceNode* found = FindNode(child, instancePath)) return found;
    }
    return nullptr;
}

} // namespace ntos
