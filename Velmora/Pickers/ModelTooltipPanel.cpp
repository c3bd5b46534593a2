/*
 * Gives a hover detail a frameless tool window that shows without being activated and holds one
 * replaceable content widget, which a layout without margins stretches to the full window.
 */
#include "Velmora/Pickers/ModelTooltipPanel.h"

#include <QVBoxLayout>

namespace velmora::pickers {

namespace {

constexpr Qt::WindowFlags kFlags
    = Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint | Qt::WindowDoesNotAcceptFocus;

} // namespace

ModelTooltipPanel::ModelTooltipPanel(QWidget* parentWindow)
    : QWidget(parentWindow, kFlags)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(QStringLiteral("ModelTooltipPanel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

void ModelTooltipPanel::setContentWidget(QWidget* content)
{
    if (m_content == content)
        return;
    // Deferred deletion lets a swap start from one of the old widget's own handlers. Passing null
    // only removes the content.
    if (m_content)
        m_content->deleteLater();
    m_content = content;
    if (content) {
        // The panel becomes the content's owner here.
        content->setParent(this);
        layout()->addWidget(content);
        content->show();
    }
}

void ModelTooltipPanel::detachFromParentWindow()
{
    if (!parentWidget())
        return;
    // Reparenting drops the window flags unless they are given again.
    setParent(nullptr, kFlags);
}

} // namespace velmora::pickers
