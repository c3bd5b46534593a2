/*
 * Joins fixed pieces with the instruction and the selection into a system and a user prompt. One
 * test, whether the selection is empty, picks the system prompt and the closing together, so the
 * two stay a matching pair.
 */
#include "Velmora/Bots/RewritePrompt.h"

#include "Platform/Foundation/Log.h"

namespace velmora::bots {

namespace {

const QString kOpening
    = QStringLiteral("Please rewrite this selection following these instructions:\n\n## Edit Prompt\n\n");
// The pieces carry all the line breaks, as nothing is added between them when they are joined.
// This one ends with the start marker's line and the closings begin with a break, so the selection
// "a" stands on a line of its own between the markers. The marker texts repeat the header's
// constants and must change with them.
const QString kBetween = QStringLiteral("\n\n## Selection to Rewrite\n// Start of Selection\n");

const QString kCodeSystem = QStringLiteral(
    "You are an intelligent programmer. You are helping a colleague rewrite a piece of code.\n"
    "    \n"
    "Your colleague is going to give you a file and a selection to edit, along with a set of "
    "instructions. Please rewrite the selected code according to their instructions.\n"
    "\n"
    "Think carefully and critically about the rewrite that best follows their instructions.");

const QString kCodeClosing = QStringLiteral(
    "\n// End of Selection\n"
    "Please rewrite the selected code according to the instructions. Remember to only rewrite the code "
    "in the selection.\n\n\n\n"
    "Please format your output as:\n"
    "// Start of Selection\n"
    "// INSERT_YOUR_REWRITE_HERE\n"
    "// End of Selection\n"
    "\n"
    "Immediately start your response with ```");

// In Chinese, this casts the model as a Twitter marketing expert who rewrites a given topic and
// material in English, in a friendly, preferably humorous and human voice.
const QString kTextSystem = QStringLiteral(
    "你是一个twitter营销大师，你要帮助我完成twitter内容的生产和发布。\n\n"
    "你的任务是我会给你一段主题和相关资料，你把它用英文重写出来，记住要有亲和力，最好有些幽默元素。"
    "但是切记，要像真人。");

// Unlike kCodeClosing, this does not ask for an answer that opens with a code fence.
const QString kTextClosing = QStringLiteral(
    "\n// End of Selection\n"
    "Please rewrite the selected code according to the instructions. Remember to only rewrite the code "
    "in the selection.\n\n\n"
    "Please format your output as:\n"
    "// Start of Selection\n"
    "// INSERT_YOUR_REWRITE_HERE\n"
    "// End of Selection");

} // namespace

RewritePrompt buildRewritePrompt(const QString& selection, const QString& instruction)
{
    // Every non-empty selection counts as a code snippet. Deciding by emptiness, rather than with a
    // pattern engine, keeps a selection of a million characters from exhausting the stack.
    const bool isCode = !selection.isEmpty();
    foundation::diag(isCode ? QStringLiteral("ooooo is code snippet") : QStringLiteral("ooooo is text"));

    const QString& closing = isCode ? kCodeClosing : kTextClosing;
    QString user;
    user.reserve(kOpening.size() + instruction.size() + kBetween.size() + selection.size() + closing.size());
    user += kOpening;
    user += instruction;
    user += kBetween;
    user += selection;
    user += closing;
    return { isCode ? kCodeSystem : kTextSystem, user };
}

} // namespace velmora::bots
