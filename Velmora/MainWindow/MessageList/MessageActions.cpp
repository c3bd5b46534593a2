/*
 * Builds the menu entries of one bubble from its context and carries out the chosen one through
 * the callbacks of MessageActionHandler; no state is kept between calls. The actions decide which
 * text a callback gets, since an answer's own text is not a prompt for another bot. Each callback
 * is tested before it is called, so an unset one is skipped.
 */
#include "Velmora/MainWindow/MessageList/MessageActions.h"

namespace velmora::messagelist {

using Kind = MessageActionEntry::Kind;

std::vector<MessageActionEntry> MessageActions::entries(const MessageActionContext& context)
{
    std::vector<MessageActionEntry> out {
        { Kind::Copy, QStringLiteral("copy"), QStringLiteral("doc.on.doc"), {} },
        { Kind::CopyAsMarkdown, QStringLiteral("copy_as_markdown"), QStringLiteral("doc.on.doc.fill"), {} },
        { Kind::UseAsContext, QStringLiteral("use_as_context"), QStringLiteral("text.append"), {} },
    };
    if (!context.isAnswer) {
        out.push_back({ Kind::Separator, {}, {}, {} });
        out.push_back(
            { Kind::SetAsSystemPromptAndRegenerate, QStringLiteral("set_as_system_prompt_and_regenerate"),
                QStringLiteral("slider.horizontal.3"), {} });
    }
    // No bot list ends the menu here; an empty list still gets the separator and its submenus,
    // without entries.
    if (!context.bots)
        return out;
    std::vector<BotEntry> others;
    for (const BotEntry& bot : *context.bots)
        if (bot.id != context.ownBot)
            others.push_back({ bot.id, botTitle(bot) });
    out.push_back({ Kind::Separator, {}, {}, {} });
    out.push_back({ Kind::RunWithBotMenu, QStringLiteral("用其他 Agent 运行…"), {}, others });
    if (context.inMemoryList)
        out.push_back({ Kind::NewChatWithBotMenu, QStringLiteral("用其他 Agent 新开会话…"), {}, others });
    return out;
}

QString MessageActions::markdownBlock(const QString& text)
{
    // A text whose longest run is three backticks gets a fence of four; one with no backtick gets
    // three.
    qsizetype longest = 0;
    qsizetype run = 0;
    for (const QChar c : text) {
        run = c == QLatin1Char('`') ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    const QString fence(std::max<qsizetype>(3, longest + 1), QLatin1Char('`'));
    return fence + QLatin1Char('\n') + text + QLatin1Char('\n') + fence;
}

QString MessageActions::botTitle(const BotEntry& bot)
{
    return bot.name.isEmpty() ? bot.id.toString(QUuid::WithoutBraces).toUpper() : bot.name;
}

QString MessageActions::menuTitle(const QString& plain)
{
    QString title = plain;
    // Qt draws "&&" as one ampersand, so a bot named "R&D" goes in as "R&&D" and reads as "R&D".
    return title.replace(QLatin1Char('&'), QLatin1String("&&"));
}

QString MessageActions::switchText(bool isAnswer, const QString& messageText, const QString& input,
    const std::optional<QString>& newestUserText)
{
    if (!isAnswer)
        return messageText;
    // For an answer, what the user has already typed wins over the newest prompt, so a draft
    // survives the switch.
    if (!input.isEmpty())
        return input;
    return newestUserText.value_or(QString());
}

void MessageActions::copy(const QString& text, const MessageActionHandler& handler)
{
    if (handler.copyText)
        handler.copyText(text);
}

void MessageActions::copyAsMarkdown(const QString& text, const MessageActionHandler& handler)
{
    copy(markdownBlock(text), handler);
}

void MessageActions::useAsContext(const QString& text, const MessageActionHandler& handler)
{
    if (handler.useAsContext)
        handler.useAsContext(text);
}

void MessageActions::setAsSystemPromptAndRegenerate(const QString& text, const MessageActionHandler& handler)
{
    if (handler.rerunWithPrompt)
        handler.rerunWithPrompt(text);
}

void MessageActions::runWithBot(
    const QUuid& bot, bool isAnswer, const QString& text, const MessageActionHandler& handler)
{
    // An answer is not the question: the other bot works on the input or the newest prompt.
    if (handler.runAgent)
        handler.runAgent(bot, isAnswer ? std::nullopt : std::optional<QString>(text));
}

void MessageActions::newChatWithBot(
    const QUuid& bot, bool isAnswer, const QString& text, const MessageActionHandler& handler)
{
    // A failed selection ends here, before the input is touched or a bot applied.
    if (!handler.selectBot || !handler.selectBot(bot))
        return;
    const QString input = handler.input ? handler.input() : QString();
    const auto newest = handler.newestUserText ? handler.newestUserText() : std::nullopt;
    if (handler.setInput)
        handler.setInput(switchText(isAnswer, text, input, newest));
    if (handler.applySelectedBot)
        handler.applySelectedBot();
}

void MessageActionHandler::withWholeText(
    const MessageItem& item, std::function<void(const QString& whole)> action) const
{
    // wholeText may run the action later, or not at all when reading fails, so a caller must not
    // count on it having run on return. In the other case it runs at once, and with wholeText
    // unset a part acts on the shortened text it holds.
    if (item.isPart() && wholeText)
        wholeText(item, std::move(action));
    else
        action(item.text);
}

} // namespace velmora::messagelist
