#pragma once

#include <QString>

namespace velmora::bots {

// The marker lines that frame the selection in the prompt, and the rewritten text in the answer.
inline const QString kSelectionStartMarker = QStringLiteral("// Start of Selection");
inline const QString kSelectionEndMarker = QStringLiteral("// End of Selection");

struct RewritePrompt {
    QString systemPrompt;
    QString userPrompt;

    friend bool operator==(const RewritePrompt&, const RewritePrompt&) = default;
};

// The system and user prompts that ask a model to rewrite `selection` as `instruction` says. Any
// selection of at least one character is treated as code (prose included); only an empty one gets the
// text variant. Neither input is trimmed or escaped. Prints one line saying which variant was chosen.
RewritePrompt buildRewritePrompt(const QString& selection, const QString& instruction);

} // namespace velmora::bots
