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

#include "Platform/Desktop/X11SelectionReader.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMainWindow>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextCursor>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <unistd.h>

// Xlib last: its macros clash with names in Qt's headers.
#include "Platform/Desktop/X11Util.h"

namespace {

QByteArray encode(const QString& text)
{
    return text.toUtf8().toPercentEncoding();
}

QString decode(const QByteArray& text)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text));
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

    const auto reader = velmora::desktop::X11SelectionReader::create(std::chrono::seconds(5));
    auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>();
    Display* x11Display = x11 ? x11->display() : nullptr;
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
                // Another application's clipboard is read as a user's paste reads it, with the time of
                // now (Qt would stamp the request with the latest event it saw, perhaps before the copy).
                QByteArray text = "-";
                QStringList formats;
                // Whose it is, the server says: this process may not have seen its loss yet.
                const unsigned long owner = reader ? reader->owner() : 0;
                const bool ownedHere = !reader
                    || (owner != 0
                        && velmora::desktop::x11::windowPid(x11Display, owner)
                            == QCoreApplication::applicationPid());
                const QMimeData* own
                    = ownedHere ? QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard) : nullptr;
                if (own) {
                    text = own->hasText() ? encode(own->text()) : text;
                    formats = own->formats();
                } else if (reader) {
                    for (const auto& [format, bytes] :
                        reader->readAll().value_or(QList<QPair<QString, QByteArray>> {})) {
                        formats << format;
                        if (format == QLatin1String("text/plain"))
                            text = encode(QString::fromUtf8(bytes));
                    }
                }
                reply("clipboard " + text + ' ' + encode(formats.join(QLatin1Char(','))));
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
        if (!window->isActiveWindow() || !edit.hasFocus())
            return;
        poll->stop();
        reply("ready " + QByteArray::number(window->winId()) + ' '
            + QByteArray::number(QCoreApplication::applicationPid()));
    });
    poll->start(20);
    return app.exec();
}
