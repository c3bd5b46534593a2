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

namespace velmora::bots {

using foundation::L;

namespace {

// A row: the title on one line, then the description (or the prompt) in a smaller, lighter font on at
// most two lines.
class PromptRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static QFont captionFont(const QFont& base)
    {
        QFont font = base;
        font.setPointSizeF(base.pointSizeF() * 0.85);
        return font;
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        const QFontMetrics title(option.font);
        const QFontMetrics caption(captionFont(option.font));
        return QSize(option.rect.width(), 8 + title.height() + 4 + 2 * caption.lineSpacing() + 8);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        background.text.clear();
        option.widget->style()->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);

        const bool selected = option.state & QStyle::State_Selected;
        const QRect area = option.rect.adjusted(10, 8, -10, -8);
        painter->save();
        const QFontMetrics titleMetrics(option.font);
        painter->setFont(option.font);
        painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        const QString title
            = titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, area.width());
        painter->drawText(QRect(area.left(), area.top(), area.width(), titleMetrics.height()),
            Qt::AlignLeft | Qt::AlignVCenter, title);

        const QFont caption = captionFont(option.font);
        const QFontMetrics captionMetrics(caption);
        painter->setFont(caption);
        painter->setPen(
            option.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
        QString detail = index.data(PromptListModel::DetailRole).toString();
        detail.replace(QLatin1Char('\n'), QLatin1Char(' '));
        QTextLayout layout(detail, caption);
        layout.beginLayout();
        qreal y = area.top() + titleMetrics.height() + 4;
        for (int line = 0; line < 2; ++line) {
            QTextLine textLine = layout.createLine();
            if (!textLine.isValid())
                break;
            textLine.setLineWidth(area.width());
            QString text = detail.mid(textLine.textStart(), textLine.textLength());
            if (line == 1 && textLine.textStart() + textLine.textLength() < detail.size())
                text = captionMetrics.elidedText(
                    detail.mid(textLine.textStart()), Qt::ElideRight, area.width());
            painter->drawText(QPointF(area.left(), y + captionMetrics.ascent()), text.trimmed());
            y += captionMetrics.lineSpacing();
        }
        layout.endLayout();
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
    m_list->setItemDelegate(new PromptRowDelegate(m_list));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setUniformItemSizes(true);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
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
