/*
 * A fixed-size widget that remembers a provider's name and has paintProviderIcon look up its icon
 * at each paint.
 */
#include "Velmora/Pickers/ProviderIconView.h"

#include "Velmora/Pickers/ProviderIcons.h"

#include <QPainter>

namespace velmora::pickers {

ProviderIconView::ProviderIconView(QString provider, int size, QWidget* parent)
    : QWidget(parent)
    , m_provider(std::move(provider))
{
    // The icon is scaled by the rectangle's width alone, so the widget has to stay square.
    setFixedSize(size, size);
    setAccessibleName(m_provider);
}

void ProviderIconView::setProvider(QString provider)
{
    m_provider = std::move(provider);
    setAccessibleName(m_provider);
    // No icon is held here, so a repaint is enough to show the new provider.
    update();
}

void ProviderIconView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    SVGIconCache::shared().prewarm();
}

void ProviderIconView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintProviderIcon(&painter, rect(), m_provider);
}

} // namespace velmora::pickers
