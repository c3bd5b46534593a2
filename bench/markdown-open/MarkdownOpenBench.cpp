// Opening a stored session of 2,000 messages in the message list: wall time from building the list
// to its first paint (at the bottom, as the chat screen opens a session), with Markdown bubbles
// against the same messages as plain text. Then the resident memory once every message has been
// rendered.
#include "Velmora/MainWindow/MessageList/MessageBubbleDelegate.h"
#include "Velmora/MainWindow/MessageList/MessageListView.h"
#include "Velmora/MainWindow/MessageList/SessionMessagesModel.h"
#include "Velmora/Storage/Persistence.h"
#include "bench/markdown-open/MarkdownCorpus.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>

using namespace velmora;

namespace {

double rssMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

struct Opened {
    std::unique_ptr<messagelist::SessionMessagesModel> model;
    std::unique_ptr<messagelist::MessageListView> view;
};

// Builds the list for the session and runs the event loop until its first paint; returns ms.
double open(const storage::GPTSession& session, bool markdown, Opened& out)
{
    QElapsedTimer timer;
    timer.start();
    out.view = std::make_unique<messagelist::MessageListView>();
    out.view->bubbleDelegate()->cache().setMarkdownEnabled(markdown);
    out.view->resize(760, 900);
    out.model = std::make_unique<messagelist::SessionMessagesModel>(session, nullptr);
    out.view->setModel(out.model.get());
    out.view->show();
    out.view->scrollToBottomSoon();
    while (out.view->bubbleDelegate()->measuredRows() == 0)
        QApplication::processEvents();
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    for (const char* var : { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" })
        qputenv(var, (home.path() + QLatin1Char('/') + QLatin1String(var)).toUtf8());
    QApplication app(argc, argv);

    auto& context = storage::sharedPersistentContainer().viewContext();
    auto bot = storage::GPTConversation::insert(context);
    bot.setUuid_(QUuid::createUuid());
    bot.setName_(QStringLiteral("Helper"));
    const auto session = storage::GPTSession::create(QStringLiteral("long"), bot, context);
    std::mt19937 rng(2000);
    std::uniform_int_distribution<int> answerSize(300, 3000);
    qint64 chars = 0;
    for (int i = 0; i < 1000; ++i) {
        auto exchange = storage::GPTAnswer::insert(context);
        exchange.setPrompt_(bench::prose(rng, 20));
        const QString answer = bench::markdownAnswer(rng, answerSize(rng));
        chars += answer.size();
        exchange.setResponse_(answer);
        exchange.setTimestamp_(store::Timestamp::now());
        exchange.setBelongsTo(bot);
        exchange.setSession(session);
    }
    context.saveWaitingForWriters();
    std::printf("session: 2000 messages, %lld characters of answers\n", static_cast<long long>(chars));

    // Alternate the two forms; the best of three each.
    double markdownMs = 1e9, plainMs = 1e9;
    for (int round = 0; round < 3; ++round) {
        Opened plain, markdown;
        plainMs = std::min(plainMs, open(session, false, plain));
        plain = {};
        markdownMs = std::min(markdownMs, open(session, true, markdown));
    }
    std::printf("open to first paint: markdown %.1f ms, plain %.1f ms\n", markdownMs, plainMs);

    // Every message rendered once, top to bottom, as a user scrolling through the session.
    Opened opened;
    open(session, true, opened);
    const double before = rssMiB();
    for (int row = 0; row < opened.model->rowCount(); ++row) {
        opened.view->scrollTo(opened.model->index(row, 0), QAbstractItemView::PositionAtTop);
        opened.view->viewport()->repaint();
        QApplication::processEvents();
    }
    for (int i = 0; i < 50; ++i) // formulas typeset meanwhile come back and rebuild their documents
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::printf("rss at first paint %.0f MiB; measured rows %d\n", before,
        opened.view->bubbleDelegate()->measuredRows());
    std::printf("rss-2000-mib: %.0f\n", rssMiB());
    std::printf("markdown-open-ratio: %.2f\n", markdownMs / plainMs);
    opened = {};
    storage::resetSharedPersistenceForTesting();
    return 0;
}
