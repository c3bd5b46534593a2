/*
 * Shows either a placeholder or a release's changelog, fetched by a coroutine. A new release or a
 * show event leads to refresh(), which compares a key with that of the last load and calls load()
 * only on a difference. The text then reaches display() if no newer load has begun meanwhile.
 */
#include "Packages/Tollwick/Views/LocalizedChangelogView.h"

#include "Packages/Tollwick/AppUpdateSettingsModel.h"
#include "Packages/Tollwick/Tollwick.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/Markdown/LinkPolicy.h"
#include "Platform/Widgets/Markdown/MarkdownView.h"

#include <QLabel>
#include <QVBoxLayout>

namespace velmora::tollwick {

LocalizedChangelogView::LocalizedChangelogView(Tollwick& updater, QWidget* parent)
    : QWidget(parent)
    , m_updater(&updater)
    , m_placeholder(new QLabel(foundation::L(QStringLiteral("No Changelog Available")), this))
    , m_text(new widgets::MarkdownView(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_placeholder->setForegroundRole(QPalette::PlaceholderText);
    // Release notes come from the network: the view loads no remote images, and a link opens in
    // the browser only when it is https.
    QObject::disconnect(m_text, SIGNAL(anchorClicked(QUrl)), m_text, nullptr);
    connect(m_text, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
        if (isOpenableReleaseLink(url))
            widgets::openLink(url);
    });
    m_text->setFrameShape(QFrame::NoFrame);
    m_text->setMinimumHeight(fontMetrics().height() * 5);
    m_text->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    m_text->setAccessibleName(foundation::L(QStringLiteral("New Version Available")));
    layout->addWidget(m_placeholder);
    layout->addWidget(m_text);
    m_text->hide();
}

void LocalizedChangelogView::setRelease(const std::optional<Release>& release)
{
    // While hidden, the release is only stored; showEvent() loads it later.
    m_release = release;
    if (isVisible())
        refresh();
}

QString LocalizedChangelogView::key() const
{
    if (!m_updater)
        return {};
    // Languages "en,de" and tag "1.2.0" give "en,de1.2.0". A release with the same tag therefore
    // counts as already loaded.
    return m_updater->preferredChangelogLanguages().join(QLatin1Char(','))
        + (m_release ? m_release->tag_name.text() : QString());
}

void LocalizedChangelogView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    refresh();
}

void LocalizedChangelogView::refresh()
{
    // The key can be empty, just like m_loadedKey at the start, so the counter tells "never
    // loaded" apart from "loaded with an empty key".
    if (key() == m_loadedKey && m_generation > 0)
        return;
    load();
}

void LocalizedChangelogView::load()
{
    // Recorded before the text arrives, so a refresh() during the wait starts no second load.
    m_loadedKey = key();
    // Raised ahead of the early return, so that clearing the release also outdates a running load.
    // If load 2 starts while load 1 waits, text 1 arrives with 1 against 2 and is dropped.
    const quint64 generation = ++m_generation;
    if (!m_release || !m_updater) {
        display(QString());
        return;
    }
    // A later load replaces this one: its text is dropped when it arrives.
    [](QPointer<LocalizedChangelogView> self, QPointer<Tollwick> updater, Release release,
        quint64 generation) -> QCoro::Task<void> {
        // The values are parameters, not captures: the coroutine keeps its parameters across the
        // wait, while the lambda object is gone after the statement.
        const QString text = co_await updater->localizedChangelog(release);
        if (self && self->m_generation == generation)
            self->display(text);
    }(this, m_updater, *m_release, generation);
}

void LocalizedChangelogView::display(const QString& text)
{
    const bool blank = text.trimmed().isEmpty();
    m_placeholder->setVisible(blank);
    m_text->setVisible(!blank);
    m_text->setMarkdown(blank ? QString() : text);
}

QString LocalizedChangelogView::shownText() const
{
    // isHidden() reads the view's own flag, so the answer holds even while a parent is not shown.
    return m_text->isHidden() ? m_placeholder->text() : m_text->toPlainText().trimmed();
}

bool LocalizedChangelogView::showsPlaceholder() const
{
    return m_text->isHidden();
}

} // namespace velmora::tollwick
