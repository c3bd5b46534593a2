/*
 * Builds a button row with a panel above it and keeps both in step with the model. The click
 * handlers touch no widget: they pass the request to the model or the updater. Change signals
 * bring control back to refresh(), which sets visibility, texts and the check box, or to
 * updateLines(), which replaces the log's text. What is shown is therefore derived from the model
 * and the updater each time, and the widget keeps no copy of that state.
 */
#include "Packages/Tollwick/Views/FloatingDiagnostics.h"

#include "Packages/Tollwick/AppUpdateSettingsModel.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/FocusRing.h"
#include "Platform/Widgets/IconSet.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>

namespace velmora::tollwick {

using foundation::L;

namespace {

// The updater's lines: sixty characters wide where there is room, narrower where the section is.
class LogView final : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;
    QSize sizeHint() const override
    {
        // The parent's font sets the scale, because the log's own font is switched to the
        // fixed-width one. With an average width of 7, the hint is 60 * 7 = 420 pixels wide.
        const QFontMetrics metrics(parentWidget() ? parentWidget()->font() : font());
        return QSize(metrics.averageCharWidth() * 60, metrics.height() * 10);
    }
    QSize minimumSizeHint() const override
    {
        // The floor for narrow sections: at an average width of 7, a layout can shrink the log to
        // 16 * 7 = 112 pixels.
        const QFontMetrics metrics(parentWidget() ? parentWidget()->font() : font());
        return QSize(metrics.averageCharWidth() * 16, metrics.height() * 10);
    }
};

} // namespace

// Members are initialised in the header's order, so m_panel must stay declared ahead of the
// controls that take it as parent. The warning and the toggle belong to the widget itself and so
// stay usable while the panel is hidden.
FloatingDiagnostics::FloatingDiagnostics(AppUpdateSettingsModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_panel(new QFrame(this))
    , m_enableLogs(new QCheckBox(L(QStringLiteral("Enable Logs")), m_panel))
    , m_lastError(new QLabel(m_panel))
    , m_log(new LogView(m_panel))
    , m_clear(new QPushButton(L(QStringLiteral("Clear Logs")), m_panel))
    , m_check(new QPushButton(L(QStringLiteral("Check Now")), m_panel))
    , m_close(new QToolButton(m_panel))
    , m_warning(new QLabel(this))
    , m_toggle(new QPushButton(this))
{
    auto* outer = new QVBoxLayout(this);
    // The margin of 12 leaves room for the panel's shadow, which has a blur radius of 8 and no
    // offset.
    outer->setContentsMargins(12, 12, 12, 12);
    outer->setSpacing(8);

    m_panel->setFrameShape(QFrame::StyledPanel);
    // A child widget does not fill its background by default, so whatever lies beneath the panel
    // could show through.
    m_panel->setAutoFillBackground(true);
    auto* shadow = new QGraphicsDropShadowEffect(m_panel);
    shadow->setBlurRadius(8);
    shadow->setOffset(0, 0);
    shadow->setColor(QColor(0, 0, 0, 84));
    m_panel->setGraphicsEffect(shadow);
    auto* panel = new QVBoxLayout(m_panel);
    panel->setContentsMargins(10, 10, 10, 10);
    panel->setSpacing(8);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(L(QStringLiteral("Diagnostics")), m_panel);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    m_close->setIcon(widgets::symbolIcon(QStringLiteral("xmark.circle.fill")));
    m_close->setAutoRaise(true);
    m_close->setAccessibleName(L(QStringLiteral("updater.close_diagnostics")));
    m_close->setToolTip(L(QStringLiteral("updater.close_diagnostics")));
    header->addWidget(title);
    header->addStretch();
    header->addWidget(m_close);
    panel->addLayout(header);
    panel->addWidget(m_enableLogs);
    QPalette errorPalette = m_lastError->palette();
    errorPalette.setColor(QPalette::WindowText, QColor(0xc0, 0x1c, 0x28));
    m_lastError->setPalette(errorPalette);
    m_lastError->setWordWrap(true);
    m_lastError->setTextInteractionFlags(Qt::TextSelectableByMouse);
    panel->addWidget(m_lastError);
    auto* divider = new QFrame(m_panel);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    panel->addWidget(divider);
    // The updater's lines, verbatim, in a fixed-width font.
    m_log->setReadOnly(true);
    m_log->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_log->setPlaceholderText(L(QStringLiteral("No logs yet")));
    m_log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The fixed height overrides the vertical hints of LogView: a longer log scrolls and the panel
    // keeps its size.
    m_log->setFixedHeight(fontMetrics().height() * 10);
    m_log->setAccessibleName(L(QStringLiteral("Diagnostics")));
    widgets::ringFocusOf(m_log);
    panel->addWidget(m_log);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_clear);
    buttons->addStretch();
    buttons->addWidget(m_check);
    panel->addLayout(buttons);
    outer->addWidget(m_panel);

    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    row->setContentsMargins(0, 0, 6, 0);
    row->addStretch();
    const int iconSize = style()->pixelMetric(QStyle::PM_SmallIconSize);
    m_warning->setPixmap(widgets::symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"),
        QSize(iconSize, iconSize), devicePixelRatioF(), QColor(0xe6, 0x7e, 0x00)));
    // Reuses the translated error text without its value: "Last Error: %@" is cut at the first
    // colon to "Last Error".
    m_warning->setAccessibleName(L(QStringLiteral("Last Error: %@")).section(QLatin1Char(':'), 0, 0));
    row->addWidget(m_warning);
    row->addWidget(m_toggle);
    outer->addLayout(row);

    connect(m_toggle, &QPushButton::clicked, this,
        [this] { m_model.setShowDiagnostics(!m_model.showDiagnostics()); });
    connect(m_close, &QToolButton::clicked, this, [this] { m_model.setShowDiagnostics(false); });
    connect(m_enableLogs, &QCheckBox::toggled, this,
        [this](bool on) { m_model.updater().setEnableDebugInfo(on); });
    connect(m_clear, &QPushButton::clicked, this, [this] { m_model.clearLogs(); });
    connect(m_check, &QPushButton::clicked, this, [this] { m_model.checkNow(); });
    connect(&m_model, &AppUpdateSettingsModel::diagnosticsChanged, this, &FloatingDiagnostics::refresh);
    connect(&m_model, &AppUpdateSettingsModel::updaterChanged, this, &FloatingDiagnostics::refresh);
    connect(&m_model.updater(), &Tollwick::debugInfoChanged, this, &FloatingDiagnostics::updateLines);
    // The signals report later changes only, so the first state is filled in by hand.
    refresh();
    updateLines();
}

void FloatingDiagnostics::refresh()
{
    const bool show = m_model.showDiagnostics();
    const QString error = m_model.errorText();
    m_panel->setVisible(show);
    m_toggle->setText(L(show ? QStringLiteral("Hide Diagnostics") : QStringLiteral("Diagnostics")));
    // The sign stands in for the error text while the panel is closed; once open, the panel shows
    // the error itself.
    m_warning->setVisible(!show && !error.isEmpty());
    m_lastError->setVisible(!error.isEmpty());
    m_lastError->setText(error);
    // Without the blocker, setChecked() would emit toggled() and write the value just read back to
    // the updater.
    const QSignalBlocker blocker(m_enableLogs);
    m_enableLogs->setChecked(m_model.updater().enableDebugInfo());
}

void FloatingDiagnostics::updateLines()
{
    // The whole text is replaced on each change, which drops any selection; the cursor then goes
    // to the end so that the last line is in view.
    m_log->setPlainText(m_model.updater().debugInfo().join(QLatin1Char('\n')));
    m_log->moveCursor(QTextCursor::End);
}

QStringList FloatingDiagnostics::shownLines() const
{
    // Splitting an empty text would give one empty line, hence the separate case. An entry that
    // itself holds a line break comes back as several lines.
    const QString text = m_log->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QString FloatingDiagnostics::placeholder() const
{
    return m_log->toPlainText().isEmpty() ? m_log->placeholderText() : QString();
}

} // namespace velmora::tollwick
