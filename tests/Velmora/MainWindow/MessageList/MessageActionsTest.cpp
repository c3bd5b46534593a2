/*
 * Checks the fence put around copied Markdown, the menu entries built for a bubble, and the chat
 * calls each menu action makes. No window or chat is needed: entries are flattened into one string
 * and compared whole, so order and separators count as much as the entries themselves. Actions run
 * against a handler whose callbacks append to a list, which also fixes the order of the calls.
 */
#include "Velmora/MainWindow/MessageList/MessageActions.h"

#include <gtest/gtest.h>

using namespace velmora::messagelist;
using Kind = MessageActionEntry::Kind;

namespace {

QString describe(const std::vector<MessageActionEntry>& entries)
{
    QStringList parts;
    for (const auto& e : entries) {
        switch (e.kind) {
        case Kind::Separator:
            parts << QStringLiteral("|");
            break;
        // Both bot menus carry their bots in brackets, so a menu left without bots still reads as
        // "title[]" and differs from a missing menu.
        case Kind::RunWithBotMenu:
        case Kind::NewChatWithBotMenu: {
            QStringList names;
            for (const auto& b : e.bots)
                names << b.name;
            parts << e.titleKey + QLatin1Char('[') + names.join(QLatin1Char(',')) + QLatin1Char(']');
            break;
        }
        default:
            parts << e.titleKey;
        }
    }
    return parts.join(QLatin1Char(' '));
}

} // namespace

TEST(MessageActionsTest, FencesAreLongerThanAnyBacktickRunInTheText)
{
    // The fence is one backtick longer than the longest run in the text, but never under three: a
    // run of 2 keeps 3, a run of 3 needs 4, a run of 5 needs 6.
    const std::pair<const char*, const char*> cases[] = {
        { "", "```\n\n```" },
        { "plain", "```\nplain\n```" },
        { "```cpp\nint x;\n```", "````\n```cpp\nint x;\n```\n````" },
        { "a `` b", "```\na `` b\n```" },
        { "five ````` ticks", "``````\nfive ````` ticks\n``````" },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(MessageActions::markdownBlock(QString::fromUtf8(text)), QString::fromUtf8(expected))
            << text;
    // A null string gives the same block as an empty one: 3 backticks, 2 line breaks, 3 backticks,
    // 8 characters.
    EXPECT_EQ(MessageActions::markdownBlock(QString()).size(), 8);
}

TEST(MessageActionsTest, EntriesPerKindOfBubble)
{
    const QUuid own = QUuid::createUuid(), a = QUuid::createUuid(), b = QUuid::createUuid();
    const std::vector<BotEntry> bots { { own, QStringLiteral("Me") }, { a, QStringLiteral("R&D") },
        { b, QString() } };
    // A bot without a name is listed by its id, in upper case and without braces.
    const QString bName = b.toString(QUuid::WithoutBraces).toUpper();
    struct Case {
        MessageActionContext context;
        QString expected;
    };
    // With the first flag set there is no system prompt entry; the second adds the new chat menu.
    // No bot list at all drops the bot menus and their separator, while a list holding just the
    // chat's own bot keeps them, empty. Bots that share a name both stay.
    const Case cases[] = {
        { { true, false, own, std::nullopt }, QStringLiteral("copy copy_as_markdown use_as_context") },
        { { false, false, own, std::nullopt },
            QStringLiteral("copy copy_as_markdown use_as_context | set_as_system_prompt_and_regenerate") },
        { { true, false, own, bots },
            QStringLiteral("copy copy_as_markdown use_as_context | 用其他 Agent 运行…[R&D,%1]").arg(bName) },
        { { false, true, own, bots },
            QStringLiteral("copy copy_as_markdown use_as_context | set_as_system_prompt_and_regenerate | "
                           "用其他 Agent 运行…[R&D,%1] 用其他 Agent 新开会话…[R&D,%1]")
                .arg(bName) },
        { { true, true, own, std::vector<BotEntry> { { own, QStringLiteral("Me") } } },
            QStringLiteral(
                "copy copy_as_markdown use_as_context | 用其他 Agent 运行…[] 用其他 Agent 新开会话…[]") },
        { { true, false, own,
              std::vector<BotEntry> { { a, QStringLiteral("Twin") }, { b, QStringLiteral("Twin") } } },
            QStringLiteral("copy copy_as_markdown use_as_context | 用其他 Agent 运行…[Twin,Twin]") },
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(MessageActions::entries(c.context)), c.expected);
    // Qt menus read a single "&" as a shortcut marker, so it is doubled for display; the entries
    // above keep the plain name.
    EXPECT_EQ(MessageActions::menuTitle(QStringLiteral("R&D")), QStringLiteral("R&&D"));
}

TEST(MessageActionsTest, ActionsCallTheChatWithTheRightText)
{
    QStringList calls;
    QString input = QStringLiteral("draft");
    std::optional<QString> newest = QStringLiteral("newest question");
    bool selectable = true;
    MessageActionHandler handler;
    handler.copyText = [&](const QString& t) { calls << QStringLiteral("copy:") + t; };
    handler.useAsContext = [&](const QString& t) { calls << QStringLiteral("context:") + t; };
    handler.rerunWithPrompt = [&](const QString& t) { calls << QStringLiteral("rerun:") + t; };
    handler.runAgent = [&](const QUuid&, const std::optional<QString>& t) {
        calls << QStringLiteral("agent:") + t.value_or(QStringLiteral("<none>"));
    };
    // Answers without recording itself, so a refused selection shows up as missing calls. The
    // captures are by reference, which lets the steps below change the state between actions.
    handler.selectBot = [&](const QUuid&) { return selectable; };
    handler.input = [&] { return input; };
    handler.newestUserText = [&] { return newest; };
    handler.setInput = [&](const QString& t) { calls << QStringLiteral("input:") + t; };
    handler.applySelectedBot = [&] { calls << QStringLiteral("apply"); };
    const QUuid bot = QUuid::createUuid();

    MessageActions::copyAsMarkdown(QString(), handler);
    MessageActions::useAsContext(QStringLiteral("ctx"), handler);
    MessageActions::runWithBot(bot, true, QStringLiteral("the answer"), handler);
    MessageActions::runWithBot(bot, false, QStringLiteral("the question"), handler);
    MessageActions::newChatWithBot(bot, false, QStringLiteral("mine"), handler);
    // For an answer the text passed in is not used: the draft in the input is kept. Once that is
    // empty the newest user text takes its place, and without one the input is set empty.
    MessageActions::newChatWithBot(bot, true, QStringLiteral("answer"), handler);
    input.clear();
    MessageActions::newChatWithBot(bot, true, QStringLiteral("answer"), handler);
    newest.reset();
    MessageActions::newChatWithBot(bot, true, QStringLiteral("answer"), handler);
    // A bot that cannot be selected ends the action early: neither the input nor the bot is
    // touched, so "gone" is absent from the list below.
    selectable = false;
    MessageActions::newChatWithBot(bot, false, QStringLiteral("gone"), handler);
    EXPECT_EQ(calls,
        QStringList({ QStringLiteral("copy:```\n\n```"), QStringLiteral("context:ctx"),
            QStringLiteral("agent:<none>"), QStringLiteral("agent:the question"),
            QStringLiteral("input:mine"), QStringLiteral("apply"), QStringLiteral("input:draft"),
            QStringLiteral("apply"), QStringLiteral("input:newest question"), QStringLiteral("apply"),
            QStringLiteral("input:"), QStringLiteral("apply") }));
}
