#include "tests/support/OtherProgram.h"
#include "tests/support/ProgramEnvironment.h"
#include "tests/support/TempHome.h"
#include "tests/x11/X11TestSession.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace velmora;

namespace {

// The real program in a fresh profile of the test's and a runtime folder of its own, so that its
// instance meets only the starts of this test.
class TwoStarts {
public:
    TwoStarts()
    {
        QDir().mkpath(storeFolder());
        QFile::setPermissions(storeFolder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_environment = test::environmentWithoutLeakReport();
        m_environment.insert(QStringLiteral("VELMORA_REPORT_FIRST_PAINT"), QStringLiteral("1"));
        m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    }
    ~TwoStarts()
    {
        for (auto& program : m_programs) {
            if (program->state() == QProcess::NotRunning)
                continue;
            program->terminate();
            if (!program->waitForFinished(60000))
                program->kill();
            program->waitForFinished(10000);
        }
    }

    QString storeFolder() const { return m_home.dataHome() + QStringLiteral("/velmora"); }
    QString storePath() const { return storeFolder() + QStringLiteral("/dazedoru.sqlite"); }

    // A new store, as the first start makes it: an empty file only its owner may read.
    void makeEmptyStore() const
    {
        QFile file(storePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }

    QProcess& start()
    {
        auto& program = *m_programs.emplace_back(std::make_unique<QProcess>());
        program.setProcessEnvironment(m_environment);
        program.start(QStringLiteral(VELMORA_PROGRAM), {});
        EXPECT_TRUE(program.waitForStarted(30000));
        return program;
    }

private:
    test::TempHome m_home;
    QTemporaryDir m_runtime;
    QProcessEnvironment m_environment;
    std::vector<std::unique_ptr<QProcess>> m_programs;
};

// What a program has said so far, both channels.
struct Said {
    QByteArray out;
    QByteArray err;
    void readFrom(QProcess& program)
    {
        out += program.readAllStandardOutput();
        err += program.readAllStandardError();
    }
    std::string all() const { return (out + "\n--- stderr:\n" + err).toStdString(); }
};

bool ended(QProcess& program)
{
    return program.state() == QProcess::NotRunning;
}

// Whether another process waits to write the store: SQLite's writer holds the byte that keeps new
// readers out (its PENDING lock) while it waits for the readers to finish. The file stays open for the
// watch's life, since closing any descriptor of a file drops every lock this process holds on it (the
// read this test holds among them).
class WriterWaiting {
public:
    explicit WriterWaiting(const QString& path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC))
    {
    }
    ~WriterWaiting()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    WriterWaiting(const WriterWaiting&) = delete;
    WriterWaiting& operator=(const WriterWaiting&) = delete;

    bool operator()() const
    {
        constexpr off_t kPendingByte = 0x40000000;
        struct flock lock { };
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = kPendingByte;
        lock.l_len = 1;
        return m_fd >= 0 && ::fcntl(m_fd, F_GETLK, &lock) == 0 && lock.l_type == F_WRLCK;
    }

private:
    int m_fd;
};

QString textOf(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    QString text;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW)
        text = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return text;
}

void pressReturn(Display* display)
{
    const auto key = XKeysymToKeycode(display, XK_Return);
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    XSync(display, False);
}

} // namespace

// A double click on the launcher on a fresh profile: two starts at once, each reading the new store
// ahead, and the later start's read comes just as the instance creates the store's tables. Here that
// read is held at that moment, until the instance is seen waiting for it; then the later start hands
// over. The instance shows its window with its store made, and the later start ends having handed over.
TEST(TwoStartsX11Test, TwoStartsOnAFreshProfileGiveOneWindowWhenOnesReadMeetsTheOthersFirstWrite)
{
    if (!qEnvironmentVariableIsEmpty("VELMORA_X11_UNAVAILABLE"))
        GTEST_SKIP() << qPrintable(qEnvironmentVariable("VELMORA_X11_UNAVAILABLE"));
    TwoStarts starts;
    starts.makeEmptyStore();
    const WriterWaiting instanceWaits(starts.storePath());
    sqlite3* laterRead = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(starts.storePath().toUtf8().constData(), &laterRead, SQLITE_OPEN_READWRITE, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(laterRead, "BEGIN; PRAGMA user_version;", nullptr, nullptr, nullptr), SQLITE_OK);

    // The read ends the moment the instance is seen waiting for it, on a thread of its own: the instance
    // waits two seconds at most, and the test's own thread may be kept from running that long on a
    // loaded machine.
    std::atomic<bool> stopWatching { false };
    std::atomic<bool> sawTheWait { false };
    std::thread releaseTheRead([&] {
        while (!stopWatching && !instanceWaits())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawTheWait = !stopWatching;
        sqlite3_exec(laterRead, "COMMIT", nullptr, nullptr, nullptr);
    });
    auto released = qScopeGuard([&] {
        stopWatching = true;
        releaseTheRead.join();
        sqlite3_close(laterRead);
    });

    QProcess& instance = starts.start();
    Said said;
    const bool waiting = QTest::qWaitFor(
        [&] {
            said.readFrom(instance);
            return sawTheWait || said.out.contains("Unresolved error") || ended(instance);
        },
        120000);
    ASSERT_TRUE(waiting && sawTheWait && !said.out.contains("Unresolved error") && !ended(instance))
        << "the instance did not wait for the later start's read:\n"
        << said.all();
    released.dismiss();
    releaseTheRead.join();
    sqlite3_close(laterRead);

    QProcess& later = starts.start();
    ASSERT_TRUE(later.waitForFinished(120000)) << "the later start is still running";
    EXPECT_EQ(later.exitCode(), 0) << later.readAllStandardError().toStdString();
    const bool painted = QTest::qWaitFor(
        [&] {
            said.readFrom(instance);
            return (said.out.contains("first-paint-ns: ") && said.out.contains("hand-over: 0 arguments"))
                || ended(instance);
        },
        120000);
    ASSERT_TRUE(painted && !ended(instance)) << said.all();
    EXPECT_FALSE(said.out.contains("Unresolved error")) << said.all();
    EXPECT_EQ(textOf(starts.storePath(), "SELECT count(*) FROM sqlite_master WHERE name = 'GPTConversation'"),
        QStringLiteral("1"));
    EXPECT_EQ(textOf(starts.storePath(), "PRAGMA journal_mode"), QStringLiteral("wal"));
}

// The instance shows the report of a store another program holds (the user's sqlite3 with exclusive
// locking) and waits there for the user; a later start meanwhile (the launcher clicked again, since no
// window came) is acknowledged and ends, rather than take the instance for one that does not answer.
TEST(TwoStartsX11Test, ALaterStartIsAnsweredWhileTheInstanceShowsTheReportOfAHeldStore)
{
    if (!qEnvironmentVariableIsEmpty("VELMORA_X11_UNAVAILABLE"))
        GTEST_SKIP() << qPrintable(qEnvironmentVariable("VELMORA_X11_UNAVAILABLE"));
    TwoStarts starts;
    starts.makeEmptyStore();
    test::OtherProgram other(starts.storePath(), test::OtherProgram::Holds::Everything);
    ASSERT_TRUE(other.holds()) << other.error().toStdString();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const auto closeDisplay = qScopeGuard([display] { XCloseDisplay(display); });

    QProcess& instance = starts.start();
    Said said;
    const bool reported = QTest::qWaitFor(
        [&] {
            said.readFrom(instance);
            return said.err.contains("Another program is using Velmora's data file") || ended(instance);
        },
        120000);
    ASSERT_TRUE(reported && !ended(instance)) << said.all();

    QProcess& later = starts.start();
    ASSERT_TRUE(later.waitForFinished(120000)) << "the later start is still running";
    EXPECT_EQ(later.exitCode(), 0) << later.readAllStandardError().toStdString();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            said.readFrom(instance);
            return said.out.contains("hand-over: 0 arguments") || ended(instance);
        },
        60000))
        << said.all();

    // The other program lets go and the user tries again: the store opens and one main window shows,
    // the hand-over's window and the start's own being one.
    other.letGo();
    std::vector<unsigned long> report;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            report = test::clientWindowsOf(display, instance.processId());
            return (report.size() == 1 && test::hasInputFocus(display, report.front())) || ended(instance);
        },
        60000))
        << "the report never had the keys";
    pressReturn(display);
    // The start's own window has been built once the start says so ("phase-ns: window"): a second
    // window for the hand-over would have been built and shown before it.
    const bool shown = QTest::qWaitFor(
        [&] {
            said.readFrom(instance);
            const auto windows = test::clientWindowsOf(display, instance.processId());
            const bool reportGone = !std::count(windows.begin(), windows.end(), report.front());
            return (said.out.contains("phase-ns: window") && reportGone
                       && std::any_of(windows.begin(), windows.end(),
                           [display](unsigned long window) { return test::hasInputFocus(display, window); }))
                || ended(instance);
        },
        120000);
    ASSERT_TRUE(shown && !ended(instance)) << said.all();
    // The window manager handles maps in the order they reach the server: once a window of the test's,
    // mapped now, is among its clients, so is every window the program showed before.
    const Window barrier = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(display, barrier);
    XSync(display, False);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto clients
                = test::windowProperty32(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW);
            return std::count(clients.begin(), clients.end(), barrier) > 0;
        },
        60000));
    EXPECT_EQ(test::clientWindowsOf(display, instance.processId()).size(), 1u) << said.all();
    XDestroyWindow(display, barrier);
}
