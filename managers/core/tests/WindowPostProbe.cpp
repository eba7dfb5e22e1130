// A program of the machine that posts to every window handle the machine may have handed out so far, as a
// program looking for other programs' windows would: WM_ENDSESSION and WM_CLOSE to each of the first 512
// handles; it prints how many posts were taken.
#include <windows.h>

#include <cstdio>

int main() {
    constexpr ULONG_PTR kFirstHandle = 0x10010, kHandles = 512;
    int taken = 0;
    for (ULONG_PTR i = 0; i < kHandles; i++) {
        auto window = (HWND)(kFirstHandle + 2 * i);
        taken += PostMessageW(window, WM_ENDSESSION, TRUE, 0) ? 1 : 0;
        taken += PostMessageW(window, WM_CLOSE, 0, 0) ? 1 : 0;
    }
    std::printf("%d posts taken\n", taken);
    return 0;
}
