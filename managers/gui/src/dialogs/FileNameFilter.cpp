/*
 * Parses Qt-style filter strings into text and pattern lists and matches names against wildcard
 * patterns without regard to case; the dialog keeps the parsed list and asks the matcher which
 * files to show.
 */
#include "FileNameFilter.h"

#include <QRegularExpression>

namespace {

bool MatchesPattern(const QString& name, const QString& pattern) {
    if (pattern == QLatin1String("*.*") || pattern == QLatin1String("*")) return true;
    const QString text = name.toCaseFolded(), wild = pattern.toCaseFolded();
    // starP remembers the last '*' and starN the name position it was last tried from; on a
    // mismatch the star absorbs one more character. For "a.img" against "*.img", '.' fails against
    // 'a', so the star takes 'a' and the rest matches.
    qsizetype n = 0, p = 0, starP = -1, starN = 0;
    while (n < text.size()) {
        if (p < wild.size() && wild[p] == QLatin1Char('*')) {
            starP = p++;
            starN = n;
        } else if (p < wild.size() && (wild[p] == QLatin1Char('?') || wild[p] == text[n])) {
            p++;
            n++;
        } else if (starP >= 0) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < wild.size() && wild[p] == QLatin1Char('*')) p++;
    return p == wild.size();
}

} // namespace

std::vector<TFileNameFilter> ParseFileNameFilters(const QString& filters) {
    std::vector<TFileNameFilter> result;
    for (const QString& part : filters.split(QStringLiteral(";;"), Qt::SkipEmptyParts)) {
        const QString text = part.trimmed();
        const qsizetype open = text.lastIndexOf(QLatin1Char('(')), close = text.lastIndexOf(QLatin1Char(')'));
        // The last parenthesised group is used, so for "Old (v1) (*.img)" the patterns are
        // "*.img"; without parentheses the whole text is the pattern list.
        const QString patterns = open >= 0 && close > open ? text.mid(open + 1, close - open - 1) : text;
        TFileNameFilter filter{text, patterns.split(QRegularExpression(QStringLiteral("[ ;]+")), Qt::SkipEmptyParts)};
        // A filter whose parentheses hold no patterns matches every name.
        if (filter.Patterns.isEmpty()) filter.Patterns = {QStringLiteral("*.*")};
        result.push_back(filter);
    }
    // An empty string, or one made only of separators, still yields one filter, so callers can
    // always index the first entry.
    if (result.empty()) result.push_back({QStringLiteral("*.*"), {QStringLiteral("*.*")}});
    return result;
}

bool MatchesFileNamePatterns(const QString& name, const QStringList& patterns) {
    for (const QString& pattern : patterns)
        if (MatchesPattern(name, pattern)) return true;
    return false;
}
