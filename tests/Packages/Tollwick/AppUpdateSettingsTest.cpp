/*
 * Exercises the update settings section on top of a real updater, which works on an unpacked 1.0.0
 * installation in a temporary directory and asks a fake release server for releases. A test
 * prepares releases or a fault on the server, starts a check through the section or the updater,
 * and runs the event loop until the updater's state changes. It then reads the widgets. The
 * fixture owns the updater and the server, and the sections are made inside the tests, so a
 * section is gone before the updater it shows.
 */
#include "Packages/Tollwick/Views/AppUpdateSettings.h"
#include "Packages/Tollwick/ArchiveUnpacker.h"
#include "Packages/Tollwick/GithubReleaseProvider.h"
#include "Packages/Tollwick/ReleaseManifest.h"
#include "Packages/Tollwick/Views/FloatingDiagnostics.h"
#include "Packages/Tollwick/Views/LocalizedChangelogView.h"
#include "Packages/Tollwick/Views/ReleaseRow.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/UserDefaults.h"
#include "tests/fakes/FakeReleaseServer.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/TempHome.h"
#include "tests/support/ToolkitTranslation.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::tollwick;
using test::FakeReleaseServer;

namespace {
// Runs the event loop in slices of up to 20 ms until the condition holds, because network replies
// and repaints need the loop to turn. The condition is tested before any event is handled, so one
// that already holds returns at once with nothing else run. After about ten seconds without
// success it returns false.
bool waitUntil(const std::function<bool()>& condition, int ms = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class UpdateSettingsTest : public ::testing::Test {
protected:
    // Builds the installation the updater will work on: a 1.0.0 archive is written, unpacked into
    // the temporary prefix and deleted. A failed assertion here keeps the test body from running.
    void SetUp() override
    {
        // The tests compare shown texts literally, so the language must not depend on the machine.
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ "en" });
        const QString archive = m_prefix.filePath("install.tar.xz");
        QFile file(archive);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Installed from a release signed with the server's key.
        file.write(writeTarball(applicationFolderEntries(
            "app.velmora.Velmora", "1.0.0", true, {}, keyIdentity(m_server.publicKey()))));
        // Closing writes out what is still buffered, so the archive is complete when it is
        // unpacked.
        file.close();
        unpackArchive(archive, m_prefix.path());
        QFile::remove(archive);
        Tollwick::Environment environment;
        environment.installation = Installation::at(m_prefix.filePath("Velmora"), "app.velmora.Velmora");
        // The updater trusts the key of the fake server, the same key whose identity was written
        // into the installed application.
        environment.trustedKeys = { m_server.publicKey() };
        environment.bundleId = "app.velmora.Velmora";
        m_updater = std::make_unique<Tollwick>("Velmora", "VelmoraApp",
            QStringLiteral("Velmora-linux-x86_64"), std::chrono::seconds(86400), nullptr,
            std::make_unique<GithubReleaseProvider>(m_server.apiBase()), environment);
        m_updater->setPreferredChangelogLanguages({ "en" });
        m_updater->launcher = [](const QString&, const QString&) { return true; };
        m_updater->quitApplication = [] {};
    }
    void TearDown() override { foundation::Localizer::shared().setPreferredLanguagesForTesting({}); }

    // Waits for a check to end and drops its error, since the callers judge the outcome by what
    // the updater and the section show.
    void checkQuietly()
    {
        try {
            test::awaitTask(m_updater->check(), std::chrono::seconds(20));
        } catch (...) {
        }
    }

    // Saves a picture when VELMORA_SCREENSHOT_DIR is set and the window has been exposed;
    // otherwise it does nothing. It checks nothing itself.
    void grab(QWidget& widget, const char* name)
    {
        const QByteArray dir = qgetenv("VELMORA_SCREENSHOT_DIR");
        if (!dir.isEmpty() && QTest::qWaitForWindowExposed(&widget))
            widget.grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
    }

    // Members are destroyed in reverse order, so the updater goes before the server it talks to
    // and the directory it is installed in. Keep it last.
    test::TempHome m_home;
    QTemporaryDir m_prefix;
    FakeReleaseServer m_server;
    std::unique_ptr<Tollwick> m_updater;
};

// The tags in the order the rows are shown, so a comparison checks the sorting as well as the
// contents.
QStringList rowVersions(const AppUpdateSettings& section)
{
    QStringList versions;
    for (ReleaseRow* row : section.releaseRows())
        versions << row->release().tag_name.text();
    return versions;
}
} // namespace

TEST_F(UpdateSettingsTest, UpToDateShowsNoUpdatesAndEveryRelease)
{
    AppUpdateSettings section(*m_updater);
    section.resize(560, 480);
    section.show();
    EXPECT_FALSE(section.noUpdates()->isVisible()) << "nothing is known before a check has ended";
    EXPECT_EQ(section.checkLine()->text(), "Updates have not been checked yet.");
    EXPECT_EQ(section.retryButton()->text(), "Check Now");
    EXPECT_TRUE(section.releaseRows().isEmpty());

    m_server.addRelease("0.9.0", false, "Older notes");
    // These notes are nothing but white space, so the row must show its placeholder. The release
    // has the installed version, so the check finds nothing newer.
    m_server.addRelease("1.0.0", false, "  \n ");
    checkQuietly();
    EXPECT_TRUE(section.noUpdates()->isVisible());
    EXPECT_FALSE(section.checkLine()->isVisible());
    EXPECT_FALSE(section.retryButton()->isVisible());
    EXPECT_FALSE(section.statusTitle()->isVisible());
    EXPECT_FALSE(section.moreInfo()->isVisible());
    // The releases were added oldest first and are listed newest first.
    EXPECT_EQ(rowVersions(section), (QStringList { "1.0.0", "0.9.0" }));

    ReleaseRow* blank = section.releaseRows().first();
    EXPECT_FALSE(blank->isExpanded());
    QTest::mouseClick(blank->header(), Qt::LeftButton);
    ASSERT_TRUE(blank->isExpanded());
    EXPECT_TRUE(blank->changelog()->showsPlaceholder());
    ReleaseRow* older = section.releaseRows().last();
    older->toggle();
    // The text can take a few turns of the loop to replace the placeholder.
    ASSERT_TRUE(waitUntil([&] { return !older->changelog()->showsPlaceholder(); }));
    EXPECT_EQ(older->changelog()->shownText(), "Older notes");
    grab(section, "update-settings-none");
    older->toggle();
    EXPECT_FALSE(older->isExpanded());
}

TEST_F(UpdateSettingsTest, ADownloadedReleaseOffersUpdateNowWithItsChangelog)
{
    m_server.addRelease("0.9.0");
    m_server.addRelease("1.0.0");
    // The notes hold an English section between language markers. The markers and the Markdown
    // asterisks must be gone from the shown text, which leaves "Faster start".
    m_server.addRelease("1.1.0", false, "<!-- tollwick:lang=en -->**Faster** start<!-- tollwick:end -->");
    AppUpdateSettings section(*m_updater);
    section.resize(560, 480);
    section.show();
    checkQuietly();
    ASSERT_EQ(m_updater->state().kind, UpdateState::Kind::downloaded);
    EXPECT_FALSE(section.noUpdates()->isVisible());
    EXPECT_EQ(section.statusTitle()->text(), "New Version Available 1.1.0");
    EXPECT_TRUE(section.actionButton()->isEnabled());
    EXPECT_EQ(section.actionButton()->text(), "Update Now");
    // The offered 1.1.0 has its own place at the top and is not repeated among the rows.
    EXPECT_EQ(rowVersions(section), (QStringList { "1.0.0", "0.9.0" }));
    ASSERT_TRUE(waitUntil([&] { return !section.statusChangelog()->showsPlaceholder(); }));
    EXPECT_EQ(section.statusChangelog()->shownText(), "Faster start") << "rendered as Markdown";
    grab(section, "update-settings-downloaded");

    // The installed version is read straight after the click with no events run between, so the
    // files must be replaced within the click handler.
    QTest::mouseClick(section.actionButton(), Qt::LeftButton);
    EXPECT_EQ(BundleInfo::read(m_prefix.filePath("Velmora"))->version, "1.1.0");
}

// A check that cannot reach the releases says so in the section, with its reason, and never claims
// that there is no update; "Try Again" checks again and, once the source answers, the section says
// there is nothing newer.
TEST_F(UpdateSettingsTest, AFailedCheckShowsItsReasonAndTryAgainSucceeds)
{
    m_server.addRelease("1.0.0");
    // Taking the server down moves it to another port, while the updater keeps asking at the
    // address it was built with. The old port is remembered so that `mend` can bring the server
    // back there.
    const quint16 port = m_server.http().port();
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::function<void()> mend;
        const char* reason;
    };
    const Case cases[] = {
        { "the source answers 503", [this] { m_server.setReleasesStatus(503); },
            [this] { m_server.setReleasesStatus(200); }, "503" },
        { "the source is down", [this] { ASSERT_TRUE(m_server.http().listenOnPort(0)); },
            [this, port] { ASSERT_TRUE(m_server.http().listenOnPort(port)); }, "refused" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new section for each case, on the same updater: the second case begins with what the
        // first left in the updater.
        AppUpdateSettings section(*m_updater);
        section.resize(560, 480);
        section.show();
        c.fail();
        QTest::mouseClick(section.retryButton(), Qt::LeftButton);
        // No events have run since the click, so the section must show the check as started within
        // the click itself.
        EXPECT_EQ(section.checkLine()->text(), "Checking for updates…");
        ASSERT_TRUE(waitUntil([&] { return !m_updater->isChecking(); }));
        EXPECT_FALSE(section.noUpdates()->isVisible());
        ASSERT_TRUE(section.checkLine()->isVisible());
        const QString line = section.checkLine()->text();
        EXPECT_TRUE(line.startsWith("The update check failed: ")) << line.toStdString();
        EXPECT_TRUE(line.contains(QLatin1String(c.reason), Qt::CaseInsensitive)) << line.toStdString();
        ASSERT_TRUE(section.retryButton()->isVisible());
        EXPECT_EQ(section.retryButton()->text(), "Try Again");
        grab(section, "update-settings-failed");

        // The server now answers with 1.0.0 alone, the installed version, so the second attempt
        // ends with nothing newer.
        c.mend();
        QTest::mouseClick(section.retryButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return section.noUpdates()->isVisible(); }));
        EXPECT_FALSE(section.checkLine()->isVisible());
        EXPECT_FALSE(section.retryButton()->isVisible());
    }
}

// On a Chinese desktop the failed check is said in Chinese through and through: the updater's words,
// the transfer's and the network's own reason, not "检查更新失败：The transfer failed: Connection refused".
TEST_F(UpdateSettingsTest, AFailedCheckIsSaidInTheLanguageOfTheTablesThroughout)
{
    m_server.addRelease("1.0.0");
    const QString language = QStringLiteral("zh-Hans");
    // The language is set before the section is made, so its texts are built in Chinese from the
    // start.
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ language });
    VELMORA_REQUIRE_TOOLKIT_TRANSLATION(translation, language);
    AppUpdateSettings section(*m_updater);
    section.resize(560, 480);
    section.show();
    // The source is down: its port refuses the connection.
    ASSERT_TRUE(m_server.http().listenOnPort(0));
    QTest::mouseClick(section.retryButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !m_updater->isChecking(); }));
    ASSERT_TRUE(section.checkLine()->isVisible());
    const QString line = section.checkLine()->text();
    // Filling the message with an empty reason gives the translated words that stand before any
    // reason, without writing them into the test.
    const QString prefix = foundation::LF(QStringLiteral("updater.check_failed"), { QString() });
    EXPECT_TRUE(line.startsWith(prefix)) << line.toStdString();
    // At least three characters must follow the prefix, so a line that lost its reason does not
    // pass.
    EXPECT_GT(line.size(), prefix.size() + 2) << line.toStdString();
    // Three Latin letters in a row are taken as untranslated text: "The" would match, while one or
    // two letters are let through.
    EXPECT_FALSE(line.contains(QRegularExpression(QStringLiteral("[A-Za-z]{3,}")))) << line.toStdString();
    grab(section, "update-settings-failed-zh");
}

TEST_F(UpdateSettingsTest, DownloadProgressShowsAsADisabledPercentage)
{
    // Percentages are cut, not rounded: 0.4567 is 45.67 percent and shows as 45, and 0.999 shows
    // as 99. So 100 does not appear before the download is complete.
    const std::pair<double, int> cases[] = { { 0.4567, 45 }, { 0.999, 99 }, { 1.0, 100 }, { 0.0, 0 } };
    for (const auto& [fraction, expected] : cases)
        EXPECT_EQ(AppUpdateSettingsModel::percentage(fraction), expected) << fraction;

    // A download that sends its first bytes and then waits: the section shows where it is, in a
    // button that cannot be pressed.
    m_server.addRelease("1.1.0", false, {}, FakeReleaseServer::Fault::Stall);
    AppUpdateSettings section(*m_updater);
    section.resize(560, 480);
    section.show();
    // The check is started without waiting for its end, because the stalled download keeps it from
    // finishing.
    m_updater->check(nullptr, nullptr);
    ASSERT_TRUE(waitUntil([&] { return m_updater->state().kind == UpdateState::Kind::downloading; }));
    EXPECT_TRUE(section.actionButton()->isVisible());
    EXPECT_FALSE(section.actionButton()->isEnabled());
    // How much has arrived is not fixed, so the expected text comes from the updater's own
    // fraction. No events run between this line and the comparison, so both belong to the same
    // moment.
    const int percent = AppUpdateSettingsModel::percentage(m_updater->state().fraction);
    EXPECT_EQ(section.actionButton()->text(), QString::number(percent) + "%");
    EXPECT_EQ(section.statusTitle()->text(), "New Version Available 1.1.0");
    grab(section, "update-settings-downloading");
}

TEST_F(UpdateSettingsTest, TenTapsOnTheBetaRowRevealTheDiagnostics)
{
    m_server.setReleasesStatus(403);
    // Debug output is switched on before the checks, since the panel is later expected to list a
    // line written when a check began.
    m_updater->setEnableDebugInfo(true);
    checkQuietly();
    m_updater->check(nullptr, nullptr);
    ASSERT_TRUE(waitUntil([&] { return m_updater->lastError() != nullptr; }));

    auto section = std::make_unique<AppUpdateSettings>(*m_updater);
    section->resize(560, 480);
    section->show();
    // With a minute allowed between taps, a slow machine cannot break the row of ten.
    section->model().setMultiTapIntervalMs(60000);
    // Fast taps as widgets receive them: the second press of each pair arrives as a double click
    // (the press that made it is not delivered), and it counts as a tap all the same.
    QWidget* row = section->betaRow();
    int sent = 0;
    // Taps alternate between a press and a double click, each with its release. Ten taps are five
    // of each, so a row that counted presses alone would stand at five and reveal nothing. The
    // events are sent directly, so each is handled before the next.
    const auto tap = [&] {
        const QPointF at = row->rect().center();
        const auto type = sent++ % 2 ? QEvent::MouseButtonDblClick : QEvent::MouseButtonPress;
        QMouseEvent press(type, at, row->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
        QApplication::sendEvent(row, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, row->mapToGlobal(at), Qt::LeftButton, {}, {});
        QApplication::sendEvent(row, &release);
    };
    for (int count = 0; count < 9; ++count)
        tap();
    EXPECT_FALSE(section->diagnostics()->isVisible()) << "nine taps";
    tap();
    ASSERT_TRUE(section->diagnostics()->isVisible()) << "ten taps";

    FloatingDiagnostics* diagnostics = section->diagnostics();
    EXPECT_EQ(diagnostics->toggleButton()->text(), "Diagnostics");
    // The warning stands in for the error while the panel is closed. Opening the panel swaps it
    // for the full text.
    EXPECT_TRUE(diagnostics->warning()->isVisible()) << "the failed check shows beside the closed panel";
    QTest::mouseClick(diagnostics->toggleButton(), Qt::LeftButton);
    EXPECT_EQ(diagnostics->toggleButton()->text(), "Hide Diagnostics");
    EXPECT_FALSE(diagnostics->warning()->isVisible());
    EXPECT_TRUE(diagnostics->lastError()->isVisible());
    EXPECT_TRUE(diagnostics->lastError()->text().startsWith("Last Error: Invalid HTTP response (403)"));
    EXPECT_TRUE(diagnostics->shownLines().contains("begin check for Velmora/VelmoraApp"));
    grab(*section, "update-settings-diagnostics");
    QTest::mouseClick(diagnostics->clearButton(), Qt::LeftButton);
    EXPECT_EQ(diagnostics->placeholder(), "No logs yet");
    // The switch in the panel acts on the updater itself, not just on what the panel shows.
    diagnostics->enableLogs()->setChecked(false);
    EXPECT_FALSE(m_updater->enableDebugInfo());

    // The new section is built before the old one is destroyed, so for a moment two of them show
    // the same updater. The revealed state belongs to a section and is not carried over.
    section = std::make_unique<AppUpdateSettings>(*m_updater);
    section->show();
    EXPECT_FALSE(section->diagnostics()->isVisible()) << "a new section hides the button again";
}

// The open diagnostics stay within a narrow section, in each language: the panel, its switch and
// both buttons are on screen, none cut off on the left.
TEST_F(UpdateSettingsTest, TheDiagnosticsPanelStaysWithinANarrowSection)
{
    m_server.setReleasesStatus(503);
    // A failed check comes first, so the panel is laid out with an error to show.
    checkQuietly();
    for (const char* language : { "en", "zh-Hans" }) {
        SCOPED_TRACE(language);
        // Text widths differ between languages, so the section is built anew after each switch.
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(language) });
        AppUpdateSettings section(*m_updater);
        section.resize(340, 560);
        section.show();
        section.model().setMultiTapIntervalMs(60000);
        // The taps go straight to the model, since the handling of mouse events has its own test.
        for (int tap = 0; tap < 10; ++tap)
            section.model().tapBetaRow();
        ASSERT_TRUE(section.diagnostics()->isVisible());
        section.model().setShowDiagnostics(true);
        FloatingDiagnostics* diagnostics = section.diagnostics();
        ASSERT_TRUE(diagnostics->panel()->isVisible());
        const QList<QWidget*> parts { diagnostics->panel(), diagnostics->enableLogs(),
            diagnostics->clearButton(), diagnostics->checkButton() };
        for (QWidget* part : parts) {
            // The part's rectangle in the section's coordinates. It must lie wholly inside, so a
            // part pushed past the left edge, with a negative x, fails.
            const QRect shown(part->mapTo(&section, QPoint(0, 0)), part->size());
            EXPECT_TRUE(section.rect().contains(shown))
                << part->metaObject()->className() << " at " << shown.x() << "," << shown.y() << " "
                << shown.width() << "x" << shown.height() << " in a section " << section.width() << " wide";
        }
        grab(section,
            language == QByteArray("en") ? "update-diagnostics-narrow" : "update-diagnostics-narrow-zh");
    }
}

// With the diagnostics open, a failed check's line and its "Try Again" stay in sight and take the
// pointer, in a section as high as the update sheet gives it: the panel sits below the form, not over
// it.
TEST_F(UpdateSettingsTest, TheOpenDiagnosticsLeaveTheFailedCheckAndTryAgainFree)
{
    m_server.setReleasesStatus(503);
    AppUpdateSettings section(*m_updater);
    section.resize(560, 420);
    section.show();
    // A later click is sent to the window instead of a widget, so the window has to be on screen
    // first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&section));
    QTest::mouseClick(section.retryButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !m_updater->isChecking(); }));
    ASSERT_EQ(section.retryButton()->text(), "Try Again");
    section.model().setMultiTapIntervalMs(60000);
    for (int tap = 0; tap < 10; ++tap)
        section.model().tapBetaRow();
    section.model().setShowDiagnostics(true);
    FloatingDiagnostics* diagnostics = section.diagnostics();
    ASSERT_TRUE(diagnostics->panel()->isVisible());
    auto* scroll = section.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // Lets the layout settle after the panel has opened, before positions are measured.
    QCoreApplication::processEvents();
    // Opening the panel leaves the failed check in sight as it was, in full, with no scrolling.
    ASSERT_EQ(scroll->verticalScrollBar()->value(), 0);
    for (QWidget* part :
        { static_cast<QWidget*>(section.checkLine()), static_cast<QWidget*>(section.retryButton()) }) {
        // Measured against the scroll area's viewport, so a part that is laid out but lies below
        // the visible area counts as cut off.
        const QRect shown(part->mapTo(scroll->viewport(), QPoint(0, 0)), part->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(shown))
            << part->metaObject()->className() << " cut off before any scrolling";
    }
    // The form scrolls to what the user reaches for, as it does when the keyboard moves there.
    scroll->ensureWidgetVisible(section.retryButton());
    QCoreApplication::processEvents();
    grab(section, "update-settings-diagnostics-failed");

    // The diagnostics and the viewport are brought into the section's coordinates, so that they
    // can be compared with the line and the button. Both parts must keep clear of the one and lie
    // inside the other.
    const QRect panel(diagnostics->mapTo(&section, QPoint(0, 0)), diagnostics->size());
    const QRect viewport(scroll->viewport()->mapTo(&section, QPoint(0, 0)), scroll->viewport()->size());
    for (QWidget* part :
        { static_cast<QWidget*>(section.checkLine()), static_cast<QWidget*>(section.retryButton()) }) {
        const QRect shown(part->mapTo(&section, QPoint(0, 0)), part->size());
        EXPECT_FALSE(shown.intersects(panel))
            << part->metaObject()->className() << " at " << shown.y() << ".." << shown.bottom()
            << ", the diagnostics from " << panel.y();
        EXPECT_TRUE(viewport.contains(shown)) << part->metaObject()->className() << " out of sight";
    }
    // A click where "Try Again" shows reaches it and checks again.
    const QPoint center = section.retryButton()->mapTo(&section, section.retryButton()->rect().center());
    QTest::mouseClick(section.windowHandle(), Qt::LeftButton, {}, center);
    EXPECT_EQ(section.checkLine()->text(), "Checking for updates…");
    // The check started by this click is left to finish before the section and the updater go
    // away.
    EXPECT_TRUE(waitUntil([&] { return !m_updater->isChecking(); }));
}

TEST_F(UpdateSettingsTest, FlippingBetaStoresItAndChecksEachTime)
{
    m_server.addRelease("1.0.0");
    AppUpdateSettings section(*m_updater);
    section.show();
    // Counts the reported outcomes, one for each caller of a check.
    QSignalSpy outcomes(m_updater.get(), &Tollwick::lastErrorChanged);
    // The flip stores the choice and starts a check at once; both are read below before any event
    // runs.
    section.betaSwitch()->setChecked(true);
    EXPECT_TRUE(m_updater->allowPrereleases());
    EXPECT_TRUE(m_updater->isChecking());
    // The second flip joins the running check.
    section.betaSwitch()->setChecked(false);
    EXPECT_FALSE(m_updater->allowPrereleases());
    EXPECT_FALSE(foundation::UserDefaults::standard().boolean("betaUpdates"));
    // Both callers have heard the outcome by the time the check reads as over: nothing of it is
    // left queued when the test ends and the updater goes.
    ASSERT_TRUE(waitUntil([&] { return !m_updater->isChecking(); }));
    EXPECT_EQ(outcomes.count(), 2);
    // A check that finds nothing newer ends with a cancelled error, so `lastError` is set although
    // nothing failed.
    EXPECT_TRUE(isCancelled(m_updater->lastError())) << "up to date";
}

TEST_F(UpdateSettingsTest, OnlyHttpsReleasePagesAreOpened)
{
    // The scheme decides: `https` alone is opened, while plain `http`, a local file, a script and
    // an empty link are turned down.
    const std::pair<const char*, bool> cases[]
        = { { "https://example.com/r/1", true }, { "http://example.com", false },
              { "file:///etc/passwd", false }, { "javascript:alert(1)", false }, { "", false } };
    for (const auto& [url, openable] : cases)
        EXPECT_EQ(isOpenableReleaseLink(QUrl(QLatin1String(url))), openable) << url;
}
