// The start of the configured kernel drivers at boot: the services of the registry in start order, each
// driver file found through its ImagePath on the machine's drives and loaded as the machine loads a driver.
#include "HostFiles.h"
#include "PendingFileOperations.h"
#include "Registry.h"
#include "ServiceControl.h"

#include <sim/BootDrivers.h>
#include <sim/Machine.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

namespace ntos {

// A host path below a folder, each component matched without regard to case as the drive's file system does.
std::string HostPathBelow(const std::string& folder, std::u16string_view relative) {
    namespace fs = std::filesystem;
    fs::path path = folder;
    for (auto part : SplitPath(relative)) {
        std::string name = Narrow(part);
        fs::path exact = path / name;
        std::error_code ignored;
        if (!fs::exists(exact, ignored)) {
            std::u16string wanted = Upcase(part);
            for (const auto& entry : fs::directory_iterator(path, ignored)) {
                std::string found = entry.path().filename().string();
                if (Upcase(std::u16string(found.begin(), found.end())) == wanted) exact = entry.path();
            }
        }
        path = exact;
    }
    return path.string();
}

namespace {

// The groups of a fresh system, in their load order (the drivers a machine's set-up installs use some).
const char16_t* const kDefaultGroupOrder[] = {
    u"System Reserved",
    u"Boot Bus Extender",
    u"System Bus Extender",
    u"SCSI miniport",
    u"Port",
    u"Primary Disk",
    u"SCSI Class",
    u"SCSI CDROM Class",
    u"Filter",
    u"Boot File System",
    u"Base",
    u"Pointer Port",
    u"Keyboard Port",
    u"Pointer Class",
    u"Keyboard Class",
    u"Video Init",
    u"Video",
    u"Video Save",
    u"File System",
    u"Event Log",
    u"Streams Drivers",
    u"NDIS Wrapper",
    u"NDIS",
    u"TDI",
    u"PlugPlay",
    u"Extended Base",
};

struct ServiceConfig {
    std::u16string Name;
    std::optional<ULONG> Type;
    ULONG Start = SERVICE_DISABLED;
    std::u16string Group;
    std::vector<std::u16string> Dependencies;
    std::u16string ImagePath;
};

KeyNode* FindKey(KeyNode* node, std::initializer_list<std::u16string_view> components) {
    for (auto part : components) {
        if (!node) return nullptr;
        auto it = node->Children.find(Upcase(part));
        node = it == node->Children.end() ? nullptr : it->second.get();
    }
    return node;
}

std::optional<ULONG> DwordValue(KeyNode* key, std::u16string_view name) {
    KeyValue* v = FindValue(key, name);
    if (!v || v->Type != REG_DWORD || v->Data.size() != sizeof(ULONG)) return std::nullopt;
    ULONG value;
    std::memcpy(&value, v->Data.data(), sizeof(value));
    return value;
}

// The strings of a REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ value, each up to its terminating zero.
std::vector<std::u16string> StringsValue(KeyNode* key, std::u16string_view name) {
    std::vector<std::u16string> strings;
    KeyValue* v = FindValue(key, name);
    if (!v || (v->Type != REG_SZ && v->Type != REG_EXPAND_SZ && v->Type != REG_MULTI_SZ)) return strings;
    std::u16string text(v->Data.size() / 2, u'\0');
    std::memcpy(text.data(), v->Data.data(), text.size() * 2);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = std::min(text.find(u'\0', start), text.size());
        if (end == start) break; // the empty string that ends a multi-string
        strings.push_back(text.substr(start, end - start));
        if (v->Type != REG_MULTI_SZ) break;
        start = end + 1;
    }
    return strings;
}

std::u16string StringValue(KeyNode* key, std::u16string_view name) {
    auto strings = StringsValue(key, name);
    return strings.empty() ? std::u16string() : strings.front();
}

// The services and the group order, copied out under the registry lock; services in enumeration order.
void ReadConfiguration(RegistryState& registry, std::vector<ServiceConfig>* services,
                       std::vector<std::u16string>* groups) {
    std::lock_guard<std::mutex> guard(registry.Lock);
    KeyNode* set = FindKey(registry.Root.get(), {u"MACHINE", u"SYSTEM", u"CurrentControlSet"});
    if (KeyNode* order = FindKey(set, {u"Control", u"ServiceGroupOrder"})) *groups = StringsValue(order, u"List");
    KeyNode* root = FindKey(set, {u"Services"});
    if (!root) return;
    for (const auto& [upper, key] : root->Children) {
        ServiceConfig s;
        s.Name = key->Name;
        s.Type = DwordValue(key.get(), u"Type");
        s.Start = DwordValue(key.get(), u"Start").value_or(SERVICE_DISABLED);
        s.Group = StringValue(key.get(), u"Group");
        s.Dependencies = StringsValue(key.get(), u"DependOnService");
        s.ImagePath = StringValue(key.get(), u"ImagePath");
        services->push_back(std::move(s));
    }
}

bool StartsWith(const std::u16string& text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && Upcase(std::u16string_view(text).substr(0, prefix.size())) == Upcase(prefix);
}

// The host file of a service's ImagePath; empty when it names no drive of the machine.
std::string HostImageFile(Kernel& k, const ServiceConfig& s) {
    std::u16string image = s.ImagePath.empty() ? u"System32\\drivers\\" + s.Name + u".sys" : s.ImagePath;
    std::string windows = HostDriveFolder(k, 'C');
    if (windows.empty()) return {};
    windows += "/Windows";
    if (StartsWith(image, u"\\SystemRoot\\")) return HostPathBelow(windows, std::u16string_view(image).substr(12));
    if (StartsWith(image, u"\\??\\") && image.size() > 6 && image[5] == u':') {
        std::string drive = HostDriveFolder(k, (char)image[4]);
        return drive.empty() ? std::string() : HostPathBelow(drive, std::u16string_view(image).substr(6));
    }
    if (image[0] == u'\\') return {};
    return HostPathBelow(windows, image); // relative to the system root
}

bool IsDriver(const ServiceConfig& s) { return s.Type == SERVICE_KERNEL_DRIVER; }

class BootStart {
public:
    BootStart(sim::Machine& machine, Kernel& k, std::vector<ServiceConfig> services)
        : m_Machine(machine), m_Kernel(k), m_Services(std::move(services)) {
        for (size_t i = 0; i < m_Services.size(); i++) m_ByName[Upcase(m_Services[i].Name)] = i;
    }

    // The service's start, its dependencies first; the status it ended with.
    NTSTATUS Start(size_t index) {
        auto done = m_Done.find(index);
        if (done != m_Done.end()) return done->second;
        const ServiceConfig& s = m_Services[index];
        sim::DriverStart start{s.Name, s.Start, s.Group, {}, {}, STATUS_SUCCESS};
        m_Done[index] = STATUS_DRIVER_UNABLE_TO_LOAD; // a dependency circle back to it fails
        for (const std::u16string& dependency : s.Dependencies) {
            auto found = m_ByName.find(Upcase(dependency));
            // A dependency whose driver runs already is started, however it came to run.
            bool started = found != m_ByName.end() &&
                           (m_Machine.Driver(m_Services[found->second].Name) ||
                            (IsDriver(m_Services[found->second]) &&
                             m_Services[found->second].Start != SERVICE_DISABLED && NT_SUCCESS(Start(found->second))));
            if (!started) {
                start.FailedDependency = dependency;
                start.Status = STATUS_DRIVER_UNABLE_TO_LOAD;
                break;
            }
        }
        if (NT_SUCCESS(start.Status)) start.Status = Load(s, &start.ImageFile);
        m_Done[index] = start.Status;
        m_Started.push_back(std::move(start));
        return m_Started.back().Status;
    }

    std::vector<sim::DriverStart> Results() { return std::move(m_Started); }

private:
    NTSTATUS Load(const ServiceConfig& s, std::string* file) {
        if (m_Machine.Driver(s.Name)) return STATUS_SUCCESS; // loaded already
        *file = HostImageFile(m_Kernel, s);
        std::error_code ignored;
        if (file->empty() || !std::filesystem::is_regular_file(*file, ignored)) return STATUS_OBJECT_NAME_NOT_FOUND;
        std::string copy = PrivateCopy(*file);
        if (copy.empty()) return STATUS_INSUFFICIENT_RESOURCES;
        return m_Machine.LoadDriver(copy, s.Name);
    }

    // The module is loaded from a copy of its own in "<machine folder>/loaded/<boot>-<n>/", under the
    // driver file's name: the installed file can then be replaced or deleted while the driver runs (the
    // host's loader would otherwise hand out the module it already holds for the same file, or crash on a
    // file rewritten under it), and every load starts with the module's data fresh.
    std::string PrivateCopy(const std::string& file) {
        namespace fs = std::filesystem;
        static std::atomic<uint64_t> s_Loads{0};
        fs::path folder = fs::path(m_Kernel.Folder) / "loaded" /
                          (std::to_string(m_Kernel.BootNumber) + "-" + std::to_string(++s_Loads));
        std::error_code error;
        fs::create_directories(folder, error);
        fs::path copy = folder / fs::path(file).filename();
        if (!error) fs::copy_file(file, copy, fs::copy_options::overwrite_existing, error);
        return error ? std::string() : copy.string();
    }

    sim::Machine& m_Machine;
    Kernel& m_Kernel;
    std::vector<ServiceConfig> m_Services;
    std::map<std::u16string, size_t> m_ByName;
    std::map<size_t, NTSTATUS> m_Done;
    std::vector<sim::DriverStart> m_Started;
};

const char16_t kServicesKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

} // namespace

sim::DriverStart StartServiceDriver(const std::u16string& service) {
    Kernel& k = K();
    std::vector<ServiceConfig> services;
    std::vector<std::u16string> groups;
    ReadConfiguration(*k.Registry, &services, &groups);
    size_t index = services.size();
    for (size_t i = 0; i < services.size(); i++) {
        if (Upcase(services[i].Name) == Upcase(service)) index = i;
    }
    if (index == services.size() || !IsDriver(services[index]))
        return {service, 0, {}, {}, {}, STATUS_OBJECT_NAME_NOT_FOUND};
    BootStart start(*k.Machine, k, std::move(services));
    start.Start(index);
    std::vector<sim::DriverStart> results = start.Results();
    return results.back(); // the service's own start comes after its dependencies'
}

void EnsureServiceGroupOrder(RegistryState& registry) {
    KeyNode* order =
        EnsureKeyPath(registry, {u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Control", u"ServiceGroupOrder"});
    if (FindValue(order, u"List")) return;
    std::u16string list;
    for (const char16_t* group : kDefaultGroupOrder) list += std::u16string(group) + u'\0';
    list += u'\0';
    SetValue(order, u"List", REG_MULTI_SZ, list.data(), list.size() * 2);
}

} // namespace ntos

using namespace ntos;

// The demand load of a driver, for the PnP manager when a device's driver is installed and for whoever
// starts a kernel-driver service: the service's configuration as the boot reads it.
extern "C" NTSTATUS ZwLoadDriver(PUNICODE_STRING DriverServiceName) {
    if (!DriverServiceName || !DriverServiceName->Buffer) return STATUS_INVALID_PARAMETER;
    std::u16string key(DriverServiceName->Buffer, DriverServiceName->Length / 2);
    std::u16string_view prefix(kServicesKey);
    if (!StartsWith(key, prefix) || key.size() == prefix.size() ||
        key.find(u'\\', prefix.size()) != std::u16string::npos)
        return STATUS_OBJECT_NAME_INVALID;
    std::u16string name = key.substr(prefix.size());
    Kernel& k = K();
    std::vector<ServiceConfig> services;
    std::vector<std::u16string> groups;
    ReadConfiguration(*k.Registry, &services, &groups);
    for (const ServiceConfig& s : services) {
        if (Upcase(s.Name) != Upcase(name)) continue;
        if (!IsDriver(s)) return STATUS_INVALID_IMAGE_FORMAT;
        if (s.Start == SERVICE_DISABLED) return STATUS_DRIVER_UNABLE_TO_LOAD;
        if (!k.Machine) return STATUS_NOT_SUPPORTED;
        if (k.Machine->Driver(s.Name)) return STATUS_IMAGE_ALREADY_LOADED;
        // Loaded as a service start loads it: from a private copy of its image, after its dependencies.
        return StartServiceDriver(s.Name).Status;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

namespace sim {

std::vector<DriverStart> StartBootDrivers(Machine& machine) {
    using namespace ntos;
    Kernel& k = K();
    // What the last boot left to the next: file operations scheduled for it, services marked for deletion.
    CarryOutPendingFileOperations(k);
    DeleteMarkedServices();
    std::vector<ServiceConfig> services;
    std::vector<std::u16string> groups;
    ReadConfiguration(*k.Registry, &services, &groups);

    auto groupRank = [&](const std::u16string& group) {
        for (size_t i = 0; i < groups.size(); i++) {
            if (!group.empty() && Upcase(groups[i]) == Upcase(group)) return i;
        }
        return groups.size();
    };
    std::vector<size_t> order;
    for (size_t i = 0; i < services.size(); i++) {
        if (IsDriver(services[i]) && services[i].Start <= SERVICE_AUTO_START) order.push_back(i);
    }
    // Boot, then system, then auto start; by group within each; enumeration order within a group.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (services[a].Start != services[b].Start) return services[a].Start < services[b].Start;
        return groupRank(services[a].Group) < groupRank(services[b].Group);
    });

    BootStart start(machine, k, std::move(services));
    for (size_t index : order) start.Start(index);
    return start.Results();
}

} // namespace sim
