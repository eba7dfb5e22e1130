#pragma once
// The filters of a file prompt in Qt's form, "Images (*.img);;All files (*.*)": each one's text and its
// patterns, and whether a name matches them as Windows matches wildcards (without case; "*.*" is every name).
#include <QString>
#include <QStringList>

#include <vector>

struct TFileNameFilter {
    QString Text;         // as the combo shows it: "Images (*.img)"
    QStringList Patterns; // "*.img"
};

// The filters in their order; a filter without parentheses is its own pattern list; none given is "*.*".
std::vector<TFileNameFilter> ParseFileNameFilters(const QString& filters);

// The name matches one of the patterns ("*" any run, "?" one character).
bool MatchesFileNamePatterns(const QString& name, const QStringList& patterns);
