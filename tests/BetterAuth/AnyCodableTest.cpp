/*
 * Checks the type-erased JSON value AnyValue and its three wrappers, AnyCodable, AnyDecodable and
 * AnyEncodable. JSON is decoded to a value of one kind, which then decides how it compares,
 * hashes, prints and is written back. Values built in code can also have kinds that JSON never
 * yields here, such as a record encoded by a function or an opaque value that has no JSON form.
 */
#include "BetterAuth/AnyCodable.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace velmora::betterauth;
using Kind = AnyValue::Kind;

namespace {

// Gives the bare value without a wrapper, so that one table entry can be tested in more than one
// wrapper.
AnyValue decoded(const char* json)
{
    return AnyCoding::decode(Json::parse(json));
}

// A number's value decides its kind, not its spelling: 1.0 and 1e2 have no fraction and become
// Int. A whole number too large for Int becomes UInt, as 1e19 does, being above 2^63 - 1 but below
// 2^64. 1e30 fits neither and stays Double. A quoted "1" is never read as a number.
TEST(AnyCodable, DecodesEachJSONValueAsTheFirstKindThatFits)
{
    struct Case {
        const char* json;
        Kind kind;
        const char* description;
    };
    const Case cases[] = {
        { "true", Kind::Bool, "true" },
        { "1", Kind::Int, "1" },
        { "1.0", Kind::Int, "1" },
        { "1e2", Kind::Int, "100" },
        { "1.5", Kind::Double, "1.5" },
        { "-1", Kind::Int, "-1" },
        { "18446744073709551615", Kind::UInt, "18446744073709551615" },
        { "1e19", Kind::UInt, "10000000000000000000" },
        { "1e30", Kind::Double, "1e+30" },
        { "\"1\"", Kind::String, "1" },
        { "null", Kind::Null, "nil" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const AnyCodable value = AnyCodable::fromJson(Json::parse(c.json));
        EXPECT_EQ(value.value.kind(), c.kind);
        EXPECT_EQ(value.description(), QString::fromLatin1(c.description));
    }
}

TEST(AnyCodable, NestedValuesDecodeToPlainValuesAndWriteBackTheSameDocument)
{
    const AnyCodable value = AnyCodable::fromJson(Json::parse(R"([1, "a", null, {"b": false}])"));
    const auto* array = value.value.arrayValue();
    // The accessor returns a pointer, null for another kind, so the test must stop here before
    // dereferencing it.
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(array->size(), 4u);
    EXPECT_EQ((*array)[0].intValue(), 1);
    EXPECT_EQ((*array)[1].stringValue(), QStringLiteral("a"));
    EXPECT_TRUE((*array)[2].isNull());
    ASSERT_NE((*array)[3].objectValue(), nullptr);
    EXPECT_EQ((*array)[3].objectValue()->at(QStringLiteral("b")).boolValue(), false);
    EXPECT_EQ(
        AnyDecodable::fromJson(Json::parse(R"([1, "a", null, {"b": false}])")), AnyDecodable(value.value));

    EXPECT_EQ(AnyCodable::fromJson(Json::parse(R"({"a": [1, 2.5, null]})")).toJson().dump(),
        R"({"a":[1,2.5,null]})");
}

TEST(AnyCodable, DictionaryLiteralKeepsTheFirstValueOfARepeatedKey)
{
    // Pairs are taken in order and a key already present is left alone, so the second pair's 2 is
    // dropped rather than replacing 1.
    const AnyEncodable value = AnyValue::object({ { QStringLiteral("k"), 1 }, { QStringLiteral("k"), 2 } });
    EXPECT_EQ(value.toJson().dump(), R"({"k":1})");
    // An empty optional keeps its key and is written as null; the key is not left out.
    const AnyEncodable withAbsent = AnyValue::object({ { QStringLiteral("x"), std::optional<QString>() } });
    EXPECT_EQ(withAbsent.toJson().dump(), R"({"x":null})");
}

// Kinds are compared as well as values, so an Int 1 differs from an Int64 1, a UInt 1 and a Double
// 1.0. Array order counts, object order does not.
TEST(AnyCodable, EqualityKeepsKindsApartAndHashesFollowIt)
{
    struct Case {
        const char* name;
        AnyValue a;
        AnyValue b;
        bool equal;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        { "null and null", AnyValue(), AnyValue(nullptr), true },
        { "Int and Int64", AnyValue(1), AnyValue::int64(1), false },
        { "Int and UInt", AnyValue(1), AnyValue::uint(1), false },
        { "Int and Double", AnyValue(1), AnyValue(1.0), false },
        { "Bool and number", AnyValue(true), AnyValue(1), false },
        { "arrays", decoded("[1, 2]"), decoded("[1, 2]"), true },
        { "arrays in another order", decoded("[1, 2]"), decoded("[2, 1]"), false },
        { "objects in another order", decoded(R"({"a": 1, "b": 2})"), decoded(R"({"b": 2, "a": 1})"), true },
        { "zero and negative zero", AnyValue(0.0), AnyValue(-0.0), true },
        { "NaN", AnyValue(nan), AnyValue(nan), false },
        { "canonically equivalent texts", AnyValue(QStringLiteral("\u00e9")),
            AnyValue(QStringLiteral("e\u0301")), true },
        { "Float and Double", AnyValue::float32(1.5f), AnyValue(1.5), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AnyDecodable(c.a) == AnyDecodable(c.b), c.equal);
        EXPECT_EQ(AnyEncodable(c.a) == AnyEncodable(c.b), c.equal);
        // Equal values must hash alike even where their storage differs: 0.0 and -0.0 have
        // different bits, and the accented letter is one code point in one text and two in the
        // other. A hash of the raw contents would break this.
        if (c.equal)
            EXPECT_EQ(AnyEncodable(c.a).hash(), AnyEncodable(c.b).hash());
    }
    // A record holds only a function that produces its JSON, so even the same object is unequal to
    // itself.
    const AnyEncodable record = AnyValue::encodable([] { return Json("x"); });
    EXPECT_FALSE(record == record) << "records never compare equal";
}

// An opaque value can be built and held; the error comes only when it is encoded. One such element
// makes the encoding of the whole array throw, instead of being skipped or written as null.
TEST(AnyCodable, ValueOfNoKindCannotBeEncoded)
{
    const AnyEncodable opaque = AnyValue::opaque(std::make_pair(1, 2));
    try {
        opaque.toJson();
        FAIL() << "expected an encoding error";
    } catch (const EncodingError& error) {
        EXPECT_STREQ(error.what(), "AnyEncodable value cannot be encoded");
    }
    const AnyEncodable nested = AnyValue(AnyValue::Array { 1, AnyValue::opaque(3) });
    EXPECT_THROW(nested.toJson(), EncodingError);

    const AnyEncodable record = AnyValue::encodable([] { return Json { { "id", 7 } }; });
    EXPECT_EQ(record.toJson().dump(), R"({"id":7})");
}

// description() gives the plain text, while debugDescription() adds the wrapper's name and puts
// strings in quotes with inner quotes escaped. Strings inside an array are quoted too.
TEST(AnyCodable, TextForms)
{
    EXPECT_EQ(AnyCodable().description(), QStringLiteral("nil"));
    EXPECT_EQ(AnyEncodable().debugDescription(), QStringLiteral("AnyEncodable(nil)"));
    EXPECT_EQ(AnyCodable(1).debugDescription(), QStringLiteral("AnyCodable(1)"));
    EXPECT_EQ(AnyCodable("a \"b\"").debugDescription(), QStringLiteral("AnyCodable(\"a \\\"b\\\"\")"));
    EXPECT_EQ(
        AnyDecodable(decoded(R"(["x", 2])")).debugDescription(), QStringLiteral("AnyDecodable([\"x\", 2])"));
    EXPECT_EQ(AnyCodable(2.5).description(), QStringLiteral("2.5"));
}

} // namespace
