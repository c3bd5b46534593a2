#pragma once

#include "Platform/Widgets/Markdown/MarkdownRenderer.h"

#include <QColor>
#include <QTextDocument>

namespace velmora::widgets {

class MathTypesetter;

// A QTextDocument showing Markdown. It loads only its own resources: typeset formulas and `data:`
// images under a size cap; never a network address (an image URL can carry the chat out) nor a
// local file (a path in an answer is outside input). Formulas show as TeX until typeset, then the
// document rebuilds itself and says so.
class MarkdownDocument : public QTextDocument {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxDataImageBytes = 2 * 1024 * 1024;
    static constexpr int kMaxImageSide = 4096;

    explicit MarkdownDocument(QObject* parent = nullptr, MathTypesetter* typesetter = nullptr);

    void setMarkdownText(const QString& markdown);
    const QString& markdownText() const { return m_markdown; }

    // Formulas still on their way to the typesetter.
    int pendingFormulas() const { return m_pendingFormulas; }

    // How many times a resource was asked for that the document refused (tests).
    int refusedResources() const { return m_refused; }

    // Colours and base font for what the HTML does not set.
    static QString defaultStyleSheet();

Q_SIGNALS:
    // The content changed after a formula was typeset: layouts and heights are stale.
    void rebuilt();

protected:
    QVariant loadResource(int type, const QUrl& name) override;

private:
    void build();
    void onFormulaFinished(const QString& tex, bool display);
    QVariant mathImage(qsizetype index);
    QVariant dataImage(qsizetype index);

    MathTypesetter* m_typesetter;
    QString m_markdown;
    RenderedMarkdown m_rendered;
    int m_pendingFormulas = 0;
    int m_refused = 0;
    bool m_rebuildQueued = false;
};

} // namespace velmora::widgets
