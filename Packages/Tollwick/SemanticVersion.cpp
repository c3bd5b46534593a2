/*
 * Parses version texts, writes them back and orders them by precedence. parseStrict returns
 * nothing for a text outside the grammar, while parseLenient fills in missing parts and falls back
 * to 0.0.0. Both keep the prerelease and build parts as lists of identifiers, which text() joins
 * again. Equality and ordering both leave the build list out, so they agree with each other, and
 * code that cares about build identifiers has to compare text() too.
 */
#include "Packages/Tollwick/SemanticVersion.h"

#include <QRegularExpression>

namespace velmora::tollwick {

namespace {
// The outer group captures, and parseStrict counts on that: three uses give captures 1 to 3. The
// groups in kIdentifiers do not capture, so prerelease and build stay captures 4 and 5.
const QString kNumber = QStringLiteral("(0|[1-9]\\d*)");
const QString kIdentifiers = QStringLiteral("[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*");

bool isNumeric(const QString& identifier)
{
    for (const QChar c : identifier)
        if (!c.isDigit())
            return false;
    // An empty identifier does not count as a number, although the loop finds nothing wrong with
    // it.
    return !identifier.isEmpty();
}

// Gives nothing when the value does not fit in 64 bits: 9223372036854775807 is read, one more is
// not.
std::optional<qint64> toNumber(const QString& text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Numeric prerelease identifiers without leading zeros; the others any allowed text.
bool validPrerelease(const QStringList& identifiers)
{
    for (const QString& identifier : identifiers)
        if (isNumeric(identifier) && identifier.size() > 1 && identifier.startsWith(QLatin1Char('0')))
            return false;
    return true;
}
} // namespace

std::optional<SemanticVersion> SemanticVersion::parseStrict(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^%1\\.%1\\.%1(?:-(%2))?(?:\\+(%2))?$").arg(kNumber, kIdentifiers));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    SemanticVersion version;
    const auto major = toNumber(match.captured(1));
    const auto minor = toNumber(match.captured(2));
    const auto patch = toNumber(match.captured(3));
    if (!major || !minor || !patch)
        return std::nullopt; // beyond 64 bits
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    if (match.capturedLength(4) > 0)
        version.prerelease = match.captured(4).split(QLatin1Char('.'));
    if (match.capturedLength(5) > 0)
        version.build = match.captured(5).split(QLatin1Char('.'));
    // Only the prerelease list is held to this rule: 1.0.0-01 is refused, while 1.0.0-0 and
    // 1.0.0+01 are accepted.
    if (!validPrerelease(version.prerelease))
        return std::nullopt;
    return version;
}

// A failed parse looks the same as a real 0.0.0, so a caller that must tell them apart needs
// parseStrict. Leading zeros are accepted here: v02.1 reads as 2.1.0.
SemanticVersion SemanticVersion::parseLenient(const QString& text)
{
    QString trimmed = text.trimmed();
    if (trimmed.startsWith(QLatin1Char('v')) || trimmed.startsWith(QLatin1Char('V')))
        trimmed.remove(0, 1);
    static const QRegularExpression pattern(
        QStringLiteral("^(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?(?:-(%1))?(?:\\+(%1))?$").arg(kIdentifiers));
    const auto match = pattern.match(trimmed);
    if (!match.hasMatch())
        return {};
    SemanticVersion version;
    const auto major = toNumber(match.captured(1));
    // A number that is absent counts as 0, but one that is present and too large makes the whole
    // text unreadable.
    const auto minor = match.capturedLength(2) ? toNumber(match.captured(2)) : std::optional<qint64>(0);
    const auto patch = match.capturedLength(3) ? toNumber(match.captured(3)) : std::optional<qint64>(0);
    if (!major || !minor || !patch)
        return {};
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    if (match.capturedLength(4) > 0)
        version.prerelease = match.captured(4).split(QLatin1Char('.'));
    if (match.capturedLength(5) > 0)
        version.build = match.captured(5).split(QLatin1Char('.'));
    return version;
}

QString SemanticVersion::text() const
{
    QString result = QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(patch);
    if (!prerelease.isEmpty())
        result += QLatin1Char('-') + prerelease.join(QLatin1Char('.'));
    if (!build.isEmpty())
        result += QLatin1Char('+') + build.join(QLatin1Char('.'));
    return result;
}

bool operator==(const SemanticVersion& a, const SemanticVersion& b)
{
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.prerelease == b.prerelease;
}

bool operator<(const SemanticVersion& a, const SemanticVersion& b)
{
    if (a.major != b.major)
        return a.major < b.major;
    if (a.minor != b.minor)
        return a.minor < b.minor;
    if (a.patch != b.patch)
        return a.patch < b.patch;
    // A version with prerelease identifiers comes before the same version without.
    if (a.prerelease.isEmpty() || b.prerelease.isEmpty())
        return !a.prerelease.isEmpty() && b.prerelease.isEmpty();
    const qsizetype count = std::min(a.prerelease.size(), b.prerelease.size());
    for (qsizetype i = 0; i < count; ++i) {
        const QString& x = a.prerelease[i];
        const QString& y = b.prerelease[i];
        if (x == y)
            continue;
        const bool xNumeric = isNumeric(x);
        const bool yNumeric = isNumeric(y);
        if (xNumeric && yNumeric) {
            // Without leading zeros the longer number is the larger one, and equal lengths compare
            // as text. So 9 comes before 10, and numbers beyond 64 bits need no conversion.
            if (x.size() != y.size())
                return x.size() < y.size();
            return x < y;
        }
        // With one number and one text, the number comes first: 1.0.0-1 is before 1.0.0-alpha.
        if (xNumeric != yNumeric)
            return xNumeric; // numeric identifiers have lower precedence
        return x < y; // ASCII order
    }
    // Every shared identifier was equal, so the shorter list comes first: 1.0.0-alpha is before
    // 1.0.0-alpha.1. Lists of equal length give false, as a strict ordering needs.
    return a.prerelease.size() < b.prerelease.size();
}

} // namespace velmora::tollwick
