#pragma once

#include <QTextBrowser>

namespace velmora::widgets {

class MarkdownDocument;

// A read-only view of a Markdown or plain document: selection, Ctrl+C, links. Hovering a link
// shows its target; a click opens the browser only for links that `isOpenableLink` allows.
class MarkdownView : public QTextBrowser {
    Q_OBJECT
public:
    explicit MarkdownView(QWidget* parent = nullptr);

    // Shows Markdown in a document this view owns.
    void setMarkdown(const QString& markdown);

Q_SIGNALS:
    // A link the policy refused (shown in the tooltip, not opened).
    void linkRefused(const QUrl& url);

private:
    void onHighlighted(const QUrl& url);
    void onAnchorClicked(const QUrl& url);

    MarkdownDocument* m_ownDocument = nullptr;
};

} // namespace velmora::widgets
