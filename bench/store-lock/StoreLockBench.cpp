// The main thread while another program holds the store file (the user's sqlite3 in a transaction, a
// backup tool), against the same work with the file to itself, in the same run:
//   save-locked-ms      a save of one exchange while the other program holds the write lock
//   save-free-ms        the same save with nobody else at the file
//   written-after-ms    from the other program letting go to that exchange being in the file
//   open-locked-ms      opening the store while the other program holds it with exclusive locking
//   open-free-ms        opening it with nobody else at the file
// Medians of a few runs, in milliseconds, on one line.

#include "Velmora/Storage/Persistence.h"
#include "bench/support/EventLoop.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sqlite3.h>
#include <vector>

using namespace velmora;
using namespace velmora::storage;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 5;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Another program's connection to the file, holding a lock until destroyed.
class OtherProgram {
public:
    OtherProgram(const QString& path, const char* lockSql)
    {
        sqlite3_open_v2(path.toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
        if (sqlite3_exec(m_db, lockSql, nullptr, nullptr, nullptr) != SQLITE_OK)
            std::fprintf(stderr, "the other program could not lock the file: %s\n", sqlite3_errmsg(m_db));
    }
    ~OtherProgram()
    {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
    }

private:
    sqlite3* m_db = nullptr;
};

GPTAnswer addExchange(const GPTConversation& bot, int n)
{
    auto answer = GPTAnswer::insert(*bot.context());
    answer.setUuid_(QUuid::createUuid());
    answer.setRole_(QStringLiteral("user"));
    answer.setPrompt_(QStringLiteral("Question %1").arg(n));
    answer.setResponse_(QString(2000, QLatin1Char('a')));
    answer.setTimestamp_(store::Timestamp::now());
    answer.setBelongsTo(bot);
    return answer;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("dazedoru.sqlite"));
    store::StoreError error;
    auto container = store::PersistentContainer::open(dazedoruModel(), path, &error);
    if (!container) {
        std::fprintf(stderr, "cannot open the store: %s\n", qPrintable(error.description));
        return 1;
    }
    auto& view = container->viewContext();
    auto bot = GPTConversation::insert(view);
    bot.setName_(QStringLiteral("Bench"));
    (void)view.save();

    std::vector<double> saveLocked, saveFree, writtenAfter, openLocked, openFree;
    for (int run = 0; run < kRuns; ++run) {
        bool failed = false;
        {
            OtherProgram other(path, "BEGIN IMMEDIATE");
            addExchange(bot, run);
            const auto saving = Clock::now();
            failed = view.save().isFailed();
            saveLocked.push_back(millisecondsSince(saving));
        }
        const auto letGo = Clock::now();
        // A save that failed waits for the next change's; one that follows the other program is tried
        // again on its own.
        if (failed)
            (void)view.save();
        bench::runLoopUntil([&] { return !view.hasChanges(); }, 1);
        writtenAfter.push_back(millisecondsSince(letGo));

        addExchange(bot, run);
        const auto saving = Clock::now();
        (void)view.save();
        saveFree.push_back(millisecondsSince(saving));
    }
    container.reset();
    for (int run = 0; run < kRuns; ++run) {
        {
            OtherProgram other(
                path, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; SELECT 1 FROM sqlite_master");
            const auto opening = Clock::now();
            auto refused = store::PersistentContainer::open(dazedoruModel(), path, &error);
            openLocked.push_back(millisecondsSince(opening));
            if (refused)
                std::fprintf(stderr, "opened while another program held the file\n");
        }
        const auto opening = Clock::now();
        auto opened = store::PersistentContainer::open(dazedoruModel(), path, &error);
        openFree.push_back(millisecondsSince(opening));
    }
    std::printf(
        "save-locked-ms=%.2f save-free-ms=%.2f written-after-ms=%.1f open-locked-ms=%.2f open-free-ms=%.2f\n",
        median(saveLocked), median(saveFree), median(writtenAfter), median(openLocked), median(openFree));
    return 0;
}
