/*
 * Shows Markdown in a QTextBrowser and handles links itself: a click goes to openLink, and
 * linkRefused is emitted if that returns false.
 */
#include "Platform/Widgets/Markdown/MarkdownView.h"

#include "Platform/Widgets/Markdown/LinkPolicy.h"
#include "Platform/Widgets/Markdown/MarkdownDocument.h"

#include <QCursor>
#include <QToolTip>

namespace velmora::widgets {

MarkdownView::MarkdownView(QWidget* parent)
    : QTextBrowser(parent)
{
    // Keeps QTextBrowser from loading a clicked address in place of the answer; anchorClicked is
    // still emitted.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextBrowserInteraction);
    connect(this, qOverload<const QUrl&>(&QTextBrowser::highlighted), this, &MarkdownView::onHighlighted);
    connect(this, &QTextBrowser::anchorClicked, this, &MarkdownView::onAnchorClicked);
}

void MarkdownView::setMarkdown(const QString& markdown)
{
    // Created on first use, owned by the view and reused for later texts.
    if (!m_ownDocument) {
        m_ownDocument = new MarkdownDocument(this);
        setDocument(m_ownDocument);
    }
    m_ownDocument->setMarkdownText(markdown);
}

void MarkdownView::onHighlighted(const QUrl& url)
{
    // Qt sends an empty URL when the pointer leaves a link.
    if (url.isEmpty()) {
        QToolTip::hideText();
        return;
    }
    QToolTip::showText(QCursor::pos(), url.toDisplayString(), this);
}

void MarkdownView::onAnchorClicked(const QUrl& url)
{
    if (!openLink(url))
        emit linkRefused(url);
}

} // namespace velmora::widgets
