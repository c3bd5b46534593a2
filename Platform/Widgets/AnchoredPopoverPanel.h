#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>

class QInputEvent;

namespace velmora::widgets {

// The window of an anchored popover or a hover popover: frameless, drawn in the window colour with a
// thin outline, its corners rounded by a window mask (X servers without a compositor draw no
// transparency). Its content fills it.
class AnchoredPopoverPanel final : public QWidget {
    Q_OBJECT
public:
    // `popup`: a Qt pop-up, which takes the keyboard without activating and closes on a click outside
    // it; otherwise a tool window kept above `parent`, which may take the activation only when
    // `allowsKeyFocus` is set.
    AnchoredPopoverPanel(QWidget* parent, bool popup, bool allowsKeyFocus);

    bool allowsKeyFocus() const { return m_allowsKeyFocus; }

    void setContentWidget(QWidget* content);
    QWidget* contentWidget() const { return m_content; }

    void setCornerRadius(int radius);
    int cornerRadius() const { return m_cornerRadius; }

    // Escape is taken only while this is set; otherwise it goes on as usual.
    void setEscapeEnabled(bool enabled) { m_escapeEnabled = enabled; }

    // A press outside a pop-up on this widget closes the pop-up and is not replayed on the widget,
    // so the press that closed it cannot open it again.
    void setNoReplayFor(QWidget* widget) { m_noReplayFor = widget; }

    // Whether `press` is a click the user made before the panel showed, which the window manager held
    // back: it was meant for what lay under it then, and does not dismiss the panel.
    bool madeBeforeShown(const QInputEvent& press) const;

    QSize sizeHint() const override;
    // The least the content can do with (its minimum size hint): a panel squeezed beside its anchor
    // is given no less.
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void escapePressed();
    void hidden();
    void deactivated();
    void contentSizeChanged();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void updateMask();

    QPointer<QWidget> m_content;
    QPointer<QWidget> m_noReplayFor;
    bool m_allowsKeyFocus = true;
    bool m_escapeEnabled = true;
    int m_cornerRadius = 12;
    // The X server's time of the latest press when the panel showed.
    std::optional<quint32> m_shownAt;
};

} // namespace velmora::widgets
