// The system messages whose parameters point into the sender's memory: the system carries what they point
// at when they are sent, but a posted one would hand the receiver an address of another program, so they
// are never posted.
#include "WindowManager.h"

#include <algorithm>

namespace ntos {
namespace win32k {
namespace {

// Below WM_USER, in order: the messages whose lParam or wParam is a pointer whatever their other parameter.
constexpr ULONG kPointerMessages[] = {
    0x0001, // WM_CREATE (CREATESTRUCT)
    0x000C, // WM_SETTEXT
    0x000D, // WM_GETTEXT
    0x001A, // WM_SETTINGCHANGE (the section's name)
    0x001B, // WM_DEVMODECHANGE (the device's name)
    0x0024, // WM_GETMINMAXINFO
    0x002B, // WM_DRAWITEM
    0x002C, // WM_MEASUREITEM
    0x002D, // WM_DELETEITEM
    0x0039, // WM_COMPAREITEM
    0x0046, // WM_WINDOWPOSCHANGING
    0x0047, // WM_WINDOWPOSCHANGED
    0x004A, // WM_COPYDATA
    0x004E, // WM_NOTIFY (NMHDR)
    0x0053, // WM_HELP
    0x007C, // WM_STYLECHANGING
    0x007D, // WM_STYLECHANGED
    0x0081, // WM_NCCREATE (CREATESTRUCT)
    0x0083, // WM_NCCALCSIZE
    0x0087, // WM_GETDLGCODE (the MSG)
    0x00B0, // EM_GETSEL
    0x00B2, // EM_GETRECT
    0x00B3, // EM_SETRECT
    0x00B4, // EM_SETRECTNP
    0x00C2, // EM_REPLACESEL
    0x00C4, // EM_GETLINE
    0x00CB, // EM_SETTABSTOPS
    0x00D0, // EM_SETWORDBREAKPROC (the procedure's address)
    0x00E3, // SBM_GETRANGE (the two INTs it fills)
    0x00E9, // SBM_SETSCROLLINFO
    0x00EA, // SBM_GETSCROLLINFO
    0x00EB, // SBM_GETSCROLLBARINFO
    0x0124, // WM_MENUGETOBJECT
    0x0140, // CB_GETEDITSEL
    0x0143, // CB_ADDSTRING
    0x0145, // CB_DIR
    0x0148, // CB_GETLBTEXT
    0x014A, // CB_INSERTSTRING
    0x014C, // CB_FINDSTRING
    0x014D, // CB_SELECTSTRING
    0x0152, // CB_GETDROPPEDCONTROLRECT
    0x0158, // CB_FINDSTRINGEXACT
    0x0164, // CB_GETCOMBOBOXINFO
    0x0180, // LB_ADDSTRING
    0x0181, // LB_INSERTSTRING
    0x0189, // LB_GETTEXT
    0x018C, // LB_SELECTSTRING
    0x018D, // LB_DIR
    0x018F, // LB_FINDSTRING
    0x0191, // LB_GETSELITEMS
    0x0192, // LB_SETTABSTOPS
    0x0196, // LB_ADDFILE
    0x0198, // LB_GETITEMRECT
    0x01A2, // LB_FINDSTRINGEXACT
    0x0213, // WM_NEXTMENU
    0x0214, // WM_SIZING
    0x0216, // WM_MOVING
    0x0220, // WM_MDICREATE
    0x0229, // WM_MDIGETACTIVE (the BOOL it fills)
    0x0288, // WM_IME_REQUEST (a record for each request)
    0x02E0, // WM_DPICHANGED (the suggested RECT)
    0x02E4, // WM_GETDPISCALEDSIZE (the SIZE)
    0x030C, // WM_ASKCBFORMATNAME
    0x033F, // WM_GETTITLEBARINFOEX
};
static_assert(std::is_sorted(std::begin(kPointerMessages), std::end(kPointerMessages)));

// The messages whose lParam is a pointer for some values of wParam only.
struct PointerByWParam {
    ULONG Message;
    ULONG_PTR First, Last; // the values of wParam that come with a pointer
};
constexpr PointerByWParam kPointerByWParam[] = {
    {0x0218, 0x8013, 0x8013},        // WM_POWERBROADCAST: PBT_POWERSETTINGCHANGE (POWERBROADCAST_SETTING)
    {0x0219, 0x8000, ~(ULONG_PTR)0}, // WM_DEVICECHANGE: DBT_DEVICEARRIVAL and the events after it (a record)
    {0x0283, 0x0007, 0x000C},        // WM_IME_CONTROL: IMC_GETCANDIDATEPOS to IMC_SETCOMPOSITIONWINDOW (forms, fonts)
};

} // namespace

bool CarriesPointer(ULONG message, ULONG_PTR wParam) {
    for (const PointerByWParam& entry : kPointerByWParam) {
        if (entry.Message == message) return wParam >= entry.First && wParam <= entry.Last;
    }
    return std::binary_search(std::begin(kPointerMessages), std::end(kPointerMessages), message);
}

} // namespace win32k
} // namespace ntos
