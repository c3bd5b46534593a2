// The store under a realistic load: 100 bots, 2,000 sessions and 100,000 exchanges, one session
// holding 10,000 of them. Measures appending one exchange with its save, and fetching that
// session's exchanges in time order into objects, against the same rows read with plain sqlite3
// in the same run. The last line is the ratio of the two fetches.

#include "Velmora/Storage/Persistence.h"
#include "bench/support/BenchText.h"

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

constexpr int kBots = 100;
constexpr int kSessions = 2000;
constexpr int kExchanges = 100000;
// Row count of session 0, which both fetches must reproduce: the exit status at the end compares
// against it.
constexpr int kBigSession = 10000;
constexpr int kRuns = 25;

// Sorts its own copy, so the caller's samples keep their order. Needs at least one value. With an
// even count it takes the upper of the two middle values: index 100 of the 200 appends.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Declared before the container, so it is destroyed after it: the store is closed before its
    // directory is removed.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("dazedoru.sqlite"));
    store::StoreError error;
    auto container = store::PersistentContainer::open(dazedoruModel(), path, &error);
    if (!container) {
        std::fprintf(stderr, "cannot open the store: %s\n", qPrintable(error.description));
        return 1;
    }
    auto& view = container->viewContext();

    // Build: bot 0 owns the big session; the other exchanges spread over the other sessions.
    const auto build = Clock::now();
    // Microseconds since the epoch, advanced by one for each bot and exchange built. Exchange
    // timestamps are therefore unique, follow insertion order and all stay below the final value
    // of clock, which the clean-up after the appends relies on.
    qint64 clock = 1'700'000'000'000'000;
    std::vector<GPTConversation> bots;
    std::vector<GPTSession> sessions;
    for (int b = 0; b < kBots; ++b) {
        auto bot = GPTConversation::insert(view);
        bot.setUuid_(QUuid::createUuid());
        bot.setName_(QStringLiteral("Bot %1").arg(b));
        bot.setTimestamp_(store::Timestamp(clock++));
        bots.push_back(bot);
        // Twenty sessions per bot, pushed bot by bot, so sessions[0] is the first session of bot
        // 0.
        for (int s = 0; s < kSessions / kBots; ++s) {
            auto session = GPTSession::create(QStringLiteral("Session %1.%2").arg(b).arg(s), bot, view);
            sessions.push_back(session);
        }
    }
    view.saveWaitingForWriters();
    const GPTSession big = sessions.front();
    for (int i = 0; i < kExchanges; ++i) {
        const bool inBig = i < kBigSession;
        // The modulus runs over the other 1,999 sessions and the added 1 skips index 0, so the big
        // session gets no exchange beyond its own. For i = 10000 the remainder is 5, giving
        // session 6.
        const int sessionIndex = inBig ? 0 : 1 + (i % (kSessions - 1));
        const GPTSession& session = sessions[size_t(sessionIndex)];
        auto answer = GPTAnswer::insert(view);
        answer.setUuid_(QUuid::createUuid());
        answer.setRole_(QStringLiteral("user"));
        answer.setPrompt_(bench::filler(80, i));
        answer.setResponse_(bench::filler(400, i * 7));
        answer.setTimestamp_(store::Timestamp(clock++));
        answer.setSession(session);
        answer.setBelongsTo(session.agent());
        // Saves in batches of 5,000, at i = 4999, 9999 and so on; the save after the loop covers a
        // remainder if the total stops being a multiple of that.
        if (i % 5000 == 4999)
            view.saveWaitingForWriters();
    }
    view.saveWaitingForWriters();
    std::printf("store-build-s: %.2f\n", millisecondsSince(build) / 1000);

    // (1) Append one exchange to the big session and save.
    std::vector<double> appends;
    const GPTConversation owner = big.agent();
    // Each sample runs from creating the object to the return of addAnswer. The loop calls no save
    // itself, so the save that the printed figure counts has to happen inside addAnswer.
    for (int i = 0; i < 200; ++i) {
        const auto start = Clock::now();
        auto answer = GPTAnswer::insert(view);
        answer.setUuid_(QUuid::createUuid());
        answer.setRole_(QStringLiteral("user"));
        answer.setPrompt_(bench::filler(80, i));
        answer.setResponse_(bench::filler(400, i));
        answer.setTimestamp_(store::Timestamp::now());
        answer.setSession(big);
        owner.addAnswer(answer);
        appends.push_back(millisecondsSince(start));
    }
    // Put the big session back to its 10,000 exchanges for the fetches.
    for (const auto& extra : GPTAnswer::fetch(view,
             { GPTAnswer::kEntityName, Predicates::session(big),
                 { { QStringLiteral("timestamp_"), true } } })) {
        // Built exchanges lie below clock, while the 200 appended ones carry the current time, so
        // only those go. This needs a machine clock later than the built timestamps; otherwise the
        // extras stay and the final row check fails.
        if (extra.timestamp_()->microsecondsSinceEpoch() > clock)
            view.deleteObject(extra.object());
    }
    // The deletions must be committed before the raw read, whose separate connection sees only
    // committed rows.
    view.saveWaitingForWriters();

    // (2) Objects: the fetch the chat screen makes, into fresh objects each time.
    const store::FetchRequest request { GPTAnswer::kEntityName, Predicates::session(big),
        { { QStringLiteral("timestamp_"), true } } };
    std::vector<double> objectRuns;
    size_t objectRows = 0;
    // The first two runs warm up and are dropped, leaving 25 samples, an odd number with a true
    // middle. The time is taken before the answers are destroyed, so freeing them is not counted.
    for (int run = 0; run < kRuns + 2; ++run) {
        const auto start = Clock::now();
        const auto answers = GPTAnswer::fetch(view, request);
        const double ms = millisecondsSince(start);
        objectRows = answers.size();
        if (run >= 2)
            objectRuns.push_back(ms);
    }

    // (3) The same rows and columns with plain sqlite3 on its own connection.
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    // Eleven columns, the count the reading loop below uses. The primary key breaks ties between
    // equal timestamps, which keeps the order fixed.
    sqlite3_prepare_v2(db,
        "SELECT Z_PK, uuid_, role_, prompt_, response_, timestamp_, parentMessageId_, "
        "contextClearedAfterThis_, belongsTo, session, Z_FOK_belongsTo FROM GPTAnswer "
        "WHERE session = ? ORDER BY timestamp_ ASC, Z_PK ASC",
        -1, &statement, nullptr);
    const qint64 bigKey = big.objectID().primaryKey();
    std::vector<double> rawRuns;
    size_t rawRows = 0;
    size_t checksum = 0;
    for (int run = 0; run < kRuns + 2; ++run) {
        const auto start = Clock::now();
        sqlite3_bind_int64(statement, 1, bigKey);
        size_t rows = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            ++rows;
            for (int column = 0; column < 11; ++column) {
                // Touches every value without building objects: text adds its length and first
                // byte, anything else its integer reading, with NULL as 0. The type is asked first
                // because it is undefined once a column call has converted the value.
                if (sqlite3_column_type(statement, column) == SQLITE_TEXT) {
                    checksum += size_t(sqlite3_column_bytes(statement, column));
                    checksum += size_t(*sqlite3_column_text(statement, column));
                } else {
                    checksum += size_t(sqlite3_column_int64(statement, column));
                }
            }
        }
        // A statement that has been stepped must be reset before the next run can bind to it
        // again.
        sqlite3_reset(statement);
        const double ms = millisecondsSince(start);
        rawRows = rows;
        if (run >= 2)
            rawRuns.push_back(ms);
    }
    // Finalized before the close, since sqlite3_close refuses with SQLITE_BUSY while a statement
    // is still open.
    sqlite3_finalize(statement);
    sqlite3_close(db);

    const double objects = median(objectRuns);
    const double raw = median(rawRuns);
    std::printf("store-append-ms: %.3f (median of %zu, one exchange with its save)\n", median(appends),
        appends.size());
    std::printf("store-fetch-objects-ms: %.2f (%zu exchanges)\n", objects, objectRows);
    std::printf("store-fetch-raw-ms: %.2f (%zu rows, checksum %zu)\n", raw, rawRows, checksum % 1000);
    std::printf("store-fetch-ratio: %.2f\n", objects / raw);
    // Succeeds only if both ways read exactly 10,000 rows; the figures are printed either way, so
    // a script has to check the status before using the ratio.
    return objectRows == rawRows && rawRows == size_t(kBigSession) ? 0 : 1;
}
