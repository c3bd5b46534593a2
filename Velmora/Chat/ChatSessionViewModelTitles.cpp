#include "Velmora/Chat/ChatSessionViewModel.h"

#include "BetterAuth/TokenAuth.h"
#include "Platform/Foundation/Log.h"
#include "Velmora/Chat/ChatRequest.h"
#include "Velmora/Chat/ChatSessionViewModelInternal.h"
#include "Velmora/ModelAccess/BackendClientFactory.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/Storage/SettingsKeys.h"
#include "VelmoraServiceKit/ServiceConfig.h"

#include <QCoroFuture>
#include <QTextBoundaryFinder>

namespace velmora::chat {

using foundation::diag;
using modelaccess::ChatGPTAPI;
using storage::GPTSession;

using detail::awaitDetached;

namespace {

// The first `count` user-perceived characters.
QString leftGraphemes(const QString& text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int seen = 0;
    qsizetype position = 0;
    while (seen < count) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            return text;
        position = next;
        ++seen;
    }
    return text.left(position);
}

// The longest title a session is given, in user-perceived characters.
constexpr int kTitleMaxLength = 30;

// What a custom instance is asked when it names a session.
const QString kTitleInstruction = QStringLiteral(
    "Write a short title for the chat that begins as shown below. Use at most 30 characters, in the "
    "language of the user's first message. Answer with the title alone: no quotes, no full stop at "
    "the end, no explanation.");

// A client for the title alone, sent where the chat's client sends: the same endpoint, model and key,
// its own prompt and no history.
std::shared_ptr<ChatGPTAPI> titleClientFor(const ChatGPTAPI& chat)
{
    auto client = ChatGPTAPI::create(chat.apiKey, chat.model, kTitleInstruction, chat.temperature,
        chat.maxToken, false, chat.provider, chat.baseURL, false);
    client->refusal = chat.refusal;
    client->tokenInstanceId = chat.tokenInstanceId;
    return client;
}

// A model's answer as a title: its first line without quotes or decoration, at most the title length.
QString titleFromAnswer(const QString& answer)
{
    QString title;
    for (const QString& line : answer.split(QLatin1Char('\n'))) {
        title = line.trimmed();
        if (!title.isEmpty())
            break;
    }
    static const QString decoration = QStringLiteral("\"'`*#“”‘’「」『』《》");
    while (!title.isEmpty() && decoration.contains(title.front()))
        title.remove(0, 1);
    while (!title.isEmpty() && decoration.contains(title.back()))
        title.chop(1);
    return leftGraphemes(title.trimmed(), kTitleMaxLength).trimmed();
}

QCoro::Task<QString> titleFromInstance(
    std::shared_ptr<ChatGPTAPI> client, QString systemText, QString userText)
{
    const QString request
        = QStringLiteral("System prompt:\n%1\n\nFirst message:\n%2").arg(systemText, userText);
    auto sending = client->sendMessage(request);
    const QString answer = co_await std::move(sending);
    const QString title = titleFromAnswer(answer);
    if (title.isEmpty())
        throw std::runtime_error("the model answered without a title");
    co_return title;
}

GPTSession sessionByID(const std::optional<store::ObjectID>& id)
{
    if (!id || id->entityName() != GPTSession::kEntityName)
        return {};
    return GPTSession(storage::sharedPersistentContainer().viewContext().existingObject(*id));
}

// `instance` is the title client of a bot that sends to a custom instance: such a bot's text never
// goes to the account server, its title included. Without one the account's title endpoint answers.
// `target`: the session the title is for (null when it is gone), or none for the chat's selection.
QCoro::Task<> generateTitle(QPointer<ChatSessionViewModel> viewModel, QString systemText, QString userText,
    std::optional<GPTSession> target, std::shared_ptr<ChatGPTAPI> instance)
{
    if (!viewModel)
        co_return;
    systemText = systemText.trimmed();
    systemText = leftGraphemes(systemText, 2000);
    userText = userText.trimmed();
    userText = leftGraphemes(userText, 800);
    QString title;
    if (instance) {
        try {
            auto request = titleFromInstance(instance, systemText, userText);
            title = co_await std::move(request);
        } catch (...) {
            // Kind and status only: an instance's error text may quote the conversation.
            diag(QStringLiteral("[TITLE_ERROR] failed to generate: ")
                + detail::errorForLog(std::current_exception()));
            co_return;
        }
    } else {
        QList<servicekit::TitleMessage> messages {
            { QStringLiteral("system"), systemText },
            { QStringLiteral("user"), userText },
        };
        auto tokenRead = betterauth::TokenAuth::sharedLoaded();
        co_await std::move(tokenRead);
        const std::optional<QString> authHeader = betterauth::TokenAuth::shared().authorizationHeader();
        // Signed out since the send began: the account's service hears nothing more of this chat.
        if (!authHeader || authHeader->isEmpty()) {
            diag(QStringLiteral("[TITLE_ERROR] failed to generate: not signed in"));
            co_return;
        }
        std::unique_ptr<servicekit::TitlesAPI> client = modelaccess::BackendClientFactory::makeTitlesAPI();
        try {
            auto request = client->generateChatTitle(messages, std::nullopt, kTitleMaxLength, authHeader);
            title = co_await std::move(request);
        } catch (...) {
            diag(QStringLiteral("[TITLE_ERROR] failed to generate: ")
                + servicekit::describeError(std::current_exception()));
            co_return;
        }
    }
    // The target session is known, so the title lands even when the chat went away meanwhile.
    GPTSession session;
    if (target)
        session = *target;
    else if (viewModel)
        session = sessionByID(viewModel->selectedSessionID());
    if (session.isNull() || session.object().isDeleted())
        co_return;
    storage::renameSession(session, title);
    if (viewModel)
        Q_EMIT viewModel->sessionTitled(session.objectID(), title);
}

} // namespace

void ChatSessionViewModel::generateSessionTitle(const std::shared_ptr<ChatGPTAPI>& client,
    const QString& systemText, const QString& userText, const std::optional<store::ObjectID>& target)
{
    std::shared_ptr<ChatGPTAPI> instance;
    if (client && !client->useAccountGateway)
        instance = titleClientFor(*client);
    // The session's object rather than its id: a session saved while a worker wrote may be written
    // under another key than the one it was given (another writer of the file took that one, and the
    // id names their session from then on); its object follows.
    std::optional<GPTSession> session;
    if (target)
        session = sessionByID(*target);
    awaitDetached(generateTitle(
        QPointer<ChatSessionViewModel>(this), systemText, userText, session, std::move(instance)));
}
} // namespace velmora::chat
