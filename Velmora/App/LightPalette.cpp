/*
 * Sets the application's look in two steps: a proxy style over Fusion, then a palette built from
 * constants. The proxy replaces the icons of two toolbar overflow buttons and passes requests for
 * other standard icons to Fusion. Active and inactive windows share one set of colours, while
 * disabled widgets differ in three text roles.
 */
#include "Velmora/App/LightPalette.h"

#include "Platform/Widgets/IconSet.h"

#include <QApplication>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>

namespace velmora::app {

namespace {

// Fusion, with the toolbar's overflow arrows from the program's icon set. Fusion's own are PNG files,
// and reading the first one loads every image format plugin there is, which the main window's
// toolbar did before the window could appear.
class ApplicationStyle final : public QProxyStyle {
public:
    // QProxyStyle takes ownership of the Fusion instance, so the base style is deleted together
    // with this one.
    ApplicationStyle()
        : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
    {
    }

    QIcon standardIcon(StandardPixmap icon, const QStyleOption* option, const QWidget* widget) const override
    {
        // The horizontal button is the one a left-to-right toolbar shows when its items do not
        // fit, hence the arrow to the right; the vertical toolbar's arrow points down.
        if (icon == SP_ToolBarHorizontalExtensionButton)
            return widgets::symbolIcon(QStringLiteral("chevron.right"));
        if (icon == SP_ToolBarVerticalExtensionButton)
            return widgets::symbolIcon(QStringLiteral("chevron.down"));
        return QProxyStyle::standardIcon(icon, option, widget);
    }
};

} // namespace

void applyLightAppearance(QApplication& app)
{
    // QApplication takes ownership of the style, so it must not be deleted or given to a second
    // owner.
    app.setStyle(new ApplicationStyle);

    // Calls to setColor without a colour group write the Active, Inactive and Disabled groups at
    // once.
    QPalette palette;
    const QColor window(0xf5, 0xf5, 0xf7);
    const QColor text(0x1d, 0x1d, 0x1f);
    const QColor highlight(0x0a, 0x84, 0xff);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::AlternateBase, QColor(0xf0, 0xf0, 0xf2));
    palette.setColor(QPalette::ToolTipBase, Qt::white);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, QColor(0x8e, 0x8e, 0x93));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(0xfb, 0xfb, 0xfd));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::red);
    palette.setColor(QPalette::Light, Qt::white);
    palette.setColor(QPalette::Midlight, QColor(0xe5, 0xe5, 0xea));
    palette.setColor(QPalette::Mid, QColor(0xc7, 0xc7, 0xcc));
    palette.setColor(QPalette::Dark, QColor(0xa1, 0xa1, 0xa6));
    palette.setColor(QPalette::Shadow, QColor(0x3a, 0x3a, 0x3c));
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, highlight);
    palette.setColor(QPalette::LinkVisited, QColor(0x5e, 0x5c, 0xe6));
    // These come after the general roles because those also wrote the Disabled group: WindowText
    // is first 0x1d1d1f in all three groups, then 0xaeaeb2 in Disabled. In the opposite order the
    // grey would be overwritten.
    const QColor disabledText(0xae, 0xae, 0xb2);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, disabledText);
    palette.setColor(QPalette::Disabled, QPalette::Text, disabledText);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabledText);
    app.setPalette(palette);
}

} // namespace velmora::app
