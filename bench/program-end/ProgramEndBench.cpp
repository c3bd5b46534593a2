// The program's end and the order of the workers, each measured in a process of its own (the end
// happens once per process); run.sh runs them several times and prints the medians.
//
//   bench-program-end quit      Quit with the renders of twenty long Markdown answers queued: from the
//                               quit to the end's own work done (end-ms), and to the process's last
//                               line, the application object gone (process-ms).
//   bench-program-end history   Opening a session's history the chat's way (its exchanges read and
//                               counted on a worker) while the fifty 100 KB Markdown answers of
//                               another session render: the first open, which loads the token
//                               vocabulary too (first-open-ms), a second one (second-open-ms), and
//                               the time until every render is done (renders-ms).
//   bench-program-end history-idle   The same opens with nothing rendering, for comparison.
//
// Both print one line of name=value figures, in milliseconds.

#include "Platform/Widgets/Markdown/MarkdownDocument.h"
#include "Velmora/App/ProgramEnd.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/Storage/Persistence.h"
#include "bench/support/BenchText.h"
#include "bench/support/EventLoop.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kQueuedAtQuit = 20;
constexpr int kRenderedAnswers = 50;
constexpr qsizetype kAnswerLength = 100 * 1024;
constexpr int kOpenedExchanges = 200;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A long answer as a model writes one: prose with inline code and emphasis, a fenced code block and a
// table every few kilobytes; no formulas (their typesetter is a thread of its own). Differs by `seed`.
QString longAnswer(int seed)
{
    const QString prose = bench::markdownProse(kAnswerLength);
    QString answer;
    answer.reserve(kAnswerLength + 8192);
    for (qsizetype at = 0; at < prose.size(); at += 6000) {
        answer += prose.mid(at, 6000);
        answer += QStringLiteral("\n\n```cpp\n");
        for (int line = 0; line < 12; ++line)
            answer += QStringLiteral("    int value_%1 = compute(%2, \"text\"); // step %1\n")
                          .arg(line)
                          .arg(seed);
        answer += QStringLiteral("```\n\n| Name | Size | Note |\n|---|---:|---|\n");
        for (int row = 0; row < 4; ++row)
            answer += QStringLiteral("| item %1 | %2 | ~~old~~ new |\n").arg(row).arg(seed * 10 + row);
        answer += QLatin1Char('\n');
    }
    answer.truncate(kAnswerLength);
    return answer;
}

std::vector<std::unique_ptr<widgets::MarkdownDocument>> startRenders(int count)
{
    std::vector<std::unique_ptr<widgets::MarkdownDocument>> documents;
    for (int i = 0; i < count; ++i) {
        documents.push_back(std::make_unique<widgets::MarkdownDocument>());
        // Its beginning here, the whole on a worker.
        documents.back()->setMarkdownText(longAnswer(i));
    }
    return documents;
}

// A home of its own, so the store and the caches start empty.
std::unique_ptr<QTemporaryDir> temporaryHome()
{
    auto home = std::make_unique<QTemporaryDir>();
    for (const char* var : { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" })
        qputenv(var, (home->path() + QLatin1Char('/') + QLatin1String(var)).toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return home;
}

int measureQuit(int argc, char** argv)
{
    const auto home = temporaryHome();
    auto app = std::make_unique<QApplication>(argc, argv);
    app::prepareProgramEnd();
    // The message list keeps its documents until the window goes, after the end.
    auto documents = startRenders(kQueuedAtQuit);
    Clock::time_point quitAt;
    QTimer::singleShot(0, app.get(), [&quitAt] {
        quitAt = Clock::now();
        QApplication::quit();
    });
    const int status = app::endProgram(app->exec());
    const double endMs = millisecondsSince(quitAt);
    documents.clear();
    app.reset();
    std::printf("end-ms=%.1f process-ms=%.1f\n", endMs, millisecondsSince(quitAt));
    return status;
}

storage::GPTSession addSession(const storage::GPTConversation& bot, const QString& title, int exchanges,
    const std::function<QString(int)>& response, qint64& clock)
{
    auto& view = storage::sharedPersistentContainer().viewContext();
    auto session = storage::GPTSession::create(title, bot, view);
    for (int i = 0; i < exchanges; ++i) {
        auto exchange = storage::GPTAnswer::insert(view);
        exchange.setUuid_(QUuid::createUuid());
        exchange.setRole_(QStringLiteral("user"));
        exchange.setPrompt_(QStringLiteral("Question %1 about %2").arg(i).arg(title));
        exchange.setResponse_(response(i));
        exchange.setTimestamp_(store::Timestamp(clock++));
        exchange.setSession(session);
        exchange.setBelongsTo(bot);
    }
    session.setUpdatedAt_(store::Timestamp(clock++));
    return session;
}

int measureHistory(int argc, char** argv, bool rendering)
{
    const auto home = temporaryHome();
    QApplication app(argc, argv);
    auto& view = storage::sharedPersistentContainer().viewContext();
    auto bot = storage::GPTConversation::insert(view);
    bot.setUuid_(QUuid::createUuid());
    bot.setName_(QStringLiteral("Helper"));
    qint64 clock = 1'700'000'000'000'000;
    std::vector<QString> answers;
    for (int i = 0; i < kRenderedAnswers; ++i)
        answers.push_back(longAnswer(i));
    addSession(
        bot, QStringLiteral("rendered"), kRenderedAnswers, [&](int i) { return answers[size_t(i)]; }, clock);
    const auto plain = [](int i) { return bench::filler(2000, i); };
    const auto second = addSession(bot, QStringLiteral("second"), kOpenedExchanges, plain, clock);
    // The newest: the one the chat opens first.
    addSession(bot, QStringLiteral("first"), kOpenedExchanges, plain, clock);
    bot.setTimestamp_(store::Timestamp(clock++));
    if (!view.saveWaitingForWriters()) {
        std::fprintf(stderr, "the store could not be written\n");
        return 1;
    }

    // The rendered session's answers, as its list renders them.
    const auto rendersBegan = Clock::now();
    auto documents = startRenders(0);
    for (const QString& answer : rendering ? answers : std::vector<QString>()) {
        documents.push_back(std::make_unique<widgets::MarkdownDocument>());
        documents.back()->setMarkdownText(answer);
    }

    int loads = 0;
    auto opened = Clock::now();
    chat::ChatSessionViewModel chat(bot);
    QObject::connect(&chat, &chat::ChatSessionViewModel::historyLoaded, &chat, [&loads] { ++loads; });
    bench::runLoopUntil([&] { return loads == 1; }, 1);
    const double firstMs = millisecondsSince(opened);

    opened = Clock::now();
    chat.selectSession(second);
    bench::runLoopUntil([&] { return loads == 2; }, 1);
    const double secondMs = millisecondsSince(opened);

    bench::runLoopUntil([&] {
        for (const auto& document : documents) {
            if (document->isRendering())
                return false;
        }
        return true;
    });
    std::printf("first-open-ms=%.1f second-open-ms=%.1f", firstMs, secondMs);
    if (rendering)
        std::printf(" renders-ms=%.1f", millisecondsSince(rendersBegan));
    std::printf("\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "quit") == 0)
        return measureQuit(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "history") == 0)
        return measureHistory(argc, argv, true);
    if (argc > 1 && std::strcmp(argv[1], "history-idle") == 0)
        return measureHistory(argc, argv, false);
    std::fprintf(stderr, "usage: bench-program-end quit|history|history-idle (run.sh runs them all)\n");
    return 2;
}
