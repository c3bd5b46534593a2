// A separate program for the tests that must watch the store from outside: one that is killed in
// the middle of its saves, and one that must stop when its store cannot be opened.
//   store-probe save-loop   adds one exchange per save forever, printing "saved N" once each is written
//   store-probe open        opens the store and prints "opened"; with "busy-worker", a general
//                           worker keeps reading a process-wide table meanwhile, from before the
//                           store is opened until the process ends
//   store-probe start       opens the store as the program starts: read ahead on a thread of its own,
//                           taken over by the main thread; prints "reading" as it begins, "opened"
//                           once open
//   store-probe seed        runs the first-start seeding; with "kill-at-first-save" it kills
//                           itself as soon as the first save has reached the file
//   store-probe report      reports a store that cannot be opened as the application does, in an
//                           event loop of the report's own that runs work queued before (which
//                           asks for the store too), and prints "report" each time it reports
// The store lives under $XDG_DATA_HOME as always.

#include "Platform/Foundation/Worker.h"
#include "Velmora/Storage/Persistence.h"
#include "Velmora/Storage/SeedDefaultConversations.h"
#include "Velmora/Storage/StoreOpenFailure.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <signal.h>
#include <thread>
#include <vector>

using namespace velmora::storage;

namespace {

// A process-wide object, as the toolkit's and the program's own are: an ordinary exit destroys it.
const std::vector<int>& table()
{
    static const std::vector<int> values(4096, 1);
    return values;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode == QLatin1String("report")) {
        // As a message box does: the user dismisses it once everything queued before has run.
        setStoreOpenFailureHandler([](const StoreOpenFailure&, const StoreOpenFailure::TryAgain&,
                                       const std::function<void()>& dismissed) {
            std::printf("report\n");
            std::fflush(stdout);
            QEventLoop box;
            QTimer::singleShot(0, &box, [&box, dismissed] {
                dismissed();
                box.quit();
            });
            box.exec();
        });
        // Work of the program that reaches for the store on the loop's next turns (the first-start
        // seeding, the main window's lists).
        for (int i = 0; i < 2; ++i)
            QMetaObject::invokeMethod(
                &app, [] { sharedPersistentContainer(); }, Qt::QueuedConnection);
    }
    if (mode == QLatin1String("open") && argc > 2 && QByteArray(argv[2]) == "busy-worker") {
        // The start's other work on a worker (connecting to the session bus, reading the keyring) goes
        // on while the store turns out not to open.
        static std::atomic<bool> working { false };
        (void)table();
        velmora::foundation::detail::enqueue(velmora::foundation::Worker::General, [] {
            for (long sum = 0;; sum = 0) {
                for (const int value : table())
                    sum += value;
                if (sum != 4096)
                    std::abort();
                working = true;
            }
        });
        while (!working)
            std::this_thread::yield();
    }
    if (mode == QLatin1String("start")) {
        std::printf("reading\n");
        std::fflush(stdout);
        prepareSharedStoreAhead();
    }
    auto& container = sharedPersistentContainer();
    if (mode == QLatin1String("open") || mode == QLatin1String("start")) {
        std::printf("opened\n");
        return 0;
    }
    if (mode == QLatin1String("seed")) {
        if (argc > 2 && QByteArray(argv[2]) == "kill-at-first-save")
            QObject::connect(
                &container.viewContext(), &velmora::store::Context::didSave, [] { ::raise(SIGKILL); });
        seedDefaultConversationsTask();
        std::printf("seeded %zu\n", migrateConversationUUIDs(container).size());
        return 0;
    }
    if (mode != QLatin1String("save-loop"))
        return 2;
    auto& view = container.viewContext();
    auto bots = migrateConversationUUIDs(container);
    GPTConversation bot = bots.empty() ? GPTConversation::insert(view) : bots.front();
    bot.setName_(QStringLiteral("crash"));
    qint64 n = qint64(bot.own_().size());
    for (;;) {
        const auto answer = GPTAnswer::insert(view);
        answer.setUuid_(QUuid::createUuid());
        answer.setPrompt_(QString::number(n + 1));
        answer.setResponse_(QString(200, QLatin1Char('x')));
        answer.setTimestamp_(velmora::store::Timestamp::now());
        bot.addAnswer(answer);
        // In the file once the store writer has written it and the event loop took the write back:
        // only then is it said saved.
        QElapsedTimer writing;
        writing.start();
        while (view.hasChanges()) {
            if (writing.elapsed() > 30000)
                return 3;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        ++n;
        std::printf("saved %lld\n", static_cast<long long>(n));
        std::fflush(stdout);
    }
}
