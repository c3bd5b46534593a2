/*
 * Two widgets for messages in the chat: a small hint row with an icon, and a coloured banner whose
 * kind is fixed when it is built. The banner's constructor adds only the controls its kind needs
 * and returns early for the simpler kinds. Clicks on the close and action buttons leave as signals
 * for the owner to handle, while the configuration banner opens the settings itself. Text, icon
 * and button sizes follow the font, and the banner paints its own background.
 */
#include "Velmora/MainWindow/ChatBanners.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/IconSet.h"
#include "Velmora/MainWindow/ShellHooks.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>

namespace velmora::mainwindow {

using foundation::L;

namespace {

QPixmap whiteSymbol(const QString& name, int size, qreal ratio, qreal opacity = 1.0)
{
    // The symbol is tinted with this colour, so its alpha makes the whole symbol fainter; the
    // close button uses 0.9.
    QColor white = Qt::white;
    white.setAlphaF(opacity);
    return widgets::symbolPixmap(name, QSize(size, size), ratio, white);
}

// A white button with red text on the red banner, as light as the style allows.
void styleOnBanner(QPushButton* button, bool prominent)
{
    QPalette palette = button->palette();
    // The less prominent button is white at 210 of 255, about 82 percent, so some of the banner's
    // red shows through where the style honours the palette.
    palette.setColor(QPalette::Button, prominent ? Qt::white : QColor(255, 255, 255, 210));
    palette.setColor(QPalette::ButtonText, QColor(0xd7, 0x00, 0x15));
    button->setPalette(palette);
    if (prominent) {
        QFont font = button->font();
        font.setBold(true);
        button->setFont(font);
    }
}

} // namespace

UsageHintRow::UsageHintRow(QWidget* parent)
    : QWidget(parent)
    , m_icon(new QLabel(this))
    , m_text(new QLabel(this))
{
    setObjectName(QStringLiteral("usageHint"));
    QFont caption = font();
    caption.setPointSizeF(font().pointSizeF() * 0.9);
    m_text->setFont(caption);
    m_text->setWordWrap(true);
    // Without this, QLabel guesses the format, and a text that looks like markup would be rendered
    // instead of shown literally.
    m_text->setTextFormat(Qt::PlainText);
    auto* layout = new QHBoxLayout(this);
    // Margins are fractions of the line height: at 16 pixels they are 12, 8, 12 and 4, with a
    // spacing of 6.
    const int unit = fontMetrics().height();
    layout->setContentsMargins(unit * 3 / 4, unit / 2, unit * 3 / 4, unit / 4);
    layout->setSpacing(unit * 3 / 8);
    layout->addWidget(m_icon, 0, Qt::AlignTop);
    layout->addWidget(m_text, 1);
    // Gives the empty row its icon and colour through the same path as later changes; both labels
    // must exist by now.
    setHint(QString());
}

void UsageHintRow::setHint(const QString& hint, bool warning)
{
    m_text->setText(hint);
    m_text->setAccessibleName(hint);
    m_warning = warning;
    const int size = fontMetrics().height();
    // A darker orange than the system's: it stays readable as text on the window's light background.
    const QColor warningColor(0xb3, 0x4d, 0x00);
    m_icon->setPixmap(warning ? widgets::symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"),
                          QSize(size, size), devicePixelRatioF(), warningColor)
                              : widgets::symbolIcon(QStringLiteral("gauge.medium")).pixmap(size, size));
    QPalette palette = m_text->palette();
    // The normal colour comes from the application palette, not from the label's own WindowText,
    // which may still hold the orange of an earlier warning.
    palette.setColor(QPalette::WindowText,
        warning ? warningColor : QApplication::palette(m_text).color(QPalette::PlaceholderText));
    m_text->setPalette(palette);
}

QString UsageHintRow::hint() const
{
    return m_text->text();
}

ChatBanner::ChatBanner(Kind kind, QWidget* parent)
    : QWidget(parent)
    , m_kind(kind)
    , m_icon(new QLabel(this))
    , m_text(new QLabel(this))
{
    setObjectName(kind == Kind::Error ? QStringLiteral("errorBanner")
            : kind == Kind::Notice    ? QStringLiteral("noticeBanner")
                                      : QStringLiteral("configBanner"));
    // The fill in paintEvent is translucent; an automatic one would put the palette's window
    // colour beneath it.
    setAutoFillBackground(false);
    const int unit = fontMetrics().height();
    m_icon->setPixmap(
        whiteSymbol(kind == Kind::Configuration ? QStringLiteral("info.circle.fill")
                                                : QStringLiteral("exclamationmark.triangle.fill"),
            unit, devicePixelRatioF()));
    QPalette white = m_text->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    m_text->setPalette(white);
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Holds an error to about two lines, 38 pixels at a line spacing of 18, so that a long message
    // cannot push the chat away; text() still returns all of it.
    if (kind == Kind::Error)
        m_text->setMaximumHeight(m_text->fontMetrics().lineSpacing() * 2 + 2);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(unit * 2 / 3, unit / 2, unit * 2 / 3, unit / 2);
    layout->setSpacing(kind == Kind::Error ? unit / 2 : unit * 2 / 3);
    layout->addWidget(m_icon);
    layout->addWidget(m_text, 1);

    if (kind == Kind::Configuration) {
        // The settings window sits above this screen: the shell opens it on the providers tab.
        m_settings = new QPushButton(L(QStringLiteral("open_settings")), this);
        m_settings->setObjectName(QStringLiteral("openProviderSettings"));
        // Handled here rather than through a signal, so the owner has nothing to connect for this
        // kind.
        connect(m_settings, &QPushButton::clicked, this,
            [] { openSettingsSection(QStringLiteral("providers")); });
        QPalette palette = m_settings->palette();
        palette.setColor(QPalette::Button, Qt::white);
        palette.setColor(QPalette::ButtonText, QColor(0x00, 0x5e, 0xc4));
        m_settings->setPalette(palette);
        layout->addWidget(m_settings);
        return;
    }
    // Creates the close button but leaves placing it to the caller, since it belongs last in the
    // row. It shows only an icon, so the localized key serves as both accessible name and tooltip.
    auto makeClose = [this, unit](const QString& name, const QString& key) {
        m_close = new QToolButton(this);
        m_close->setObjectName(name);
        m_close->setAutoRaise(true);
        m_close->setIcon(
            QIcon(whiteSymbol(QStringLiteral("xmark.circle.fill"), unit, devicePixelRatioF(), 0.9)));
        m_close->setAccessibleName(L(key));
        m_close->setToolTip(L(key));
        connect(m_close, &QToolButton::clicked, this, &ChatBanner::closeClicked);
    };
    // A notice can only be closed; it returns before the action buttons are made.
    if (kind == Kind::Notice) {
        makeClose(QStringLiteral("closeNotice"), QStringLiteral("close_notice"));
        layout->addWidget(m_close);
        return;
    }
    m_secondary = new QPushButton(this);
    m_secondary->setObjectName(QStringLiteral("errorSecondary"));
    styleOnBanner(m_secondary, false);
    m_primary = new QPushButton(this);
    m_primary->setObjectName(QStringLiteral("errorPrimary"));
    styleOnBanner(m_primary, true);
    makeClose(QStringLiteral("closeError"), QStringLiteral("close_error"));
    connect(m_secondary, &QPushButton::clicked, this, &ChatBanner::secondaryClicked);
    connect(m_primary, &QPushButton::clicked, this, &ChatBanner::primaryClicked);
    layout->addWidget(m_secondary);
    layout->addWidget(m_primary);
    layout->addWidget(m_close);
    // Hides both action buttons until the owner names them; otherwise they would appear without a
    // title.
    setActions(std::nullopt, std::nullopt);
}

void ChatBanner::setText(const QString& text)
{
    m_text->setText(text);
    // Set along with the text so that assistive tools read the current message.
    m_text->setAccessibleName(text);
}

QString ChatBanner::text() const
{
    return m_text->text();
}

void ChatBanner::setActions(
    const std::optional<QString>& primaryTitle, const std::optional<QString>& secondaryTitle)
{
    // Only the error banner has these buttons, so the other kinds must return before touching
    // them.
    if (m_kind != Kind::Error)
        return;
    m_primary->setText(primaryTitle.value_or(QString()));
    // Presence decides, not content: nullopt hides the button, while an empty string shows it
    // untitled.
    m_primary->setVisible(primaryTitle.has_value());
    m_secondary->setText(secondaryTitle.value_or(QString()));
    m_secondary->setVisible(secondaryTitle.has_value());
}

void ChatBanner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QColor fill = m_kind == Kind::Error ? QColor(0xff, 0x3b, 0x30)
        : m_kind == Kind::Notice        ? QColor(0xc2, 0x5b, 0x00)
                                        : QColor(0x00, 0x7a, 0xff);
    // Only the background is translucent; the labels and buttons are child widgets, painted
    // afterwards on top of it.
    fill.setAlphaF(0.85);
    painter.fillRect(rect(), fill);
}

} // namespace velmora::mainwindow
