#pragma once

#include "BetterAuth/AnyCodable.h"
#include "BetterAuth/JSONCoding.h"

#include <QLoggingCategory>
#include <QString>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace velmora::betterauth {

Q_DECLARE_LOGGING_CATEGORY(lcAPIResource)

// How a payload travels: read from an answer (dates as ISO 8601 texts) and written as this client
// writes JSON (dates as seconds since 2001-01-01). Records provide
// `static T fromJson(const Json&, DateCoding, const std::string& path)` and `Json toJson(DateCoding)`.
template <typename T> struct Coder {
    static T decode(const Json& json, const std::string& path = {})
    {
        return T::fromJson(json, DateCoding::ISO8601, path);
    }
    static Json encode(const T& value) { return value.toJson(DateCoding::SecondsSinceReferenceDate); }
};

template <typename T> struct Coder<std::optional<T>> {
    static std::optional<T> decode(const Json& json, const std::string& path = {})
    {
        if (json.is_null())
            return std::nullopt;
        return Coder<T>::decode(json, path);
    }
    static Json encode(const std::optional<T>& value) { return value ? Coder<T>::encode(*value) : Json(); }
};

template <typename T> struct Coder<std::vector<T>> {
    static std::vector<T> decode(const Json& json, const std::string& path = {})
    {
        if (!json.is_array())
            throw DecodingError(DecodingError::Kind::TypeMismatch, path, "expected an array");
        std::vector<T> values;
        values.reserve(json.size());
        for (std::size_t i = 0; i < json.size(); ++i)
            values.push_back(Coder<T>::decode(json[i], path + "[" + std::to_string(i) + "]"));
        return values;
    }
    static Json encode(const std::vector<T>& values)
    {
        Json json = Json::array();
        for (const T& value : values)
            json.push_back(Coder<T>::encode(value));
        return json;
    }
};

// A payload that may not have the expected shape: any failure to read T gives an absent value.
template <typename T> struct PluginOptional {
    std::optional<T> value;

    static PluginOptional fromJson(
        const Json& json, DateCoding dates = DateCoding::ISO8601, const std::string& path = {})
    {
        try {
            return PluginOptional { T::fromJson(json, dates, path) };
        } catch (const std::exception&) {
        }
        return PluginOptional {};
    }
    Json toJson(DateCoding dates = DateCoding::SecondsSinceReferenceDate) const
    {
        if (!value)
            return Json();
        try {
            return value->toJson(dates);
        } catch (const std::exception&) {
            return Json();
        }
    }
};

// Context kinds: they carry nothing and only tag an envelope.
struct EmptyContext {
    static EmptyContext fromJson(const Json&, DateCoding = DateCoding::ISO8601, const std::string& = {})
    {
        return {};
    }
    Json toJson(DateCoding = DateCoding::SecondsSinceReferenceDate) const { return Json::object(); }
};
struct SignInContext {
    static SignInContext fromJson(const Json&, DateCoding = DateCoding::ISO8601, const std::string& = {})
    {
        return {};
    }
    Json toJson(DateCoding = DateCoding::SecondsSinceReferenceDate) const { return Json::object(); }
};

using Meta = std::map<QString, AnyCodable>;

// What an answer's body held beyond its payload, by member name.
template <typename Context> struct BetterAuthContext {
    Meta meta;

    static BetterAuthContext fromJson(const Json& json, const std::string& path = {})
    {
        json::requireObject(json, path);
        const auto found = json.find("meta");
        if (found == json.end())
            throw DecodingError(
                DecodingError::Kind::KeyNotFound, json::memberPath(path, "meta"), "missing member \"meta\"");
        const std::string at = json::memberPath(path, "meta");
        json::requireObject(*found, at);
        BetterAuthContext context;
        for (auto it = found->begin(); it != found->end(); ++it)
            context.meta.emplace(QString::fromStdString(it.key()),
                AnyCodable::fromJson(it.value(), json::memberPath(at, it.key())));
        return context;
    }
    Json toJson() const
    {
        Json members = Json::object();
        for (const auto& [key, value] : meta)
            members[json::text(key)] = value.toJson();
        return Json { { "meta", members } };
    }
};

// The envelope of every account answer: the payload read from the whole body, and the body's
// other top-level members in the context's meta.
template <typename T, typename Context = EmptyContext> struct APIResource {
    T data;
    BetterAuthContext<Context> context;

    APIResource(T payload, BetterAuthContext<Context> bodyContext = {})
        : data(std::move(payload))
        , context(std::move(bodyContext))
    {
    }
    APIResource(T payload, Meta meta)
        : data(std::move(payload))
        , context { std::move(meta) }
    {
    }

    static APIResource fromJson(const Json& body)
    {
        APIResource resource(Coder<T>::decode(body));
        std::set<std::string> known;
        try {
            const Json written = Coder<T>::encode(resource.data);
            if (written.is_object()) {
                for (auto it = written.begin(); it != written.end(); ++it)
                    known.insert(it.key());
            }
            if (!body.is_object())
                throw DecodingError(DecodingError::Kind::TypeMismatch, {}, "expected an object");
            for (auto it = body.begin(); it != body.end(); ++it) {
                if (known.count(it.key()))
                    continue;
                resource.context.meta.emplace(
                    QString::fromStdString(it.key()), AnyCodable::fromJson(it.value(), it.key()));
            }
        } catch (const std::exception& error) {
            qCDebug(lcAPIResource, "Failed to decode metadata: %s", error.what());
        }
        return resource;
    }

    // The payload's members followed by the meta entries in the same object.
    Json toJson() const
    {
        Json json = Coder<T>::encode(data);
        if (context.meta.empty())
            return json;
        if (!json.is_object())
            throw EncodingError("the payload is not an object, so meta entries cannot be added");
        for (const auto& [key, value] : context.meta)
            json[json::text(key)] = value.toJson();
        return json;
    }
};

// An envelope of a PluginOptional payload seen as one of the optional payload, with the same context.
template <typename T, typename Context>
APIResource<std::optional<T>, Context> unwrapPluginOptional(APIResource<PluginOptional<T>, Context> resource)
{
    return APIResource<std::optional<T>, Context>(
        std::move(resource.data.value), std::move(resource.context));
}

} // namespace velmora::betterauth
