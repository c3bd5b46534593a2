#include "Packages/Tollwick/Views/LocalizedChangelogView.h"

#include "Packages/Tollwick/Tollwick.h"
#include "Platform/Foundation/Localizer.h"

#include <QLabel>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace velmora::tollwick {

LocalizedChangelogView::LocalizedChangelogView(Tollwick& updater, QWidget* parent)
    : QWidget(parent)
    , m_updater(&updater)
    , m_placeholder(new QLabel(foundation::L(QStringLiteral("No Changelog Available")), this))
    , m_text(new QTextBrowser(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_placeholder->setForegroundRole(QPalette::PlaceholderText);
    // Release notes come from the network: no links are followed and nothing is fetched.
    // The Markdown view of the message list (Platform/Widgets) takes this plain text's place once
    // it is on main.
    m_text->setOpenLinks(false);
    m_text->setOpenExternalLinks(false);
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
    m_release = release;
    if (isVisible())
        refresh();
}

QString LocalizedChangelogView::key() const
{
    if (!m_updater)
        return {};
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
    if (key() == m_loadedKey && m_generation > 0)
        return;
    load();
}

void LocalizedChangelogView::load()
{
    m_loadedKey = key();
    const quint64 generation = ++m_generation;
    if (!m_release || !m_updater) {
        display(QString());
        return;
    }
    // A later load replaces this one: its text is dropped when it arrives.
    [](QPointer<LocalizedChangelogView> self, QPointer<Tollwick> updater, Release release,
        quint64 generation) -> QCoro::Task<void> {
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
    m_text->setPlainText(blank ? QString() : text);
}

QString LocalizedChangelogView::shownText() const
{
    return m_text->isHidden() ? m_placeholder->text() : m_text->toPlainText();
}

bool LocalizedChangelogView::showsPlaceholder() const
{
    return m_text->isHidden();
}

} // namespace velmora::tollwick
