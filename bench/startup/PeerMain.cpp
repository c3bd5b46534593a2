// The peer of the start-up benchmark: a bare Qt program with a main window around a text browser,
// timed the same way as the program (first paint on the monotonic clock), with the phases of its start
// that the program reports too.
#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QTextBrowser>

#include <cstdio>
#include <ctime>

namespace {

long long monotonicNs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void reportPhase(const char* name)
{
    std::printf("phase-ns: %s %lld\n", name, monotonicNs());
    std::fflush(stdout);
}

class Reporter final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !m_done) {
            m_done = true;
            QMetaObject::invokeMethod(
                this,
                [] {
                    std::printf("first-paint-ns: %lld\n", monotonicNs());
                    std::fflush(stdout);
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    bool m_done = false;
};
} // namespace

int main(int argc, char* argv[])
{
    reportPhase("main");
    QApplication app(argc, argv);
    reportPhase("toolkit");
    QMainWindow window;
    auto* browser = new QTextBrowser(&window);
    browser->setHtml(QStringLiteral("<p>Hello</p>"));
    window.setCentralWidget(browser);
    window.setMinimumSize(920, 600);
    window.installEventFilter(new Reporter(&window));
    window.show();
    reportPhase("window");
    return app.exec();
}
