#pragma once
// The RCDATA resources of the program's own module: what FindResourceW, LoadResource, LockResource and
// SizeofResource give for RT_RCDATA on Windows. The translation engine reads its "LANGUAGES" resource through
// this interface, so a Win32 form over those calls can take the place of the built-in one.
#include <optional>
#include <string_view>

namespace lang {

class IModuleResources {
public:
    virtual ~IModuleResources() = default;
    // The bytes of the RCDATA resource `name` (compared without regard to case, as resource names are), or
    // nothing when the module has no such resource.
    virtual std::optional<std::string_view> FindRcData(std::u16string_view name) const = 0;
};

// The resources linked into this program at build time.
class TEmbeddedResources final : public IModuleResources {
public:
    std::optional<std::string_view> FindRcData(std::u16string_view name) const override;
};

} // namespace lang
