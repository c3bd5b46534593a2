/*
 * Table-driven checks of three small parts of the quick command that work without a real desktop.
 * The clipboard service takes a text and leaves an empty one behind, or reports an error and
 * leaves the content as it was. The view controller turns timed modifier changes into long-press
 * signals. The menu bar manager opens links through a replaceable function, so the test records
 * the URLs and starts no browser.
 */
#include "Platform/Desktop/FakeDesktop.h"
#include "Velmora/QuickCommand/CMDKService.h"
#include "Velmora/QuickCommand/MenuBarManager.h"
#include "Velmora/QuickCommand/SmallPieces.h"

#include <gtest/gtest.h>

using namespace velmora;

TEST(QuickCommandPiecesTest, TheServiceTakesTheTextAndHandsBackAnEmptyOne)
{
    desktop::FakeDesktop desktop;
    desktop::FakeClipboard& clipboard = desktop.fakeClipboard();
    quickcommand::CMDKService service;

    struct Case {
        const char* name;
        desktop::ClipboardSnapshot content;
        bool error;
        desktop::ClipboardSnapshot after; // empty: as before
    };
    // This is not an empty clipboard: it holds one format with zero bytes.
    const desktop::ClipboardSnapshot emptyText { { { QStringLiteral("text/plain"), QByteArray() } } };
    const desktop::ClipboardSnapshot image { { { QStringLiteral("image/png"), QByteArray("\x89PNG", 4) } } };
    const Case cases[] = {
        { "text", { { { QStringLiteral("text/plain"), QByteArray("selected") } } }, false, emptyText },
        { "an empty text counts as text", emptyText, false, emptyText },
        { "only an image", image, true, image },
    };
    for (const Case& c : cases) {
        clipboard.setContentFromOtherApp(c.content);
        std::optional<QString> error;
        service.handleSelectedText(clipboard, std::nullopt, &error);
        EXPECT_EQ(error.has_value(), c.error) << c.name;
        if (c.error)
            EXPECT_EQ(*error, QStringLiteral("无法获取剪贴板内容")) << c.name;
        EXPECT_EQ(clipboard.snapshot().text(), c.after.text()) << c.name;
        // The number of formats is compared as well, because an empty text has one format and a
        // cleared clipboard has none.
        EXPECT_EQ(clipboard.snapshot().formats.size(), c.after.formats.size()) << c.name;
    }
}

TEST(QuickCommandPiecesTest, AModifierChangeHalfASecondAfterCtrlWentDownIsALongPress)
{
    struct Change {
        bool ctrlHeld;
        // Milliseconds, counted from the first change of the case.
        quint64 at;
        bool prints;
    };
    struct Case {
        const char* name;
        std::vector<Change> changes;
    };
    // Time runs from the change that brought Ctrl down, and later changes do not restart it: in
    // the third row 501 is measured from 0, not from 400. In the last row the release at 100 ends
    // the first measurement and the next starts at 1000, so 1400 is 400 ms in and silent, while
    // 1600 is 600 ms in and signals.
    const Case cases[] = {
        { "Ctrl alone prints nothing", { { true, 0, false }, { false, 2000, false } } },
        { "Shift down and up a second later print twice",
            { { true, 0, false }, { true, 1000, true }, { true, 1100, true }, { false, 1200, false } } },
        { "a change within half a second prints nothing",
            { { true, 0, false }, { true, 400, false }, { true, 501, true } } },
        { "releasing Ctrl starts a new measurement",
            { { true, 0, false }, { false, 100, false }, { true, 1000, false }, { true, 1400, false },
                { true, 1600, true } } },
    };
    for (const Case& c : cases) {
        // A fresh controller for each case, since it remembers when Ctrl went down; the third row
        // ends with Ctrl still held and would leak into the fourth.
        quickcommand::ViewController controller;
        int printed = 0;
        QObject::connect(
            &controller, &quickcommand::ViewController::commandKeyLongPressed, [&] { ++printed; });
        for (const Change& change : c.changes) {
            // Comparing around each single change shows which one signalled, where a total would
            // not.
            const int before = printed;
            controller.flagsChanged(change.ctrlHeld, change.at);
            EXPECT_EQ(printed - before, change.prints ? 1 : 0) << c.name << " at " << change.at;
        }
    }
}

TEST(QuickCommandPiecesTest, MenuLinksOpenOnlyHttpsAndMail)
{
    quickcommand::MenuBarManager manager;
    QList<QUrl> opened;
    manager.openURL = [&](const QUrl& url) { opened.append(url); };
    struct Case {
        const char* text;
        bool opens;
    };
    // An accepted scheme is not enough by itself: "mailto:" without an address stays closed.
    const Case cases[] = {
        { "https://example.com/velmora", true },
        { "mailto:feedback@example.com", true },
        { "http://example.com/", false },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
        { "not a url at all %%", false },
        { "", false },
        { "mailto:", false },
    };
    for (const Case& c : cases) {
        opened.clear();
        manager.openLink(QString::fromUtf8(c.text));
        EXPECT_EQ(opened.size(), c.opens ? 1 : 0) << c.text;
    }
    // The shipped links all open.
    opened.clear();
    manager.goTwitter();
    manager.goWebsite();
    manager.goTelegram();
    manager.goFeedback();
    EXPECT_EQ(opened.size(), 4);
    // Nothing is typing: stopping has no effect.
    manager.stopTyping();
}
