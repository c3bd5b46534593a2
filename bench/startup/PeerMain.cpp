// The peer of the start-up benchmark: a bare Qt program with a main window around a text browser,
// timed the same way as the program (first paint on the monotonic clock).
#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QTextBrowser>

#include <cstdio>
#include <ctime>

namespace {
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
                    timespec now {};
                    clock_gettime(CLOCK_MONOTONIC, &now);
                    std::printf("first-paint-ns: %lld\n",
                        static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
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
    QApplication app(argc, argv);
    QMainWindow window;
    auto* browser = new QTextBrowser(&window);
    browser->setHtml(QStringLiteral("<p>Hello</p>"));
    window.setCentralWidget(browser);
    window.setMinimumSize(920, 600);
    window.installEventFilter(new Reporter(&window));
    window.show();
    return app.exec();
}
