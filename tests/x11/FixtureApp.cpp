// Another application for the X11 tests: a window with a text field, driven line by line on standard
// input, answering on standard output. Texts travel percent-encoded.
//   set <text>            the field's text, cursor at the end
//   select <start> <end>  selects characters start..end
//   text                  -> "text <text>"
//   own <text> <html>     puts text/plain and text/html on the clipboard (as a user's copy would)
//   clipboard             -> "clipboard <text or -> <formats, comma-separated>"
//   activate              raises and focuses the window
//   quit
// Started with --no-accessibility it cannot reach the accessibility bus, like a program whose toolkit
// exposes nothing. With --menu-bar the field sits in a main window with an Edit menu (Copy Ctrl+C,
// Paste Ctrl+V).

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMainWindow>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSocketNotifier>
#include <QTextCursor>
#include <QTimer>

#include <qpa/qplatformnativeinterface.h>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

QByteArray encode(const QString& text)
{
    return text.toUtf8().toPercentEncoding();
}

QString decode(const QByteArray& text)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text));
}

// A user's paste asks for the clipboard with the time of the key press, which is later than its owner
// took it; Qt would stamp this command's read with the latest event it saw, perhaps earlier than that.
void stampWithTheServersTime()
{
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!native || !screen)
        return;
    using SetAppTime = void (*)(QScreen*, quint32);
    const auto setAppTime = reinterpret_cast<SetAppTime>(native->nativeResourceFunctionForScreen("setapptime"));
    const auto now = quint32(quintptr(native->nativeResourceForScreen("gettimestamp", screen)));
    if (setAppTime && now != 0)
        setAppTime(screen, now);
}

void reply(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    bool accessible = true;
    bool menuBar = false;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--no-accessibility")
            accessible = false;
        if (QByteArray(argv[i]) == "--menu-bar")
            menuBar = true;
    }
    if (accessible) {
        qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    } else {
        qunsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-no-bus");
    }
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("velmora-x11-fixture"));
    app.setDesktopFileName(QStringLiteral("velmora-x11-fixture"));

    QMainWindow mainWindow;
    auto* editWidget = new QPlainTextEdit;
    QPlainTextEdit& edit = *editWidget;
    QWidget* window = editWidget;
    std::unique_ptr<QPlainTextEdit> ownedEdit(menuBar ? nullptr : editWidget);
    if (menuBar) {
        mainWindow.setCentralWidget(editWidget);
        QMenu* file = mainWindow.menuBar()->addMenu(QStringLiteral("&File"));
        file->addAction(QStringLiteral("&Open"))->setShortcut(QKeySequence(QStringLiteral("Ctrl+O")));
        QMenu* editMenu = mainWindow.menuBar()->addMenu(QStringLiteral("&Edit"));
        editMenu->addAction(QStringLiteral("&Copy"), &edit, &QPlainTextEdit::copy)
            ->setShortcut(QKeySequence::Copy);
        editMenu->addAction(QStringLiteral("&Paste"), &edit, &QPlainTextEdit::paste)
            ->setShortcut(QKeySequence::Paste);
        window = &mainWindow;
    }
    window->setWindowTitle(QStringLiteral("Velmora fixture"));
    window->resize(500, 300);
    window->show();
    window->activateWindow();
    edit.setFocus();

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&]() {
        char buffer[4096];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, int(n));
        qsizetype newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(newline).trimmed();
            pending.remove(0, newline + 1);
            const QList<QByteArray> words = line.split(' ');
            const QByteArray& command = words.first();
            if (command == "set" && words.size() >= 2) {
                edit.setPlainText(decode(words[1]));
                edit.moveCursor(QTextCursor::End);
                reply("ok");
            } else if (command == "set") {
                edit.clear();
                reply("ok");
            } else if (command == "select" && words.size() == 3) {
                QTextCursor cursor = edit.textCursor();
                cursor.setPosition(words[1].toInt());
                cursor.setPosition(words[2].toInt(), QTextCursor::KeepAnchor);
                edit.setTextCursor(cursor);
                reply("ok");
            } else if (command == "text") {
                reply("text " + encode(edit.toPlainText()));
            } else if (command == "own" && words.size() == 3) {
                auto* data = new QMimeData;
                data->setText(decode(words[1]));
                data->setHtml(decode(words[2]));
                QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
                reply("ok");
            } else if (command == "clipboard") {
                stampWithTheServersTime();
                const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
                const QByteArray text = data && data->hasText() ? encode(data->text()) : QByteArray("-");
                const QByteArray formats
                    = data ? data->formats().join(QLatin1Char(',')).toUtf8() : QByteArray();
                reply("clipboard " + text + ' ' + encode(QString::fromUtf8(formats)));
            } else if (command == "activate") {
                window->raise();
                window->activateWindow();
                edit.setFocus();
                reply("ok");
            } else if (command == "quit") {
                reply("ok");
                app.quit();
            } else {
                reply("error unknown command");
            }
        }
    });

    // Ready once the window manager has given the window the focus.
    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, &app, [&, poll]() {
        if (!window->isActiveWindow())
            return;
        poll->stop();
        reply("ready " + QByteArray::number(window->winId()) + ' '
            + QByteArray::number(QCoreApplication::applicationPid()));
    });
    poll->start(20);
    return app.exec();
}
