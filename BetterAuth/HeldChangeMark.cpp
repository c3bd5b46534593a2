#include "BetterAuth/HeldChangeMark.h"

#include "BetterAuth/JSONCoding.h"
#include "Platform/Security/Crypto.h"

namespace velmora::betterauth {

namespace {

// The value's digest, or null for a removed item. The digest only names the value: the mark lives in
// the keyring beside it, and is no more readable than it.
Json digestOf(const std::optional<QByteArray>& value)
{
    if (!value)
        return nullptr;
    return security::sha256(*value).toHex().toStdString();
}

} // namespace

QString HeldChangeMark::keyFor(const QString& itemKey)
{
    return itemKey + QStringLiteral(".held-change");
}

QByteArray HeldChangeMark::make(const std::optional<QByteArray>& value, qint64 madeAtMs)
{
    Json mark = Json::object();
    mark["madeAt"] = madeAtMs;
    mark["value"] = digestOf(value);
    return json::serialize(mark);
}

std::optional<qint64> HeldChangeMark::madeAt(
    const std::optional<QByteArray>& mark, const std::optional<QByteArray>& value)
{
    if (!mark)
        return std::nullopt;
    try {
        const Json parsed = json::parse(*mark);
        if (!parsed.is_object() || !parsed.contains("madeAt") || !parsed["madeAt"].is_number_integer()
            || !parsed.contains("value") || parsed["value"] != digestOf(value))
            return std::nullopt;
        return parsed["madeAt"].get<qint64>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

HeldChangeMark::Verdict HeldChangeMark::judge(const std::optional<QByteArray>& held, qint64 madeAtMs,
    const std::optional<QByteArray>& stored, std::optional<qint64> storedMadeAt,
    const std::optional<std::optional<QByteArray>>& seen, bool answeredWhenHeld)
{
    if (stored == held)
        return Verdict::AlreadyThere;
    if (storedMadeAt)
        return *storedMadeAt > madeAtMs ? Verdict::Drop : Verdict::Write;
    if (seen && stored == *seen)
        return Verdict::Write;
    if (seen && answeredWhenHeld)
        return Verdict::Drop;
    // Nothing stored has nothing to lose, if the item was never read; anything else may be another
    // program's newer change, or an older one.
    return stored || seen ? Verdict::WriteUnsure : Verdict::Write;
}

} // namespace velmora::betterauth
