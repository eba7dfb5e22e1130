// SetupAPI's INF calls: opening an INF (the Windows 95/NT style needs its [Version] signature), finding
// lines, reading fields, the target folder of a section, and the device class an INF names.
#include "InfText.h"
#include "SetupDeviceSets.h"

#include <setupapi.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kInfMagic = 0x46494E48; // "HNIF"

// The object an HINF points to: it owns the parsed file, SetupOpenInfFileW allocates it and
// SetupCloseInfFile deletes it, and the Magic tag is what HandleOf checks before any call uses the
// handle.
struct InfHandle {
    uint32_t Magic = kInfMagic;
    win32::inf::File File;
};

// Turns an HINF into its InfHandle, or null when the handle is null, INVALID_HANDLE_VALUE or lacks
// the tag; every entry point here that takes a handle or context goes through it.
InfHandle* HandleOf(HINF handle) {
    auto* inf = static_cast<InfHandle*>(handle);
    if (!inf || handle == INVALID_HANDLE_VALUE || inf->Magic != kInfMagic) return nullptr;
    return inf;
}

} // namespace

// Reads and parses the INF, then, for INF_STYLE_WIN4 only, requires a known [Version] Signature;
// Upper makes the match case-insensitive, so "$Chicago$" passes. Each failure sets the last error
// and returns false.
bool win32::inf::Load(LPCWSTR path, DWORD style, File* file, UINT* errorLine) {
    if (!path) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    std::u16string text;
    DWORD error = ERROR_SUCCESS;
    if (!win32::inf::ReadTextFile(path, &text, &error)) return win32::FailWithError(error);
    UINT line = 0;
    if (!win32::inf::Parse(text, file, &line)) {
        // errorLine is written only on a syntax error, so callers that want 0 otherwise must zero
        // it first, as SetupOpenInfFileW does.
        if (errorLine) *errorLine = line;
        return win32::FailWithError(ERROR_GENERAL_SYNTAX);
    }
    if (style & INF_STYLE_WIN4) {
        std::u16string signature = win32::inf::Upper(file->Value(u"Version", u"Signature"));
        if (signature != u"$WINDOWS NT$" && signature != u"$CHICAGO$" && signature != u"$WINDOWS 95$")
            return win32::FailWithError(ERROR_WRONG_INF_STYLE);
    }
    return true;
}

namespace {

// needed counts the terminator, so "abc" needs 4; *required is written before the buffer is
// checked, so a too-small buffer still reports the size. A null buffer with size 0 is a probe that
// succeeds, and a null buffer with a nonzero size is rejected.
BOOL CopyOut(const std::u16string& text, PWSTR buffer, DWORD size, PDWORD required) {
    DWORD needed = (DWORD)text.size() + 1;
    if (required) *required = needed;
    if (!buffer) {
        if (size) return win32::FailWithError(ERROR_INVALID_PARAMETER);
        SetLastError(ERROR_SUCCESS);
        return TRUE; // a size probe
    }
    if (size < needed) return win32::FailWithError(ERROR_INSUFFICIENT_BUFFER);
    std::copy(text.begin(), text.end(), buffer);
    buffer[needed - 1] = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Resolves a context to its line, or null when the handle is bad or the section or line index is
// past the end.
const win32::inf::Line* LineOf(PINFCONTEXT context) {
    InfHandle* inf = context ? HandleOf(context->Inf) : nullptr;
    if (!inf || context->Section >= inf->File.Sections.size()) return nullptr;
    const auto& lines = inf->File.Sections[context->Section].Lines;
    return context->Line < lines.size() ? &lines[context->Line] : nullptr;
}

} // namespace

extern "C" HINF WINAPI SetupOpenInfFileW(PCWSTR FileName, PCWSTR InfClass, DWORD InfStyle, PUINT ErrorLine) {
    if (ErrorLine) *ErrorLine = 0;
    // The unique_ptr frees the handle on every failure path; ownership passes to the caller only
    // through release() on success.
    auto inf = std::make_unique<InfHandle>();
    if (!win32::inf::Load(FileName, InfStyle, &inf->File, ErrorLine)) return INVALID_HANDLE_VALUE;
    // The class must match [Version] Class case-insensitively; a null InfClass skips the check.
    if (InfClass && !win32::inf::EqualNoCase(inf->File.Value(u"Version", u"Class"), InfClass)) {
        SetLastError(ERROR_CLASS_MISMATCH);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return inf.release();
}

extern "C" VOID WINAPI SetupCloseInfFile(HINF InfHandle) {
    if (auto* inf = HandleOf(InfHandle)) {
        // The tag is cleared before the delete.
        inf->Magic = 0;
        delete inf;
    }
}

extern "C" BOOL WINAPI SetupFindFirstLineW(HINF InfHandle, PCWSTR Section, PCWSTR Key, PINFCONTEXT Context) {
    auto* inf = HandleOf(InfHandle);
    if (!inf) return win32::FailWithError(ERROR_INVALID_HANDLE);
    if (!Section || !Context) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    // Only the first section whose name matches is searched: if it has no matching line the result
    // is ERROR_LINE_NOT_FOUND, even if a later section has the same name.
    for (UINT s = 0; s < inf->File.Sections.size(); s++) {
        const auto& section = inf->File.Sections[s];
        if (!win32::inf::EqualNoCase(section.Name, Section)) continue;
        for (UINT l = 0; l < section.Lines.size(); l++) {
            const auto& line = section.Lines[l];
            // A null Key takes the section's first line; with a Key, lines without a key are
            // skipped.
            if (Key && !(line.HasKey && win32::inf::EqualNoCase(line.Key, Key))) continue;
            *Context = {inf, inf, s, l};
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        return win32::FailWithError(ERROR_LINE_NOT_FOUND);
    }
    return win32::FailWithError(ERROR_SECTION_NOT_FOUND);
}

extern "C" BOOL WINAPI SetupFindNextLine(PINFCONTEXT ContextIn, PINFCONTEXT ContextOut) {
    if (!LineOf(ContextIn) || !ContextOut) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    INFCONTEXT next = *ContextIn;
    // The step is not filtered by key, so it walks every line of the section; at its end
    // ContextOut is left unchanged.
    next.Line++;
    if (!LineOf(&next)) return win32::FailWithError(ERROR_LINE_NOT_FOUND);
    *ContextOut = next;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" DWORD WINAPI SetupGetFieldCount(PINFCONTEXT Context) {
    const win32::inf::Line* line = LineOf(Context);
    if (!line) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    // The key is not counted. Since 0 is also a valid count, callers tell failure apart through
    // GetLastError.
    return (DWORD)line->Fields.size();
}

// Field 0 is the line's key (empty for a line without one); fields from 1.
extern "C" BOOL WINAPI SetupGetStringFieldW(PINFCONTEXT Context, DWORD FieldIndex, PWSTR ReturnBuffer,
                                            DWORD ReturnBufferSize, PDWORD RequiredSize) {
    const win32::inf::Line* line = LineOf(Context);
    // Index equal to the field count is allowed because field n is Fields[n-1]; with 3 fields,
    // indexes 0 through 3 are valid.
    if (!line || FieldIndex > line->Fields.size()) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    return CopyOut(FieldIndex == 0 ? line->Key : line->Fields[FieldIndex - 1], ReturnBuffer, ReturnBufferSize,
                   RequiredSize);
}

// The folder [DestinationDirs] gives a section (or the line a context points at names), else its
// DefaultDestDir, else System32: a directory id, optionally followed by a folder below it.
extern "C" BOOL WINAPI SetupGetTargetPathW(HINF InfHandle, PINFCONTEXT InfContext, PCWSTR Section, PWSTR ReturnBuffer,
                                           DWORD ReturnBufferSize, PDWORD RequiredSize) {
    // A context's own handle takes precedence over InfHandle.
    auto* inf = HandleOf(InfContext ? InfContext->Inf : InfHandle);
    if (!inf) return win32::FailWithError(ERROR_INVALID_HANDLE);
    std::u16string section;
    if (InfContext) {
        if (InfContext->Section >= inf->File.Sections.size()) return win32::FailWithError(ERROR_INVALID_PARAMETER);
        section = inf->File.Sections[InfContext->Section].Name;
    } else if (Section) {
        section = Section;
    }
    const win32::inf::Section* dirs = inf->File.Find(u"DestinationDirs");
    const win32::inf::Line* chosen = nullptr;
    // Pass 0 looks up the section's own key and pass 1 looks up DefaultDestDir; an empty section
    // name skips pass 0, and the first matching line wins. Without a [DestinationDirs] section
    // nothing is chosen.
    for (int pass = 0; pass < 2 && !chosen && dirs; pass++) {
        std::u16string key = pass == 0 ? section : std::u16string(u"DefaultDestDir");
        if (key.empty()) continue;
        for (const auto& line : dirs->Lines) {
            if (line.HasKey && win32::inf::EqualNoCase(line.Key, key)) chosen = &line;
            if (chosen) break;
        }
    }
    // This is the result when no line is chosen or the chosen line has no fields.
    std::u16string folder = win32::inf::DirIdFolder(11);
    if (chosen && !chosen->Fields.empty()) {
        const std::u16string& id = chosen->Fields[0];
        // Only 1 to 5 decimal digits are taken, so stoul cannot overflow: "10" is accepted, while
        // "-1" and "123456" give an empty folder and the call fails. An id that DirIdFolder gives
        // no folder for fails the same way.
        bool number = !id.empty() && id.size() < 6 &&
                      std::all_of(id.begin(), id.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
        folder = number ? win32::inf::DirIdFolder(std::stoul(std::string(id.begin(), id.end()))) : std::u16string();
        if (folder.empty()) return win32::FailWithError(ERROR_INVALID_PARAMETER);
        if (chosen->Fields.size() > 1 && !chosen->Fields[1].empty()) {
            const std::u16string& below = chosen->Fields[1];
            // A subfolder such as "Drivers" is appended after a backslash; one containing "..", a
            // colon, or starting with a backslash is refused.
            if (below.find(u"..") != std::u16string::npos || below.find(u':') != std::u16string::npos ||
                below[0] == u'\\')
                return win32::FailWithError(ERROR_INVALID_PARAMETER);
            folder += u"\\" + below;
        }
    }
    return CopyOut(folder, ReturnBuffer, ReturnBufferSize, RequiredSize);
}

extern "C" BOOL WINAPI SetupDiGetINFClassW(PCWSTR InfName, LPGUID ClassGuid, PWSTR ClassName, DWORD ClassNameSize,
                                           PDWORD RequiredSize) {
    // This call always requires the Windows 95/NT style. Both Class and a parseable ClassGUID are
    // needed, and the name must fit MAX_CLASS_NAME_LEN with its terminator.
    if (!ClassGuid) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    win32::inf::File file;
    // Load has already set the last error.
    if (!win32::inf::Load(InfName, INF_STYLE_WIN4, &file, nullptr)) return FALSE;
    std::u16string name = file.Value(u"Version", u"Class");
    GUID guid{};
    if (name.empty() || !win32::setup::ParseGuid(file.Value(u"Version", u"ClassGUID"), &guid))
        return win32::FailWithError(ERROR_INVALID_CLASS);
    if (name.size() >= MAX_CLASS_NAME_LEN) return win32::FailWithError(ERROR_INVALID_CLASS);
    DWORD needed = (DWORD)name.size() + 1;
    // RequiredSize is reported even when the buffer is missing or too small, and ClassGuid is
    // written only on full success.
    if (RequiredSize) *RequiredSize = needed;
    if (!ClassName || ClassNameSize < needed) return win32::FailWithError(ERROR_INSUFFICIENT_BUFFER);
    std::copy(name.begin(), name.end(), ClassName);
    ClassName[needed - 1] = 0;
    *ClassGuid = guid;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
