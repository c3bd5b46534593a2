#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace velmora::tollwick {

// A Semantic Versioning 2.0.0 version: ordering by precedence, equality that ignores build
// identifiers.
struct SemanticVersion {
    qint64 major = 0;
    qint64 minor = 0;
    qint64 patch = 0;
    QStringList prerelease;
    QStringList build;

    // Exactly MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]; no leading "v".
    static std::optional<SemanticVersion> parseStrict(const QString& text);
    // Also a leading "v" and one to three numbers ("2", "v2.1"); 0.0.0 when nothing reads.
    static SemanticVersion parseLenient(const QString& text);

    // major.minor.patch, then "-" prerelease and "+" build identifiers joined by ".".
    QString text() const;

    friend bool operator==(const SemanticVersion& a, const SemanticVersion& b);
    friend bool operator<(const SemanticVersion& a, const SemanticVersion& b);
    friend bool operator!=(const SemanticVersion& a, const SemanticVersion& b) { return !(a == b); }
    friend bool operator>(const SemanticVersion& a, const SemanticVersion& b) { return b < a; }
    friend bool operator<=(const SemanticVersion& a, const SemanticVersion& b) { return !(b < a); }
    friend bool operator>=(const SemanticVersion& a, const SemanticVersion& b) { return !(a < b); }
};

} // namespace velmora::tollwick
