// GetSystemMetrics: the metrics of icons at the user's display resolution.
#include "UserProfile.h"

#include <winuser.h>

namespace {

struct Metric {
    int Index;
    int At96; // pixels at 96 dots per inch
};

const Metric kMetrics[] = {{SM_CXICON, 32}, {SM_CYICON, 32}, {SM_CXSMICON, 16}, {SM_CYSMICON, 16}};

} // namespace

extern "C" int WINAPI GetSystemMetrics(int nIndex) {
    DWORD dpi = 96;
    if (!win32::ReadRegistryNumber(HKEY_CURRENT_USER, u"Control Panel\\Desktop", u"LogPixels", &dpi) || dpi < 96 ||
        dpi > 480) {
        dpi = 96;
    }
    for (const Metric& metric : kMetrics) {
        if (metric.Index == nIndex) return (int)((metric.At96 * dpi + 48) / 96);
    }
    return 0;
}
