/*
 * Pins how the models answer is read from JSON and written back. The tests feed literal JSON to
 * AvailableModelsResponse::decode, mostly through a helper that wraps one model in an otherwise
 * valid answer, and check whether a DecodingError comes out, which fields are filled, or what
 * encode() writes again. A last test covers the raw texts of Mode. Nothing is shared between the
 * tests, so they can run in any order.
 */
#include "VelmoraServiceKit/AvailableModels.h"

#include <gtest/gtest.h>

using namespace velmora::servicekit;

namespace {

// Joins the text in as it is, so modelJson has to be one complete JSON object: a slip in it breaks
// the whole answer, and a case expecting a failure would then pass for the wrong reason.
QByteArray answerWithModel(const char* modelJson)
{
    return QByteArray(R"({"success":true,"data":{"providers":["p"],"models":[)") + modelJson + "]}}";
}

} // namespace

// One bad model fails the whole answer instead of being dropped from the list. A required member
// that is missing or null fails, as does an optional one of the wrong type, while a null optional
// and unknown keys pass. A false "success" is no decoding failure.
TEST(AvailableModels, WholeAnswerFailsOrDecodesAsTheRecordsSay)
{
    struct Case {
        const char* name;
        QByteArray json;
        bool decodes;
    };
    // The number in "tokens out of range" is 2^63, one more than a signed 64-bit integer can hold.
    const Case cases[] = {
        { "empty payload", R"({"success":true,"data":{"providers":[],"models":[]}})", true },
        { "success false still decodes", R"({"success":false,"data":{"providers":[],"models":[]}})", true },
        { "no data", R"({"success":true})", false },
        { "data without providers", R"({"success":true,"data":{"models":[]}})", false },
        { "data without models", R"({"success":true,"data":{"providers":[]}})", false },
        { "success null", R"({"success":null,"data":{"providers":[],"models":[]}})", false },
        { "not json", "<html>500</html>", false },
        { "model without slug", answerWithModel(R"({"id":"a","name":"A","provider":"p"})"), false },
        { "model without id", answerWithModel(R"({"slug":"a","name":"A","provider":"p"})"), false },
        { "tokens as string",
            answerWithModel(R"({"id":"a","name":"A","provider":"p","slug":"s","context":{"tokens":"12"}})"),
            false },
        { "tokens with fraction",
            answerWithModel(R"({"id":"a","name":"A","provider":"p","slug":"s","context":{"tokens":1.5}})"),
            false },
        { "tokens out of range",
            answerWithModel(
                R"({"id":"a","name":"A","provider":"p","slug":"s","context":{"tokens":9223372036854775808}})"),
            false },
        { "optional of wrong type",
            answerWithModel(R"({"id":"a","name":"A","provider":"p","slug":"s","recommended":"yes"})"),
            false },
        { "context null",
            answerWithModel(R"({"id":"a","name":"A","provider":"p","slug":"s","context":null})"), true },
        { "unknown keys everywhere",
            R"({"x":1,"success":true,"data":{"y":[],"providers":[],"models":[{"id":"a","name":"A","provider":"p","slug":"s","extra":{"z":1}}]}})",
            true },
    };
    for (const Case& c : cases) {
        bool decoded = true;
        // Nothing but DecodingError is caught, so a failing case has to throw exactly that type;
        // another exception would escape and fail the test.
        try {
            AvailableModelsResponse::decode(c.json);
        } catch (const DecodingError&) {
            decoded = false;
        }
        EXPECT_EQ(decoded, c.decodes) << c.name;
    }
}

TEST(AvailableModels, MinimalModelHasEveryOptionalFieldAbsent)
{
    const auto response = AvailableModelsResponse::decode(
        answerWithModel(R"({"id":"a","name":"A","provider":"p","slug":"s"})"));
    // Stops here on an empty list, since first() must not be called on one.
    ASSERT_EQ(response.data.models.size(), 1);
    // Comparing with a model that has four fields set also catches an optional filled with a
    // default, such as false, where it should stay absent.
    ModelInfo expected;
    expected.id = QStringLiteral("a");
    expected.name = QStringLiteral("A");
    expected.provider = QStringLiteral("p");
    expected.slug = QStringLiteral("s");
    EXPECT_EQ(response.data.models.first(), expected);
}

TEST(AvailableModels, WebSearchHasItsSnakeCaseWireKeyOnly)
{
    const auto snake = AvailableModelsResponse::decode(
        answerWithModel(R"({"id":"a","name":"A","provider":"p","slug":"s","features":{"web_search":true}})"));
    EXPECT_EQ(snake.data.models.first().features->webSearch, true);
    const auto camel = AvailableModelsResponse::decode(
        answerWithModel(R"({"id":"a","name":"A","provider":"p","slug":"s","features":{"webSearch":true}})"));
    // The camel-case key counts as unknown: the features object is there, but its webSearch stays
    // empty.
    ASSERT_TRUE(camel.data.models.first().features);
    EXPECT_EQ(camel.data.models.first().features->webSearch, std::nullopt);
    // An empty context object decodes to a present ContextInfo with nothing set; an absent one
    // would not compare equal.
    EXPECT_EQ(AvailableModelsResponse::decode(
                  answerWithModel(R"({"id":"a","name":"A","provider":"p","slug":"s","context":{}})"))
                  .data.models.first()
                  .context,
        ContextInfo {});
}

TEST(AvailableModels, EncodingRoundTripsAndLeavesAbsentFieldsOut)
{
    const QByteArray full = answerWithModel(
        R"({"id":"a","name":"A","description":"d","provider":"p","slug":"s","recommended":true,
            "context":{"tokens":128000,"words":96000},"modalities":{"input":["text","image"],"output":["text"]},
            "features":{"web_search":true,"tools":false},"supportedParameters":["temperature"],
            "pricingPerMillion":{"prompt":2500,"completion":10000},"thinking":false,"scores":{"speed":3,"intelligence":5}})");
    const auto decoded = AvailableModelsResponse::decode(full);
    // Compares decoded values, not bytes, so the order of keys and the spacing may differ from the
    // input.
    EXPECT_EQ(AvailableModelsResponse::decode(decoded.encode()), decoded);
    const QByteArray encoded = decoded.encode();
    EXPECT_TRUE(encoded.contains(R"("web_search":true)"));
    // Neither key is in the input, so finding one would mean that absent fields are written out,
    // for example as null.
    EXPECT_FALSE(encoded.contains("reasoning"));
    EXPECT_FALSE(encoded.contains("pages"));
}

TEST(Mode, RawTexts)
{
    EXPECT_EQ(rawValue(Mode::Effective), QStringLiteral("effective"));
    EXPECT_EQ(rawValue(Mode::Exact), QStringLiteral("exact"));
    EXPECT_EQ(modeFromRaw(QStringLiteral("exact")), Mode::Exact);
    // An unknown text gives no mode; it does not fall back to a default one.
    EXPECT_EQ(modeFromRaw(QStringLiteral("other")), std::nullopt);
}
