#pragma once

#include <QColor>
#include <QWidget>

namespace velmora::pickers {

// The small capsule that says what a model needs before it can be used ("登录" in grey for an account
// model while signed out, "not_configured" in orange for an instance without a token): the text in
// the tint, on the tint at 12 % in a capsule outlined with it at 35 %. The picker rows paint it
// through paint(); screens made of widgets hold the widget, so both look the same.
class GateBadge final : public QWidget {
    Q_OBJECT
public:
    GateBadge(QString text, QColor tint, QWidget* parent = nullptr);

    QString text() const { return m_text; }
    QColor tint() const { return m_tint; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The badge's smaller text, from the font of the row it sits in.
    static QFont badgeFont(const QFont& base);
    // The capsule's size around `text` in `font` (a badge font).
    static QSize badgeSize(const QString& text, const QFont& font);
    // Paints the badge right-aligned and vertically centred in `rect`; returns its width.
    static int paintTrailing(
        QPainter* painter, const QRect& rect, const QString& text, const QColor& tint, const QFont& font);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    static void paintCapsule(
        QPainter* painter, const QRectF& capsule, const QString& text, const QColor& tint, const QFont& font);

    QString m_text;
    QColor m_tint;
};

} // namespace velmora::pickers
