#pragma once

#include "Platform/Widgets/Markdown/BoundedImage.h"
#include "Platform/Widgets/Markdown/MarkdownRenderer.h"

#include <QColor>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTextDocument>
#include <atomic>
#include <memory>

namespace velmora::widgets {

class MathTypesetter;

// A QTextDocument showing Markdown. It loads only its own resources: typeset formulas and `data:`
// images, drawn off the UI thread within pixel caps; never a network address (an image URL can
// carry the chat out) nor a local file (a path in an answer is outside input). Formulas show as TeX
// until typeset, then the document rebuilds itself and says so.
//
// No answer holds the UI thread for long. A short one is formatted at once, and what that leaves
// out (long code, images) follows from a worker; a longer one shows its beginning while a worker formats the
// whole; one longer than any real answer is shown as plain text with a note, added in slices.
class MarkdownDocument : public QTextDocument {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxDataImageBytes = widgets::kMaxDataImageBytes;
    // Formatted on the spot up to this length, with a little highlighting (a few kilobytes of
    // code, some tens of milliseconds at worst) and no images.
    static constexpr qsizetype kMaxImmediateLength = 8 * 1024;
    static constexpr qsizetype kImmediateHighlightBudget = 256 * 1024;
    // Formatted up to this length (data: images not counted); a longer answer is shown as plain text.
    static constexpr qsizetype kMaxMarkdownLength = 128 * 1024;
    // Of such an answer, this much is shown, a slice per turn of the event loop.
    static constexpr qsizetype kMaxPlainLength = 256 * 1024;
    // ... and no more lines than this: a line costs the layout of a block however short it is, so
    // that much of blank lines would cost a hundred times as much prose.
    static constexpr qsizetype kMaxPlainLines = 16 * 1024;
    static constexpr qsizetype kPlainSlice = 8 * 1024;
    static constexpr qsizetype kPlainSliceLines = 256;
    static constexpr qsizetype kMaxPlainBlock = 4096; // longer lines are cut there

    // How much of a text that is shown as plain text: its start, up to kMaxPlainLength characters and
    // kMaxPlainLines line breaks.
    static qsizetype plainShownLength(QStringView text);
    // Where a piece of `text` that starts at `from` ends when it takes at most `length` characters and
    // `lines` line breaks (ending after the last of those).
    static qsizetype pieceEnd(QStringView text, qsizetype from, qsizetype length, qsizetype lines);
    // All images of one answer, formulas included.
    static constexpr qsizetype kMaxAnswerImagePixels = 8 * 1024 * 1024;

    explicit MarkdownDocument(QObject* parent = nullptr, MathTypesetter* typesetter = nullptr);
    ~MarkdownDocument() override;

    // With a `wholeLength` longer than `markdown`, the text is only the first part of one of that many
    // characters (a long answer not read whole): shown as plain text, as the whole would be, the note
    // naming the whole's length.
    void setMarkdownText(const QString& markdown, qsizetype wholeLength = -1);
    const QString& markdownText() const { return m_markdown; }

    // The answer is still being formatted or drawn on a worker, or added in slices.
    bool isRendering() const { return m_rendering || !m_plainLeft.isEmpty() || !m_drawing.isEmpty(); }
    // Too long to format: shown as plain text after a note.
    bool isPlainText() const { return m_plain; }
    // What the renderer made of the answer so far.
    const RenderedMarkdown& rendered() const { return m_rendered; }

    // Formulas still on their way to the typesetter.
    int pendingFormulas() const { return m_pendingFormulas; }

    // How many times a resource was asked for that the document refused (tests).
    int refusedResources() const { return m_refused; }

    // Colours and base font for what the HTML does not set.
    static QString defaultStyleSheet();

Q_SIGNALS:
    // The content changed on its own (a worker finished, a formula was typeset or drawn, more plain
    // text was added): layouts and heights are stale.
    void rebuilt();

protected:
    QVariant loadResource(int type, const QUrl& name) override;

private:
    struct FormulaDrawing {
        QString key;
        QByteArray svg;
        ImageFit fit;
    };

    void startRender(const MarkdownRenderOptions& options);
    void showPlainText();
    void appendPlainSlice();
    void build();
    // The key a typeset formula is drawn under, counted against the answer's pixels; empty when it
    // shows as TeX (past those pixels, or it could not be drawn).
    QString admitFormula(const MathFormula& formula, const QByteArray& svg, qreal em, ImageFit& fit,
        QList<FormulaDrawing>& toDraw);
    // Formulas typeset since the last build take their places as images, without a new build: that
    // would parse and lay out all of a long answer again for a few changed lines.
    void placeTypesetFormulas();
    void drawFormulas(QList<FormulaDrawing> drawings);
    void queueRebuild();
    void onFormulaFinished(const QString& tex, bool display);

    QPointer<MathTypesetter> m_typesetter; // gone at the very end of the program: formulas stay text
    QString m_markdown;
    qsizetype m_wholeLength = -1;
    RenderedMarkdown m_rendered;
    quint64 m_generation = 0; // of the text; what a worker brings for an older one is dropped
    // The generation whose render is still wanted, 0 for none: a render queued for an older text
    // does not start.
    std::shared_ptr<std::atomic<quint64>> m_wantedRender = std::make_shared<std::atomic<quint64>>(0);
    bool m_rendering = false;
    bool m_plain = false;
    QString m_plainLeft;
    int m_pendingFormulas = 0;
    int m_refused = 0;
    bool m_rebuildQueued = false;
    bool m_placementQueued = false;
    qint64 m_lastBuildMs = 0;
    QHash<QString, qsizetype> m_typesetting; // formulas shown as TeX until typeset: source -> index
    QHash<qsizetype, QString> m_formulaKeys; // formula index -> drawing key, for those shown as images
    qsizetype m_formulaPixelsLeft = 0;
    QHash<QString, QImage> m_formulaImages; // drawn (null: could not be drawn), by key
    QSet<QString> m_shownFormulas; // keys of the formulas shown as images
    QSet<QString> m_drawing; // keys on a worker
};

} // namespace velmora::widgets
