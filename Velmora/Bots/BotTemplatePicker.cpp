#include "Velmora/Bots/BotTemplatePicker.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/IconSet.h"
#include "Velmora/Bots/PromptListModel.h"
#include "Velmora/Bots/PromptStore.h"

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace velmora::bots {

using foundation::L;

namespace {

// A row: the title on one line, then the description (or the prompt) in a smaller, lighter font on
// two lines, the second cut with an ellipsis where the text goes on. A line's height is the one its
// text is laid out with, so the fallback fonts that draw Chinese (taller than most Latin fonts) fit
// in the row too.
class PromptRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static constexpr int kPadding = 8;
    static constexpr int kInset = 10;
    static constexpr int kGap = 4;

    static QFont captionFont(const QFont& base)
    {
        QFont font = base;
        if (base.pointSizeF() > 0)
            font.setPointSizeF(base.pointSizeF() * 0.85);
        else
            font.setPixelSize(std::max(1, int(base.pixelSize() * 0.85)));
        return font;
    }

    // The row's lines, as they are drawn: the elided title and at most two lines of detail.
    struct Lines {
        struct Line {
            QString text;
            qreal ascent = 0;
            qreal height = 0;
        };
        Line title;
        QList<Line> detail;
    };

    static Lines::Line laidOut(const QString& text, const QFont& font, int width)
    {
        QTextLayout layout(text, font);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        if (line.isValid())
            line.setLineWidth(width);
        layout.endLayout();
        if (!line.isValid()) {
            const QFontMetricsF metrics(font);
            return { text, metrics.ascent(), metrics.height() };
        }
        return { text, line.ascent(), line.height() };
    }

    static Lines linesFor(const QModelIndex& index, const QFont& font, int width)
    {
        Lines lines;
        const QFontMetrics titleMetrics(font);
        lines.title
            = laidOut(titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, width),
                font, width);

        const QFont caption = captionFont(font);
        const QFontMetrics captionMetrics(caption);
        QString detail = index.data(PromptListModel::DetailRole).toString();
        detail.replace(QLatin1Char('\n'), QLatin1Char(' '));
        QTextLayout layout(detail, caption);
        layout.beginLayout();
        for (int line = 0; line < 2; ++line) {
            QTextLine textLine = layout.createLine();
            if (!textLine.isValid())
                break;
            textLine.setLineWidth(width);
            QString text = detail.mid(textLine.textStart(), textLine.textLength());
            if (line == 1 && textLine.textStart() + textLine.textLength() < detail.size())
                text = captionMetrics.elidedText(detail.mid(textLine.textStart()), Qt::ElideRight, width);
            lines.detail << laidOut(text.trimmed(), caption, width);
        }
        layout.endLayout();
        return lines;
    }

    // Every row keeps room for two lines of detail, so the rows line up whatever their text.
    static int rowHeight(const Lines& lines, const QFont& font)
    {
        const qreal plain = QFontMetricsF(captionFont(font)).height();
        qreal detail = 0;
        for (int line = 0; line < 2; ++line)
            detail += line < lines.detail.size() ? std::max(lines.detail[line].height, plain) : plain;
        return kPadding + int(std::ceil(lines.title.height)) + kGap + int(std::ceil(detail)) + kPadding;
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
        const int width = view ? view->viewport()->width() : option.rect.width();
        // As wide as the list shows, so it never scrolls sideways.
        return QSize(
            width, rowHeight(linesFor(index, option.font, std::max(1, width - 2 * kInset)), option.font));
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        background.text.clear();
        option.widget->style()->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);

        const bool selected = option.state & QStyle::State_Selected;
        const QRect area = option.rect.adjusted(kInset, kPadding, -kInset, -kPadding);
        const Lines lines = linesFor(index, option.font, area.width());
        painter->save();
        painter->setFont(option.font);
        painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        qreal y = area.top();
        painter->drawText(QPointF(area.left(), y + lines.title.ascent), lines.title.text);
        y += std::ceil(lines.title.height) + kGap;

        const QFont caption = captionFont(option.font);
        const qreal plain = QFontMetricsF(caption).height();
        painter->setFont(caption);
        painter->setPen(
            option.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
        for (const Lines::Line& line : lines.detail) {
            painter->drawText(QPointF(area.left(), y + line.ascent), line.text);
            y += std::max(line.height, plain);
        }
        painter->restore();
    }
};

} // namespace

BotTemplatePicker::BotTemplatePicker(
    int resetKey, QWidget* parent, desktop::Scheduler* scheduler, const QString& folder)
    : QWidget(parent)
    , m_store(new PromptStore(scheduler, folder.isEmpty() ? PromptStore::kResourceFolder : folder, this))
    , m_resetKey(resetKey)
{
    auto* title = new QLabel(L(QStringLiteral("选择机器人模板")), this);
    QFont headline = title->font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() * 1.15);
    title->setFont(headline);

    auto* glass = new QLabel(this);
    glass->setPixmap(widgets::symbolIcon(QStringLiteral("magnifyingglass")).pixmap(QSize(14, 14)));
    m_search = new QLineEdit(this);
    m_search->setPlaceholderText(L(QStringLiteral("搜索")));
    m_search->setAccessibleName(L(QStringLiteral("搜索")));
    m_search->setClearButtonEnabled(true);
    m_search->setFixedWidth(m_search->fontMetrics().averageCharWidth() * 32);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(12, 12, 12, 12);
    bar->addWidget(title);
    bar->addStretch(1);
    bar->setSpacing(6);
    bar->addWidget(glass);
    bar->addWidget(m_search);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);

    m_model = new PromptListModel(*m_store, this);
    m_list = new QListView(this);
    m_list->setModel(m_model);
    // The Tab stop after the search field: a screen reader says what the list holds.
    m_list->setAccessibleName(L(QStringLiteral("bot_templates")));
    m_list->setItemDelegate(new PromptRowDelegate(m_list));
    m_list->setFrameShape(QFrame::NoFrame);
    // Rows are as tall as their text needs: a description in Chinese needs taller lines.
    m_list->setUniformItemSizes(false);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Rows are as wide as the list and elide what does not fit: laid out again at each change of width.
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setResizeMode(QListView::Adjust);
    m_list->setSpacing(0);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(bar);
    layout->addWidget(divider);
    layout->addWidget(m_list, 1);
    setTabOrder(m_search, m_list);

    connect(m_search, &QLineEdit::textEdited, m_store, &PromptStore::setSearchText);
    connect(m_list, &QListView::activated, this,
        [this](const QModelIndex& index) { Q_EMIT picked(m_model->templateAt(index.row())); });
    // Styles that activate on a single click report the click as activation already.
    if (!style()->styleHint(QStyle::SH_ItemView_ActivateItemOnSingleClick, nullptr, m_list))
        connect(m_list, &QListView::clicked, m_list, &QListView::activated);
}

void BotTemplatePicker::setResetKey(int key)
{
    if (key == m_resetKey)
        return;
    m_resetKey = key;
    m_list->scrollToTop();
    m_list->clearSelection();
    m_search->setText(m_store->searchText());
    m_search->clearFocus();
}

QSize BotTemplatePicker::sizeHint() const
{
    return QSize(560, 520).expandedTo(QWidget::sizeHint());
}

} // namespace velmora::bots
