/*
 * Serves data compiled into the program, looked up by resource name without regard to ASCII case;
 * an unknown name gives no data.
 */
#include "core/ModuleResources.h"

#include <cstddef>

namespace lang {

// Generated at build time from managers/gui/resources/languages.txt.
extern const unsigned char kLanguagesRcData[];
extern const size_t kLanguagesRcDataSize;

namespace {

struct EmbeddedResource {
    std::u16string_view name;
    const unsigned char* data;
    // A pointer to the size is stored: the extern constant is defined in the generated file, and
    // its address, unlike its value, is usable while kResources is initialized.
    const size_t* size;
};

const EmbeddedResource kResources[] = {
    {u"LANGUAGES", kLanguagesRcData, &kLanguagesRcDataSize},
};

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

} // namespace

std::optional<std::string_view> TEmbeddedResources::FindRcData(std::u16string_view name) const {
    for (const EmbeddedResource& resource : kResources)
        if (SameName(resource.name, name))
            return std::string_view(reinterpret_cast<const char*>(resource.data), *resource.size);
    return std::nullopt;
}

} // namespace lang
