// The copy of written data into a RAM store's pages (see StreamingCopy.h).
#include "StreamingCopy.h"

// ThreadSanitizer sees no store of an intrinsic: under it the copy stays RtlCopyMemory, so that its race
// checks of writes against saves see the data written.
#if defined(__SANITIZE_THREAD__)
#define STORE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STORE_THREAD_SANITIZER 1
#endif
#endif

#if (defined(_M_X64) || defined(__x86_64__)) && !defined(STORE_THREAD_SANITIZER)
#include <emmintrin.h>
#define STORE_STREAMING_COPY 1
#endif

VOID CopyIntoStorePages(PVOID Destination, const VOID* Source, SIZE_T Length) {
#if defined(STORE_STREAMING_COPY)
    constexpr SIZE_T line = 64;
    if (Length >= line && ((ULONG_PTR)Destination % sizeof(__m128i)) == 0) {
        auto* target = static_cast<PUCHAR>(Destination);
        auto* from = static_cast<const UCHAR*>(Source);
        SIZE_T whole = Length - Length % line;
        for (SIZE_T at = 0; at < whole; at += line) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 16));
            __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 32));
            __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(target + at), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(target + at + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(target + at + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(target + at + 48), d);
        }
        if (whole < Length) RtlCopyMemory(target + whole, from + whole, Length - whole);
        _mm_sfence();
        return;
    }
#endif
    RtlCopyMemory(Destination, Source, Length);
}
