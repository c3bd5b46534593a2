/*
 * Converts structs to JSON and back from one table per type, so that a new member needs a table
 * row and no code of its own. readRecord() and writeRecord() apply a RecordReader or RecordWriter
 * to each row, and the member's C++ type picks the overload that checks and converts it. Nested
 * records go through their own fromJson() and toJson(), which VELMORA_WIRE_RECORD defines by
 * calling back into these templates. The date coding is handed down on the way, and when reading
 * also the path that error reports name.
 */
#pragma once

#include "BetterAuth/JSONCoding.h"
#include "BetterAuth/Session.h"
#include "BetterAuth/WireFields.h"

#include <QDateTime>
#include <QString>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace velmora::betterauth::detail {

// A wire record lists its members once, in wire order, in `static constexpr std::tuple wireFields`
// (rows made by wire::required and wire::optional). The reader and writer below walk that table by
// the shared rules: required members present and of their type, optional members left out when
// absent, other members ignored when reading. Dates, nested records included, take the coding the
// caller names: ISO 8601 texts from the server, seconds since 2001 in what the program keeps.

inline const Json* presentMember(const Json& json, const char* key)
{
    // A null member counts as absent, so optional members accept both forms. The pointer returned
    // points into `json` and is good only while that value lives unchanged.
    const auto found = json.find(key);
    if (found == json.end() || found->is_null())
        return nullptr;
    return &*found;
}

// Lives for one readRecord() call, since it only refers to the JSON. For the types listed here the
// plain overloads win over the templates; a type without one is taken for a nested record and must
// have fromJson().
struct RecordReader {
    const Json& json;
    DateCoding dates;
    // Where this record sits in the whole document, for error reports; empty at the top unless the
    // caller names a place.
    std::string path;

    const Json* requiredMember(const char* key, const std::string& at) const
    {
        // Missing and null are both refused but reported as different kinds, unlike
        // presentMember(), which treats them alike.
        const auto found = json.find(key);
        if (found == json.end())
            throw DecodingError(
                DecodingError::Kind::KeyNotFound, at, std::string("missing member \"") + key + "\"");
        if (found->is_null())
            throw DecodingError(
                DecodingError::Kind::ValueNotFound, at, std::string("member \"") + key + "\" is null");
        return &*found;
    }

    void operator()(const char* key, QString& value) { value = json::requiredString(json, key, path); }
    void operator()(const char* key, std::optional<QString>& value)
    {
        value = json::optionalString(json, key, path);
    }
    void operator()(const char* key, bool& value) { value = json::requiredBool(json, key, path); }
    void operator()(const char* key, std::optional<bool>& value)
    {
        const Json* member = presentMember(json, key);
        if (!member) {
            value.reset();
            return;
        }
        // No conversion takes place: 0, 1 or "true" is a type mismatch.
        if (!member->is_boolean())
            throw DecodingError(
                DecodingError::Kind::TypeMismatch, json::memberPath(path, key), "expected a Boolean");
        value = member->get<bool>();
    }
    void operator()(const char* key, QDateTime& value) { value = json::requiredDate(json, key, dates, path); }
    void operator()(const char* key, std::optional<QDateTime>& value)
    {
        const Json* member = presentMember(json, key);
        value = member ? std::optional(json::decodeDate(*member, dates, json::memberPath(path, key)))
                       : std::nullopt;
    }
    void operator()(const char* key, std::optional<std::vector<QString>>& value)
    {
        // Absent or null gives nullopt, while [] gives an empty list, so the two stay
        // distinguishable.
        const Json* member = presentMember(json, key);
        if (!member) {
            value.reset();
            return;
        }
        const std::string at = json::memberPath(path, key);
        if (!member->is_array())
            throw DecodingError(DecodingError::Kind::TypeMismatch, at, "expected an array of strings");
        // Collected aside and moved in at the end, so one bad element leaves `value` untouched.
        // The error names the array, not the element.
        std::vector<QString> texts;
        for (const Json& element : *member) {
            if (!element.is_string())
                throw DecodingError(DecodingError::Kind::TypeMismatch, at, "expected an array of strings");
            texts.push_back(QString::fromStdString(element.get<std::string>()));
        }
        value = std::move(texts);
    }
    void operator()(const char* key, std::map<QString, QString>& value)
    {
        const std::string at = json::memberPath(path, key);
        const Json* found = requiredMember(key, at);
        if (!found->is_object())
            throw DecodingError(DecodingError::Kind::TypeMismatch, at, "expected an object of strings");
        // emplace() keeps an entry that already exists, so leftovers would win over what is read.
        // A bad entry further on leaves the map half filled, but readRecord() then throws away the
        // whole record.
        value.clear();
        for (auto it = found->begin(); it != found->end(); ++it) {
            if (!it->is_string())
                throw DecodingError(
                    DecodingError::Kind::TypeMismatch, json::memberPath(at, it.key()), "expected a string");
            value.emplace(QString::fromStdString(it.key()), QString::fromStdString(it->get<std::string>()));
        }
    }
    // Nested records.
    template <typename R> void operator()(const char* key, R& value)
    {
        // The nested record gets the extended path, so an error deep inside names the full way to
        // it.
        const std::string at = json::memberPath(path, key);
        value = R::fromJson(*requiredMember(key, at), dates, at);
    }
    // More specialised than the template above, so an optional record lands here; optional texts,
    // Booleans, dates and string lists have plain overloads that win over both.
    template <typename R> void operator()(const char* key, std::optional<R>& value)
    {
        const Json* member = presentMember(json, key);
        value = member ? std::optional<R>(R::fromJson(*member, dates, json::memberPath(path, key)))
                       : std::nullopt;
    }
};

// The counterpart of RecordReader: it adds members to an object that the caller has already made.
struct RecordWriter {
    Json& json;
    DateCoding dates;

    void operator()(const char* key, const QString& value) { json[key] = json::text(value); }
    void operator()(const char* key, bool value) { json[key] = value; }
    void operator()(const char* key, const QDateTime& value) { json[key] = json::encodeDate(value, dates); }
    void operator()(const char* key, const std::vector<QString>& value)
    {
        // Started as an explicit array, so that an empty list is written as [] and not as null.
        Json array = Json::array();
        for (const QString& text : value)
            array.push_back(json::text(text));
        json[key] = std::move(array);
    }
    void operator()(const char* key, const std::map<QString, QString>& value)
    {
        // Likewise, an empty map becomes {}, which the reader accepts where it would refuse null
        // for this required member.
        Json object = Json::object();
        for (const auto& [name, text] : value)
            object[json::text(name)] = json::text(text);
        json[key] = std::move(object);
    }
    template <typename R> void operator()(const char* key, const R& value)
    {
        // The coding is passed on explicitly: toJson() defaults to seconds, so without it a record
        // written with ISO 8601 dates would hold nested dates in the other form.
        json[key] = value.toJson(dates);
    }
    // An absent value writes no key at all, not a null; a present one is unwrapped and goes to the
    // overload for its own type.
    template <typename V> void operator()(const char* key, const std::optional<V>& value)
    {
        if (value)
            (*this)(key, *value);
    }
};

template <typename R> R readRecord(const Json& json, DateCoding dates, const std::string& path)
{
    // Checked first, so that an array or a text in place of the record is reported as such and not
    // as a missing member.
    json::requireObject(json, path);
    // Members outside the table keep the values this initialisation gives them.
    R record {};
    RecordReader reader { json, dates, path };
    // The comma fold runs the rows from left to right and stops at the first that throws: with two
    // members missing, the error names the one listed first.
    std::apply([&](const auto&... field) { (reader(field.key, record.*field.member), ...); }, R::wireFields);
    return record;
}

// In the macro, fromJson() defaults to ISO 8601 and toJson() to seconds, so the output of a plain
// toJson() must be read back with SecondsSinceReferenceDate named.
template <typename R> Json writeRecord(const R& record, DateCoding dates)
{
    // A record whose optional members are all absent still comes out as {}, which requireObject()
    // needs when it is read back.
    Json json = Json::object();
    RecordWriter writer { json, dates };
    std::apply([&](const auto&... field) { (writer(field.key, record.*field.member), ...); }, R::wireFields);
    return json;
}

} // namespace velmora::betterauth::detail

// Reading and writing of a wire record by its `wireFields` table.
#define VELMORA_WIRE_RECORD(Type)                                                                            \
    static Type fromJson(const ::velmora::betterauth::Json& json,                                            \
        ::velmora::betterauth::DateCoding dates = ::velmora::betterauth::DateCoding::ISO8601,                \
        const std::string& path = {})                                                                        \
    {                                                                                                        \
        return ::velmora::betterauth::detail::readRecord<Type>(json, dates, path);                           \
    }                                                                                                        \
    ::velmora::betterauth::Json toJson(::velmora::betterauth::DateCoding dates                               \
        = ::velmora::betterauth::DateCoding::SecondsSinceReferenceDate) const                                \
    {                                                                                                        \
        return ::velmora::betterauth::detail::writeRecord(*this, dates);                                     \
    }
