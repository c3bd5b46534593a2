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

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace velmora;

namespace {

bool ended(QProcess& program);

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
            ::kill(pid_t(program->processId()), SIGCONT);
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

    // The program, `environment` added to its own (an empty value removes the variable).
    QProcess& start(
        const QStringList& arguments = {}, const std::vector<std::pair<QString, QString>>& environment = {})
    {
        return started(QStringLiteral(VELMORA_PROGRAM), arguments, environment);
    }

    // In place of a first start, a probe of the single-instance tests under the program's name, which the
    // test stops or keeps busy; true once it holds the name. What it was handed over to, instanceLog().
    bool startProbeInstance(const std::vector<std::pair<QString, QString>>& environment = {})
    {
        QProcess& probe = started(QStringLiteral(VELMORA_SINGLE_INSTANCE_PROBE),
            { QStringLiteral("velmora"), instanceLogPath() }, environment);
        m_probe = &probe;
        return QTest::qWaitFor([&] { return instanceLog().contains("primary") || ended(probe); }, 60000)
            && !ended(probe);
    }
    QProcess& probe() { return *m_probe; }
    QByteArray instanceLog() const
    {
        QFile file(instanceLogPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QString runtimePath(const QString& name) const { return m_runtime.filePath(name); }

private:
    QString instanceLogPath() const { return m_runtime.filePath(QStringLiteral("instance.log")); }

    QProcess& started(const QString& program, const QStringList& arguments,
        const std::vector<std::pair<QString, QString>>& environment)
    {
        auto& process = *m_programs.emplace_back(std::make_unique<QProcess>());
        QProcessEnvironment all = m_environment;
        for (const auto& [name, value] : environment) {
            if (value.isEmpty())
                all.remove(name);
            else
                all.insert(name, value);
        }
        process.setProcessEnvironment(all);
        process.start(program, arguments);
        EXPECT_TRUE(process.waitForStarted(30000));
        return process;
    }

    test::TempHome m_home;
    QTemporaryDir m_runtime;
    QProcessEnvironment m_environment;
    std::vector<std::unique_ptr<QProcess>> m_programs;
    QProcess* m_probe = nullptr;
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

void press(Display* display, KeySym keysym)
{
    const auto key = XKeysymToKeycode(display, keysym);
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    XSync(display, False);
}

void pressReturn(Display* display)
{
    press(display, XK_Return);
}

// Waits until a window of the program has the keyboard, or the program has ended: that window, else 0.
// What the program said meanwhile goes into `said`.
unsigned long waitForFocusedWindowOf(Display* display, QProcess& program, Said& said, int timeoutMs)
{
    unsigned long focused = 0;
    [[maybe_unused]] const bool settled = QTest::qWaitFor(
        [&] {
            said.readFrom(program);
            for (const unsigned long window : test::clientWindowsOf(display, program.processId()))
                if (test::hasInputFocus(display, window))
                    focused = window;
            return focused != 0 || ended(program);
        },
        timeoutMs);
    return focused;
}

} // namespace

// A double click on the launcher on a fresh profile: two starts at once, and another program's read of
// the new store (the sqlite3 shell, a backup tool) comes just as the instance creates the store's tables.
// Here that read is held at that moment, until the instance is seen waiting for it; then the later start
// hands over. The instance shows its window with its store made, and the later start ends having handed over.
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
    // A later start that found the instance not answering says so, and waits for its window to be read.
    ASSERT_TRUE(later.waitForFinished(120000))
        << "the later start is still running: " << later.readAllStandardError().toStdString();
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

// Whatever the instance's store is doing (a long answer being written, a long log being folded), a later
// start hands over without waiting on it: it never touches the store. Reading it ahead would wait on the
// store's files, their locks or their disk (opening the log and its index changes their owner and time,
// which waits for the disk's journal behind the instance's syncs, and the process cannot end meanwhile),
// and would make the later start one more reader in the way of the instance's fold. Nothing in the
// store's folder is opened, made or changed from the later start's first line to its end.
TEST(TwoStartsX11Test, ALaterStartHandsOverWithoutTouchingTheStore)
{
    if (!qEnvironmentVariableIsEmpty("VELMORA_X11_UNAVAILABLE"))
        GTEST_SKIP() << qPrintable(qEnvironmentVariable("VELMORA_X11_UNAVAILABLE"));
    TwoStarts starts;
    ASSERT_TRUE(starts.startProbeInstance()) << starts.instanceLog().toStdString();
    starts.makeEmptyStore();
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(starts.storeFolder()).constData(),
                  IN_OPEN | IN_ACCESS | IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE),
        0);

    QProcess& later = starts.start();
    ASSERT_TRUE(later.waitForFinished(120000)) << "the later start is still running";
    EXPECT_EQ(later.exitCode(), 0) << later.readAllStandardError().toStdString();
    EXPECT_TRUE(starts.instanceLog().contains("message")) << starts.instanceLog().toStdString();
    QStringList touched;
    alignas(inotify_event) char events[64 * 1024];
    for (ssize_t length; (length = ::read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            const QString name = event->len > 0 ? QString::fromLocal8Bit(event->name) : QStringLiteral(".");
            const QString what = (event->mask & IN_OPEN) ? QStringLiteral("opened")
                : (event->mask & IN_CREATE)              ? QStringLiteral("made")
                                                         : QStringLiteral("read or changed");
            touched << name + QLatin1Char(' ') + what;
            at += ssize_t(sizeof(inotify_event)) + event->len;
        }
    }
    EXPECT_TRUE(touched.isEmpty()) << "the later start touched the store: "
                                   << touched.join(QStringLiteral(", ")).toStdString();
}

// A cleaner keeps taking the program's lock file and socket file from the runtime folder while it runs,
// and the launcher is clicked again meanwhile: whenever the later start looks, the files may be gone. It
// finds the running program all the same, hands over to it and ends: one program, one window, has the
// store open.
TEST(TwoStartsX11Test, ALaterStartWhileACleanerTakesTheRuntimeFilesHandsOverToTheRunningProgram)
{
    if (!qEnvironmentVariableIsEmpty("VELMORA_X11_UNAVAILABLE"))
        GTEST_SKIP() << qPrintable(qEnvironmentVariable("VELMORA_X11_UNAVAILABLE"));
    TwoStarts starts;
    QProcess& instance = starts.start();
    Said said;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            said.readFrom(instance);
            return said.out.contains("first-paint-ns: ") || ended(instance);
        },
        120000))
        << said.all();
    ASSERT_FALSE(ended(instance)) << said.all();

    // The program makes its files again at its next look; the cleaner takes them every few milliseconds.
    std::atomic<bool> stopCleaning { false };
    std::thread cleaner(
        [&, lock = QFile::encodeName(starts.runtimePath(QStringLiteral("velmora/velmora.lock"))),
            socket = QFile::encodeName(starts.runtimePath(QStringLiteral("velmora/velmora.socket")))] {
            while (!stopCleaning) {
                ::unlink(lock.constData());
                ::unlink(socket.constData());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    const auto stop = qScopeGuard([&] {
        stopCleaning = true;
        cleaner.join();
    });

    QProcess& later = starts.start();
    ASSERT_TRUE(later.waitForFinished(120000))
        << "the later start runs on beside the first: " << later.readAllStandardError().toStdString();
    EXPECT_EQ(later.exitCode(), 0) << later.readAllStandardError().toStdString();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            said.readFrom(instance);
            return said.out.contains("hand-over: 0 arguments") || ended(instance);
        },
        60000))
        << said.all();
    EXPECT_FALSE(ended(instance)) << said.all();
}

// A later start against an instance that was stopped (SIGSTOP) gives up after the time-out. It says so,
// with the whole seconds it waited and what to do next, on standard error and where the person who
// started it looks: a window in their language, which stays until they have read it and answered it
// from the keyboard. What it says stays true: the instance, once it goes on, does not handle the sign-in
// this start carried, though it handles later starts.
TEST(TwoStartsX11Test, ALaterStartSaysWhereTheUserLooksHowLongAStoppedInstanceWasWaitedFor)
{
    if (!qEnvironmentVariableIsEmpty("VELMORA_X11_UNAVAILABLE"))
        GTEST_SKIP() << qPrintable(qEnvironmentVariable("VELMORA_X11_UNAVAILABLE"));
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const auto closeDisplay = qScopeGuard([display] { XCloseDisplay(display); });
    // The time-out is three seconds; a stopped instance does nothing to have it given again.
    const struct {
        const char* language;
        QByteArray said;
        QByteArray nextStep;
        KeySym answer;
    } cases[] = {
        { "en", "Velmora is running but did not answer within 3 seconds.",
            "Wait a moment and start Velmora again. If this keeps happening, end the running Velmora",
            XK_Return },
        { "zh_CN", "Velmora 正在运行，但 3 秒内没有应答。", "请稍等片刻，再启动 Velmora。", XK_Escape },
    };
    const QString url = QStringLiteral("velmora://ott/?ott=late&state=s1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        TwoStarts starts;
        ASSERT_TRUE(starts.startProbeInstance()) << starts.instanceLog().toStdString();
        ::kill(pid_t(starts.probe().processId()), SIGSTOP);

        QProcess& later
            = starts.start({ url }, { { QStringLiteral("LANGUAGE"), QString::fromLatin1(c.language) } });
        Said said;
        const unsigned long window = waitForFocusedWindowOf(display, later, said, 120000);
        EXPECT_TRUE(said.err.contains(c.said)) << said.all();
        EXPECT_TRUE(said.err.contains(c.nextStep)) << said.all();
        // A stopped instance is not busy.
        EXPECT_FALSE(said.err.contains("busy") || said.err.contains("正忙")) << said.all();
        ASSERT_NE(window, 0u) << "no window came, the later start " << (ended(later) ? "ended" : "still runs")
                              << ":\n"
                              << said.all();
        // The window waits for its reader; the process with it.
        EXPECT_FALSE(ended(later));
        // The instance goes on, and handles the start after this one, but not this one.
        ::kill(pid_t(starts.probe().processId()), SIGCONT);
        QProcess& after = starts.start({ QStringLiteral("after") });
        ASSERT_TRUE(after.waitForFinished(120000)) << "the start after it is still running";
        EXPECT_EQ(after.exitCode(), 0) << after.readAllStandardError().toStdString();
        EXPECT_TRUE(starts.instanceLog().contains("message after")) << starts.instanceLog().toStdString();
        EXPECT_FALSE(starts.instanceLog().contains(url.toUtf8())) << starts.instanceLog().toStdString();
        EXPECT_FALSE(ended(later));
        press(display, c.answer);
        ASSERT_TRUE(later.waitForFinished(60000)) << "the window did not take the key";
        EXPECT_EQ(later.exitCode(), 1) << said.all();
    }
}

// A later start against an instance that works without answering (a start on a busy machine, a busy
// loop): within moments it says, in a window and on standard error, that the running program is busy and
// is waited for, and the window goes with the wait: the hand-over goes through once the instance answers,
// or the person stops the wait from the keyboard.
TEST(TwoStartsX11Test, ALaterStartSaysWithinMomentsThatABusyInstanceIsWaitedFor)
{
    if (!qEnvironmentVariableIsEmpty("VELMORA_X11_UNAVAILABLE"))
        GTEST_SKIP() << qPrintable(qEnvironmentVariable("VELMORA_X11_UNAVAILABLE"));
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const auto closeDisplay = qScopeGuard([display] { XCloseDisplay(display); });
    const QString url = QStringLiteral("velmora://ott/?ott=busy&state=s1");
    for (const bool stopped : { false, true }) {
        SCOPED_TRACE(stopped ? "the wait stopped" : "answered at last");
        TwoStarts starts;
        const QString free = starts.runtimePath(QStringLiteral("free"));
        ASSERT_TRUE(starts.startProbeInstance({ { QStringLiteral("VELMORA_PROBE_BUSY_UNTIL"), free } }))
            << starts.instanceLog().toStdString();

        QProcess& later = starts.start({ url }, { { QStringLiteral("LANGUAGE"), QStringLiteral("en") } });
        Said said;
        // Well before the minute it waits at most for an instance that works.
        const unsigned long window = waitForFocusedWindowOf(display, later, said, 40000);
        ASSERT_NE(window, 0u) << "no window while the later start waited, which "
                              << (ended(later) ? "ended" : "still runs") << ":\n"
                              << said.all();
        EXPECT_TRUE(said.err.contains("Velmora is already running but is busy. Waiting for it to answer…"))
            << said.all();
        EXPECT_FALSE(ended(later));

        if (stopped) {
            press(display, XK_Escape);
            ASSERT_TRUE(later.waitForFinished(60000)) << "the window did not take the key";
            said.readFrom(later);
            EXPECT_EQ(later.exitCode(), 1) << said.all();
            EXPECT_FALSE(said.err.contains("did not answer")) << said.all();
            continue;
        }
        QFile(free).open(QIODevice::WriteOnly);
        ASSERT_TRUE(later.waitForFinished(60000)) << "the later start is still running";
        said.readFrom(later);
        EXPECT_EQ(later.exitCode(), 0) << said.all();
        EXPECT_TRUE(starts.instanceLog().contains(("message " + url).toUtf8()))
            << starts.instanceLog().toStdString();
    }
}

// Where the program's lock file belongs stands something it cannot use (a folder, a named pipe): a start
// cannot tell whether the program runs already, and ends rather than become a second instance. It says
// so where the person who started it looks, a window in their language naming the path and what is there,
// and on standard error; the window stays until it is answered from the keyboard.
TEST(TwoStartsX11Test, AStartWhoseLockFileCannotBeUsedSaysSoInAWindow)
{
    if (!qEnvironmentVariableIsEmpty("VELMORA_X11_UNAVAILABLE"))
        GTEST_SKIP() << qPrintable(qEnvironmentVariable("VELMORA_X11_UNAVAILABLE"));
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const auto closeDisplay = qScopeGuard([display] { XCloseDisplay(display); });
    const struct {
        const char* language;
        const char* planted;
        std::function<bool(const QByteArray&)> plant;
        QByteArray said; // the window's first words, on standard error too
        QByteArray what; // what stands at the path, in the person's language
        KeySym answer;
    } cases[] = {
        { "en", "a folder", [](const QByteArray& path) { return ::mkdir(path.constData(), 0700) == 0; },
            "Velmora cannot start: it cannot make sure that it runs only once", "is a folder", XK_Return },
        { "zh_CN", "a named pipe",
            [](const QByteArray& path) { return ::mkfifo(path.constData(), 0600) == 0; }, "Velmora 无法启动",
            "是一个命名管道", XK_Escape },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + ", " + c.planted);
        TwoStarts starts;
        const QString folder = starts.runtimePath(QStringLiteral("velmora"));
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString lockPath = folder + QStringLiteral("/velmora.lock");
        ASSERT_TRUE(c.plant(QFile::encodeName(lockPath)));

        QProcess& start
            = starts.start({}, { { QStringLiteral("LANGUAGE"), QString::fromLatin1(c.language) } });
        Said said;
        const unsigned long window = waitForFocusedWindowOf(display, start, said, 120000);
        ASSERT_NE(window, 0u) << "no window came, the start " << (ended(start) ? "ended" : "still runs")
                              << ":\n"
                              << said.all();
        EXPECT_FALSE(said.out.contains("first-paint-ns")) << "the start went on: " << said.all();
        EXPECT_TRUE(said.err.contains(lockPath.toUtf8())) << said.all();
        EXPECT_TRUE(said.err.contains(c.said)) << said.all();
        EXPECT_TRUE(said.err.contains(c.what)) << said.all();
        press(display, c.answer);
        ASSERT_TRUE(start.waitForFinished(60000)) << "the window did not take the key";
        said.readFrom(start);
        EXPECT_EQ(start.exitCode(), 1) << said.all();
    }
}

// A launcher starts the program with its startup id, which the toolkit takes for the process's first
// window as it connects to the X server: a later start hands it over all the same, so that the running
// instance ends the launch and may take the focus.
TEST(TwoStartsX11Test, ALaterStartHandsTheLaunchersStartupIdOver)
{
    if (!qEnvironmentVariableIsEmpty("VELMORA_X11_UNAVAILABLE"))
        GTEST_SKIP() << qPrintable(qEnvironmentVariable("VELMORA_X11_UNAVAILABLE"));
    TwoStarts starts;
    ASSERT_TRUE(starts.startProbeInstance()) << starts.instanceLog().toStdString();
    QProcess& later = starts.start(
        {}, { { QStringLiteral("DESKTOP_STARTUP_ID"), QStringLiteral("launcher-77_TIME1234") } });
    ASSERT_TRUE(later.waitForFinished(120000)) << "the later start is still running";
    EXPECT_EQ(later.exitCode(), 0) << later.readAllStandardError().toStdString();
    EXPECT_TRUE(starts.instanceLog().contains("startup=launcher-77_TIME1234"))
        << starts.instanceLog().toStdString();
}
