// GetPrivateProfileSectionW: the lines of one section of an INI (or INF) file, each "key=value" with the
// blanks around key and value removed (a line without '=' as it stands), comment lines (';') left out,
// each ended by a zero and the whole by a second one. A file without a path is looked for in the Windows
// folder. A buffer too small gets as many whole lines as fit, ends with two zeros and the call returns
// its size less two.
#include "InfText.h"

#include "Win32Internal.h"

namespace {

bool ProfileBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }

std::u16string TrimProfileBlanks(const std::u16string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && ProfileBlank(text[begin])) begin++;
    while (end > begin && ProfileBlank(text[end - 1])) end--;
    return text.substr(begin, end - begin);
}

} // namespace

extern "C" DWORD WINAPI GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize,
                                                  LPCWSTR lpFileName) {
    if (!lpReturnedString || nSize == 0) return 0;
    lpReturnedString[0] = 0;
    if (nSize > 1) lpReturnedString[1] = 0;
    if (!lpAppName || !lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string path = lpFileName;
    if (path.find(u'\\') == std::u16string::npos && path.find(u'/') == std::u16string::npos)
        path = u"C:\\Windows\\" + path;
    std::u16string text;
    DWORD error = ERROR_SUCCESS;
    if (!win32::inf::ReadTextFile(path.c_str(), &text, &error)) {
        SetLastError(error);
        return 0;
    }
    std::u16string wanted = win32::inf::Upper(lpAppName);
    bool inside = false;
    std::u16string lines;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find(u'\n', start);
        if (end == std::u16string::npos) end = text.size();
        std::u16string line = TrimProfileBlanks(text.substr(start, end - start));
        start = end + 1;
        if (!line.empty() && line[0] == u'[') {
            size_t close = line.find(u']');
            inside = close != std::u16string::npos &&
                     win32::inf::Upper(TrimProfileBlanks(line.substr(1, close - 1))) == wanted;
            continue;
        }
        if (!inside || line.empty() || line[0] == u';') continue;
        size_t equals = line.find(u'=');
        if (equals != std::u16string::npos)
            line = TrimProfileBlanks(line.substr(0, equals)) + u"=" + TrimProfileBlanks(line.substr(equals + 1));
        lines += line + u'\0';
    }
    SetLastError(ERROR_SUCCESS);
    if (lines.size() + 1 <= nSize) {
        std::copy(lines.begin(), lines.end(), lpReturnedString);
        lpReturnedString[lines.size()] = 0;
        if (lines.empty() && nSize > 1) lpReturnedString[1] = 0;
        return (DWORD)(lines.empty() ? 0 : lines.size());
    }
    // Whole lines only, then the two zeros.
    size_t fit = 0;
    for (size_t at = 0; at < lines.size();) {
        size_t next = lines.find(u'\0', at) + 1;
        if (next + 1 > nSize - 1) break;
        fit = next;
        at = next;
    }
    std::copy(lines.begin(), lines.begin() + fit, lpReturnedString);
    if (nSize >= 2) {
        lpReturnedString[nSize - 2] = 0;
        lpReturnedString[nSize - 1] = 0;
    }
    for (size_t i = fit; i + 2 < nSize; i++) lpReturnedString[i] = 0;
    return nSize - 2;
}
