#include "Platform/Foundation/Localizer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

using velmora::foundation::Localizer;

class LocalizerTest : public ::testing::Test {
protected:
    void TearDown() override { Localizer::shared().setPreferredLanguagesForTesting({}); }
};

TEST_F(LocalizerTest, PreferredLocalizationIsTheFirstUserLanguageWithATable)
{
    struct Case {
        QStringList languages;
        const char* expected;
    };
    const Case cases[] = {
        { { "en-US" }, "en" },
        { { "zh-Hans-CN", "en" }, "zh-Hans" },
        { { "zh_TW" }, "zh-Hans" },
        { { "ZH-Hans" }, "zh-Hans" },
        { { "ja-JP", "fr", "zh-CN", "en" }, "zh-Hans" },
        { { "ja-JP", "de" }, "en" },
        { { "C" }, "en" },
    };
    for (const Case& c : cases) {
        Localizer::shared().setPreferredLanguagesForTesting(c.languages);
        EXPECT_EQ(Localizer::shared().preferredLocalization(), QString::fromLatin1(c.expected))
            << c.languages.join(QLatin1Char(',')).toStdString();
    }
}

TEST_F(LocalizerTest, LooksKeysUpInTheChosenLanguageAndFallsBackToTheKey)
{
    auto& localizer = Localizer::shared();
    // Keys shipped by the foundation's own table.
    EXPECT_EQ(
        localizer.localized(QStringLiteral("app_name"), QStringLiteral("en")), QStringLiteral("Velmora"));
    EXPECT_EQ(localizer.localized(QStringLiteral("保存"), QStringLiteral("en")), QStringLiteral("Save"));
    EXPECT_EQ(localizer.localized(QStringLiteral("保存"), QStringLiteral("zh-Hans")), QStringLiteral("保存"));
    EXPECT_EQ(localizer.localized(QStringLiteral("quit"), QStringLiteral("zh-Hans")), QStringLiteral("退出"));
    EXPECT_EQ(localizer.localized(QStringLiteral("no such key"), QStringLiteral("zh-Hans")),
        QStringLiteral("no such key"));

    localizer.setPreferredLanguagesForTesting({ QStringLiteral("zh-CN") });
    EXPECT_EQ(localizer.localized(QStringLiteral("quit")), QStringLiteral("退出"));
    localizer.setPreferredLanguagesForTesting({ QStringLiteral("en") });
    EXPECT_EQ(localizer.localized(QStringLiteral("quit")), QStringLiteral("Quit"));
}

TEST_F(LocalizerTest, SubstitutesParameters)
{
    struct Case {
        const char* pattern;
        QVariantList args;
        const char* expected;
    };
    const Case cases[] = {
        { "Server error %@: %@", { "rate_limit", "slow down" }, "Server error rate_limit: slow down" },
        { "HTTP error: %d", { 503 }, "HTTP error: 503" },
        { "%lld tokens", { Q_INT64_C(123456789012) }, "123456789012 tokens" },
        { "%2$@ before %1$@", { "one", "two" }, "two before one" },
        { "100%% sure, %s", { "yes" }, "100% sure, yes" },
        { "%.2f MB", { 1.5 }, "1.50 MB" },
        { "missing %@ here", {}, "missing  here" },
        { "trailing %", {}, "trailing %" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Localizer::substitute(QString::fromUtf8(c.pattern), c.args), QString::fromUtf8(c.expected))
            << c.pattern;
}

// Every module's table is merged into one per language, so a key defined twice silently takes one
// module's text on another module's screen.
TEST_F(LocalizerTest, EveryKeyIsDefinedByOneTableOnly)
{
    const QDir dir(QStringLiteral(":/velmora/strings"));
    for (const QString& language : { QStringLiteral("en"), QStringLiteral("zh-Hans") }) {
        QHash<QString, QString> owner;
        const QStringList files = dir.entryList({ QStringLiteral("*.%1.json").arg(language) }, QDir::Files);
        ASSERT_FALSE(files.isEmpty());
        for (const QString& file : files) {
            QFile table(dir.filePath(file));
            ASSERT_TRUE(table.open(QIODevice::ReadOnly)) << file.toStdString();
            const QJsonObject keys = QJsonDocument::fromJson(table.readAll()).object();
            for (auto it = keys.begin(); it != keys.end(); ++it) {
                const auto previous = owner.constFind(it.key());
                EXPECT_TRUE(previous == owner.constEnd())
                    << it.key().toStdString() << " is in " << file.toStdString() << " and "
                    << (previous == owner.constEnd() ? std::string() : previous->toStdString());
                owner.insert(it.key(), file);
            }
        }
    }
}

// A Chinese screen shows the Chinese table: every English key has an entry in the same module's
// Chinese table, and that entry is not the English text, but for the few that are the same in both
// on purpose (names, a placeholder address, a Chinese source text, a format made only of numbers).
TEST_F(LocalizerTest, EveryEnglishKeyHasAChineseText)
{
    const QSet<QString> sameOnPurpose = { QStringLiteral("app_name"), QStringLiteral("🖌️"),
        QStringLiteral("velmora_default_model_name"), QStringLiteral("base_url_placeholder"),
        QStringLiteral("%lld%%"), QStringLiteral("quick_command_no_clipboard_text") };
    const QDir dir(QStringLiteral(":/velmora/strings"));
    const auto read = [&](const QString& file) {
        QFile table(dir.filePath(file));
        EXPECT_TRUE(table.open(QIODevice::ReadOnly)) << file.toStdString();
        return QJsonDocument::fromJson(table.readAll()).object();
    };
    const QStringList files = dir.entryList({ QStringLiteral("*.en.json") }, QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    for (const QString& file : files) {
        const QJsonObject english = read(file);
        const QJsonObject chinese
            = read(QString(file).replace(QStringLiteral(".en."), QStringLiteral(".zh-Hans.")));
        for (auto it = english.begin(); it != english.end(); ++it) {
            SCOPED_TRACE(file.toStdString() + ": " + it.key().toStdString());
            ASSERT_TRUE(chinese.contains(it.key()));
            if (!sameOnPurpose.contains(it.key()))
                EXPECT_NE(chinese.value(it.key()).toString(), it.value().toString());
        }
    }
}

// Each language calls a bot by one word on every screen: the Chinese screens 机器人, as the template
// picker's title does, the English ones "bot"; never "Bot" on one Chinese screen and 机器人 on the
// next, nor "Agent" in a menu of either.
TEST_F(LocalizerTest, EachLanguageCallsABotByOneWord)
{
    struct Case {
        const char* tables;
        // Other words as words of their own, also right after a Chinese character ("新建空白Bot").
        const char* otherWords;
        const char* word;
    };
    const Case cases[] = {
        { "*.zh-Hans.json", "(?<![A-Za-z])(bots?|agents?)(?![A-Za-z])|智能体", "机器人" },
        { "*.en.json", "(?<![A-Za-z])agents?(?![A-Za-z])", "bot" },
    };
    const QDir dir(QStringLiteral(":/velmora/strings"));
    for (const Case& c : cases) {
        const QRegularExpression otherWords(
            QString::fromUtf8(c.otherWords), QRegularExpression::CaseInsensitiveOption);
        const QStringList files = dir.entryList({ QString::fromLatin1(c.tables) }, QDir::Files);
        ASSERT_FALSE(files.isEmpty()) << c.tables;
        int saysBot = 0;
        for (const QString& file : files) {
            QFile table(dir.filePath(file));
            ASSERT_TRUE(table.open(QIODevice::ReadOnly)) << file.toStdString();
            const QJsonObject texts = QJsonDocument::fromJson(table.readAll()).object();
            for (auto it = texts.begin(); it != texts.end(); ++it) {
                const QString text = it.value().toString();
                EXPECT_FALSE(otherWords.match(text).hasMatch())
                    << file.toStdString() << ": " << it.key().toStdString() << " = " << text.toStdString();
                saysBot += text.contains(QString::fromUtf8(c.word), Qt::CaseInsensitive);
            }
        }
        EXPECT_GT(saysBot, 10) << c.tables << ": the tables were read";
    }
}
