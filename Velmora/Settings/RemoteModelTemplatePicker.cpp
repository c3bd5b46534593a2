#include "Velmora/Settings/RemoteModelTemplatePicker.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/ScreenFit.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"
#include "Velmora/Pickers/ProviderIcons.h"

#include <QCoroTask>
#include <QFrame>
#include <QLabel>
#include <QLayoutItem>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmora::settings {

using foundation::L;
using modelaccess::RemoteModelItem;

namespace {

QCoro::Task<void> refreshIn(QPointer<modelaccess::ModelSelectionManager> manager)
{
    if (!manager)
        co_return;
    auto refresh = manager->refresh();
    co_await std::move(refresh);
}

QIcon providerIcon(const QString& provider, int size)
{
    QIcon icon;
    for (const qreal ratio : { 1.0, 2.0 }) {
        QPixmap pixmap(QSize(size, size) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        pickers::paintProviderIcon(&painter, QRect(0, 0, size, size), provider);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

TemplateGroups groupTemplates(const modelaccess::ModelSelectionManager& manager)
{
    TemplateGroups groups;
    for (const QString& provider : manager.providers()) {
        const auto found = manager.modelsByProvider().constFind(provider);
        if (found == manager.modelsByProvider().constEnd())
            continue;
        for (const RemoteModelItem& item : *found)
            (item.recommended.value_or(false) ? groups.recommended : groups.others).append(item);
    }
    return groups;
}

RemoteModelTemplatePicker::RemoteModelTemplatePicker(modelaccess::ModelSelectionManager& manager,
    int resetKey, std::function<void(const RemoteModelItem&)> onPick, QWidget* parent)
    : QDialog(parent)
    , m_manager(manager)
    , m_resetKey(resetKey)
    , m_onPick(std::move(onPick))
    , m_rows(new QVBoxLayout)
{
    setWindowTitle(L(QStringLiteral("选择模型模板")));
    setWindowModality(Qt::WindowModal);
    setMinimumSize(460, 560);
    widgets::fitMinimumSizeToScreen(this);

    auto* title = new QLabel(L(QStringLiteral("选择模型模板")));
    QFont titleFont = title->font();
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setContentsMargins(12, 12, 12, 12);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);

    auto* content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 8, 0, 8);
    contentLayout->setSpacing(0);
    m_rows->setSpacing(0);
    contentLayout->addLayout(m_rows);
    contentLayout->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(title);
    layout->addWidget(divider);
    layout->addWidget(scroll, 1);

    for (auto signal : { &modelaccess::ModelSelectionManager::providersChanged,
             &modelaccess::ModelSelectionManager::modelsByProviderChanged })
        connect(&m_manager, signal, this, &RemoteModelTemplatePicker::rebuild);
    rebuild();
}

void RemoteModelTemplatePicker::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    loadIfNeeded();
}

void RemoteModelTemplatePicker::loadIfNeeded()
{
    if (m_manager.providers().isEmpty() && !m_manager.isFetching())
        refreshIn(&m_manager);
}

void RemoteModelTemplatePicker::rebuild()
{
    while (QLayoutItem* item = m_rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const TemplateGroups groups = groupTemplates(m_manager);
    const int iconSize = 18;
    auto addGroup = [this, iconSize](const QString& header, int top, const QList<RemoteModelItem>& items) {
        if (items.isEmpty())
            return;
        auto* label = new QLabel(header);
        label->setForegroundRole(QPalette::PlaceholderText);
        label->setContentsMargins(10, top, 10, 4);
        m_rows->addWidget(label);
        for (const RemoteModelItem& item : items) {
            auto* row = new QPushButton(providerIcon(item.provider, iconSize), item.name);
            row->setFlat(true);
            row->setIconSize(QSize(iconSize, iconSize));
            row->setStyleSheet(QStringLiteral("text-align: left; padding: 8px 10px;"));
            connect(row, &QPushButton::clicked, this, [this, item] {
                if (m_onPick)
                    m_onPick(item);
            });
            m_rows->addWidget(row);
        }
    };
    addGroup(L(QStringLiteral("推荐")), 6, groups.recommended);
    addGroup(L(QStringLiteral("全部模型")), 10, groups.others);
}

} // namespace velmora::settings
