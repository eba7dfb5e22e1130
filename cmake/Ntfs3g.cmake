# ntfs-3g's library, which the file-system stand-in and the NTFS checker tests link. Its arm64 runtime package is
# installed without the development one (that one would replace the host's ntfs-3g), so the library is found by
# its versioned name too; the headers, the same for both architectures, come from the host's ntfs-3g-dev.
find_library(NTFS3G_LIBRARY NAMES ntfs-3g libntfs-3g.so.89 REQUIRED)
add_library(ntfs-3g SHARED IMPORTED)
set_target_properties(ntfs-3g PROPERTIES IMPORTED_LOCATION ${NTFS3G_LIBRARY})
