/*
 * Builds a fixed-width card that describes one model: a header, a divider, a column of titled rows
 * and a list of capabilities with checkmarks. The constructor does all the work, reading the item
 * once and creating child widgets that belong to the card; optional values that are absent simply
 * get no row. Small helpers supply the fonts, dimmed labels and rows, while the avatar and the
 * score bars paint themselves. The card's own painting is limited to the ground behind its
 * children.
 */
#include "Velmora/Pickers/ModelDetailCard.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/IconSet.h"
#include "Velmora/Pickers/ModelDetailFormat.h"
#include "Velmora/Pickers/PickerFrame.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

namespace velmora::pickers {

namespace {

// Bold is set either way, so a bold base font comes out regular unless bold is asked for.
QFont scaled(const QFont& base, qreal factor, bool bold = false)
{
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * factor);
    font.setBold(bold);
    return font;
}

QLabel* secondaryLabel(const QString& text, const QFont& font, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    QPalette palette = label->palette();
    // The dimmed colour starts from the label's own text colour, so it suits a light or a dark
    // palette alike. It is worked out once, when the label is made.
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.6);
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

QLabel* checkmark(QWidget* parent)
{
    auto* label = new QLabel(parent);
    // A pixmap is a finished image, so the pixel ratio and the text colour are those the parent
    // has at this moment.
    const qreal ratio = parent->devicePixelRatioF();
    label->setPixmap(widgets::symbolPixmap(
        QStringLiteral("checkmark"), QSize(12, 12), ratio, parent->palette().color(QPalette::WindowText)));
    return label;
}

// A titled row: the title in a 72 px column, then the content.
QHBoxLayout* specRow(const QString& title, QWidget* content, QWidget* parent, const QFont& caption)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    QLabel* titleLabel = secondaryLabel(title, caption, parent);
    // 72 px, or the longest title's width where the font is larger than that.
    const QFontMetrics metrics(caption);
    // The width comes from one fixed word and not from this row's title, so all rows made with the
    // same font line up. If that word measures 60 px the column is 72; at 80 px it is 84.
    titleLabel->setFixedWidth(std::max(72, metrics.horizontalAdvance(QStringLiteral("Recommended")) + 4));
    row->addWidget(titleLabel);
    // Content may be null, which leaves just the title. Otherwise its font is replaced here, so a
    // caller that wants another one must set it after this call.
    if (content) {
        content->setFont(caption);
        row->addWidget(content);
    }
    // The stretch takes the spare width. A widget the caller adds to the returned row afterwards
    // therefore lands at the right edge.
    row->addStretch(1);
    return row;
}

// A grey circle with one bold letter in it; an empty letter leaves the circle bare.
class Avatar final : public QWidget {
public:
    Avatar(QString letter, QWidget* parent)
        : QWidget(parent)
        , m_letter(std::move(letter))
    {
        setFixedSize(24, 24);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill(Qt::gray);
        fill.setAlphaF(0.12);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(rect());
        // The circle was drawn with no pen, and Qt draws no text without one, so a pen is set
        // again here.
        painter.setPen(palette().color(QPalette::WindowText));
        painter.setFont(scaled(font(), 1.0, true));
        painter.drawText(rect(), Qt::AlignCenter, m_letter);
    }

private:
    QString m_letter;
};

} // namespace

ScoreBars::ScoreBars(qint64 score, QWidget* parent)
    : QWidget(parent)
    , m_filled(filledScoreBars(score))
{
    setFixedSize(sizeHint());
}

void ScoreBars::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor empty(Qt::gray);
    empty.setAlphaF(0.25);
    // There are always five bars, 24 px wide and 30 px apart, so the last one ends at 4 * 30 + 24
    // = 144 px. The first m_filled are red: 3 gives three red and two grey, and 0 gives all grey.
    for (int i = 0; i < 5; ++i) {
        painter.setBrush(i < m_filled ? QColor(0xff, 0x3b, 0x30) : empty);
        painter.drawRoundedRect(QRectF(i * 30, 2, 24, 4), 2, 2);
    }
}

// The item is moved into m_item, so the body must read m_item and not the emptied parameter.
ModelDetailCard::ModelDetailCard(modelaccess::RemoteModelItem item, QWidget* parent)
    : QWidget(parent)
    , m_item(std::move(item))
{
    setFixedWidth(kWidth);
    // Keeps the card from taking the keyboard focus when it is clicked or tabbed to.
    setFocusPolicy(Qt::NoFocus);
    const QFont caption = scaled(font(), 0.85);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(12);

    // Header: avatar, name, description or provider.
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    // left(1) of an empty provider is an empty string, so this is fine without a check.
    header->addWidget(new Avatar(m_item.provider.left(1).toUpper(), this), 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* name = new QLabel(m_item.name, this);
    name->setFont(scaled(font(), 1.0, true));
    titles->addWidget(name);
    // An empty description counts as none, so the subtitle falls back to the provider and is never
    // blank on that account.
    const bool hasDescription = m_item.description && !m_item.description->isEmpty();
    QLabel* subtitle = secondaryLabel(
        hasDescription ? *m_item.description : capitalizedProvider(m_item.provider), caption, this);
    if (hasDescription) {
        subtitle->setWordWrap(true);
        // Room for two lines: with a line spacing of 14 px the label gets at most 28 px, and what
        // wraps beyond that is not visible.
        subtitle->setMaximumHeight(QFontMetrics(caption).lineSpacing() * 2);
    }
    titles->addWidget(subtitle);
    // The stretch of 1 gives the titles all the width the avatar leaves.
    header->addLayout(titles, 1);
    column->addLayout(header);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(1);
    // An alpha of 51 out of 255 is 20 %, which makes a faint grey line on light and dark grounds.
    divider->setStyleSheet(QStringLiteral("background: rgba(128,128,128,51); border: none;"));
    column->addWidget(divider);

    auto* specs = new QVBoxLayout;
    specs->setSpacing(10);
    // The test is for presence, not value: a score of 0 still gets its row, with the number of
    // filled bars decided by filledScoreBars().
    if (m_item.scoreSpeed)
        specs->addLayout(
            specRow(QStringLiteral("Speed"), new ScoreBars(*m_item.scoreSpeed, this), this, caption));
    if (m_item.scoreIntelligence) {
        specs->addLayout(specRow(
            QStringLiteral("Intelligence"), new ScoreBars(*m_item.scoreIntelligence, this), this, caption));
    }
    specs->addLayout(specRow(
        QStringLiteral("模型接口"), new QLabel(capitalizedProvider(m_item.provider), this), this, caption));
    if (m_item.contextTokens) {
        auto* tokens = new QLabel(formatTokens(*m_item.contextTokens), this);
        QFont semibold = caption;
        semibold.setWeight(QFont::DemiBold);
        specs->addLayout(specRow(QStringLiteral("Context"), tokens, this, caption));
        // Has to come after specRow(), which sets the caption font on its content and would undo
        // the heavier weight.
        tokens->setFont(semibold);
        QLabel* words
            = secondaryLabel(formatWordsAndPages(*m_item.contextTokens), scaled(font(), 0.78), this);
        // Indents the line to sit under the content and not under the title: with the title column
        // at 72 px and a spacing of 10, the content starts at 82 px.
        words->setContentsMargins(84, 0, 0, 0);
        specs->addWidget(words);
    }
    {
        auto* row = specRow(QStringLiteral("Recommended"),
            new QLabel(foundation::L(QStringLiteral("AI Chat")), this), this, caption);
        // Added behind the stretch that specRow() put last, so the checkmark sits at the right
        // edge, as in the capability rows below.
        row->addWidget(checkmark(this));
        specs->addLayout(row);
    }
    auto* capabilities = new QVBoxLayout;
    capabilities->setSpacing(6);
    capabilities->setContentsMargins(2, 0, 0, 0);
    capabilities->addWidget(secondaryLabel(foundation::L(QStringLiteral("Supports")), caption, this));
    // One row per line of text. With no lines the heading above stands alone.
    for (const QString& line : capabilityLines(m_item)) {
        auto* row = new QHBoxLayout;
        auto* text = new QLabel(line, this);
        text->setFont(caption);
        row->addWidget(text);
        row->addStretch(1);
        row->addWidget(checkmark(this));
        capabilities->addLayout(row);
    }
    specs->addLayout(capabilities);
    column->addLayout(specs);
}

void ModelDetailCard::paintEvent(QPaintEvent*)
{
    // Qt paints a parent before its children, so this ground lies behind the labels and bars.
    paintPickerGround(this);
}

} // namespace velmora::pickers
