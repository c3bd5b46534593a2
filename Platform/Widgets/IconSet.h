#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace velmora::widgets {

// The program's own symbols, named as the screens name them ("gearshape", "plus", "app.fill"):
// one SVG each under :/velmora/icons/, drawn in black and tinted when painted.
bool hasSymbol(const QString& name);

// An icon for buttons and menus: normal and disabled forms tinted from the application palette.
// An unknown name gives the "questionmark" symbol, so a missing file shows up instead of an empty button.
QIcon symbolIcon(const QString& name);

// The symbol painted at `size` (device-independent pixels) for `devicePixelRatio`, in `color`.
QPixmap symbolPixmap(const QString& name, QSize size, qreal devicePixelRatio, const QColor& color);

} // namespace velmora::widgets
