#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QUrl>

#include <optional>

namespace velmora::foundation {

// User content (prompts, answers, selected or clipboard text, request bodies) appears in
// diagnostics only when this category's debug output is on, e.g.
// QT_LOGGING_RULES="velmora.content.debug=true". Secrets never appear at all.
Q_DECLARE_LOGGING_CATEGORY(lcContent)

// Prints one diagnostic line ("[SEND_BEGIN] id=...") to standard output. Thread-safe; each line is
// written whole.
void diag(const QString& line);

// The text itself when content logging is on, else only its length: "<N chars>".
QString contentForLog(const QString& text);

// The signed-in user's e-mail address as the "[AUTH] ... tokenUser=" lines print it: masked as user
// content, or "<nil>" when nobody is signed in.
QString userForLog(const std::optional<QString>& email);

// A URL without the parts that can carry secrets or user data: user info, query and fragment.
QString urlForLog(const QUrl& url);

} // namespace velmora::foundation
