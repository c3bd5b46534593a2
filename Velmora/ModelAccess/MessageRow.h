#pragma once

#include <QString>
#include <QUuid>

#include <optional>

namespace velmora::modelaccess {

// One row of a per-bot chat transcript: the user's text and the answer a stream writes into it.
// Rows are told apart by `id`, so two rows with equal texts stay two rows.
struct MessageRow {
    QUuid id;
    bool isInteractingWithChatGPT = false;
    QString sendImage;
    QString sendText;
    QString responseImage;
    std::optional<QString> responseText;
    std::optional<QString> responseError;
    bool clearContextAfterThis = false;
};

} // namespace velmora::modelaccess
