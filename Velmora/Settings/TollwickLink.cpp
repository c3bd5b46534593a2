/*
 * A button that draws its caption and a red dot through two child labels instead of its own text.
 * The updater's stateChanged signal runs follow(), which shows or hides the dot and keeps the
 * accessible description in step. The updater is held by reference, so it must outlive the button.
 */
#include "Velmora/Settings/TollwickLink.h"

#include "Packages/Tollwick/Tollwick.h"
#include "Platform/Foundation/Localizer.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyle>

namespace velmora::settings {

using foundation::L;

namespace {

QPixmap redDot(int side, qreal ratio)
{
    // The pixmap is sized in device pixels but painted in logical ones: side 8 at ratio 2 gives 16
    // by 16 pixels.
    QPixmap pixmap(QSize(side, side) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xff, 0x3b, 0x30));
    painter.drawEllipse(QRectF(0, 0, side, side));
    return pixmap;
}

} // namespace

TollwickLink::TollwickLink(tollwick::Tollwick& updater, std::function<void()> onOpenSettings, QWidget* parent)
    : QPushButton(parent)
    , m_updater(updater)
    , m_onOpenSettings(std::move(onOpenSettings))
    , m_text(new QLabel(L(QStringLiteral("check_for_updates"))))
    , m_dot(new QLabel)
{
    auto* layout = new QHBoxLayout(this);
    const int margin = style()->pixelMetric(QStyle::PM_ButtonMargin);
    layout->setContentsMargins(margin, 0, margin, 0);
    layout->setSpacing(8);
    // Without this the labels would be the target of the mouse instead of the button below them.
    m_text->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_dot->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_dot->setPixmap(redDot(8, devicePixelRatioF()));
    m_dot->setAccessibleName(L(QStringLiteral("update_available")));
    layout->addWidget(m_text);
    layout->addWidget(m_dot);
    setAccessibleName(m_text->text());
    connect(this, &QPushButton::clicked, this, [this] {
        if (m_onOpenSettings)
            m_onOpenSettings();
    });
    connect(&m_updater, &tollwick::Tollwick::stateChanged, this, &TollwickLink::follow);
    // The signal only tells of later changes, so the present state is applied here.
    follow();
}

bool TollwickLink::showsDot() const
{
    return m_updater.state().kind != tollwick::UpdateState::Kind::none;
}

QSize TollwickLink::sizeHint() const
{
    const QSize content = layout()->sizeHint();
    // The width comes from the labels, which the button's own hint does not count.
    return QSize(content.width(), std::max(content.height(), QPushButton::sizeHint().height()));
}

void TollwickLink::follow()
{
    m_dot->setVisible(showsDot());
    setAccessibleDescription(showsDot() ? m_dot->accessibleName() : QString());
    updateGeometry();
}

} // namespace velmora::settings
