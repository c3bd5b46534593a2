#include "Packages/Tollwick/Views/AppUpdateSettings.h"

#include "Packages/Tollwick/Views/FloatingDiagnostics.h"
#include "Packages/Tollwick/Views/LocalizedChangelogView.h"
#include "Packages/Tollwick/Views/ReleaseRow.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/FocusRing.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace velmora::tollwick {

using foundation::L;

AppUpdateSettings::AppUpdateSettings(Tollwick& updater, QWidget* parent)
    : QWidget(parent)
    , m_model(updater)
    , m_betaRow(new QWidget)
    , m_beta(new QCheckBox(L(QStringLiteral("Beta Updates"))))
    , m_status(new QGroupBox)
    , m_noUpdates(new QLabel(L(QStringLiteral("No Updates Available"))))
    , m_checkRow(new QWidget)
    , m_checkText(new QLabel)
    , m_checkBusy(new QProgressBar)
    , m_retry(new QPushButton)
    , m_statusRow(new QWidget)
    , m_title(new QLabel)
    , m_spinner(new QProgressBar)
    , m_action(new QPushButton)
    , m_managed(new QLabel)
    , m_changelog(new LocalizedChangelogView(updater))
    , m_moreInfo(new QPushButton(L(QStringLiteral("More Info..."))))
    , m_rowsLayout(new QVBoxLayout)
    , m_diagnostics(nullptr)
{
    // Fast taps run together into double clicks; a gap of the double-click interval alone would
    // make a brisk series of taps count as separate ones.
    m_model.setMultiTapIntervalMs(std::max(700, QApplication::doubleClickInterval()));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The form's controls are the stops; the area scrolls to the one with the focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* content = new QWidget;
    auto* form = new QVBoxLayout(content);
    scroll->setWidget(content);
    outer->addWidget(scroll);

    // Beta: the whole row takes taps (ten in a row reveal the diagnostics).
    auto* betaBox = new QGroupBox;
    auto* betaLayout = new QHBoxLayout(betaBox);
    auto* rowLayout = new QHBoxLayout(m_betaRow);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->addWidget(m_beta);
    rowLayout->addStretch();
    betaLayout->addWidget(m_betaRow);
    m_betaRow->installEventFilter(this);
    m_beta->installEventFilter(this);
    m_beta->setChecked(m_model.betaUpdates());
    form->addWidget(betaBox);

    // Status of the newest release.
    auto* status = new QVBoxLayout(m_status);
    status->addWidget(m_noUpdates);
    // How the last check went: a failure says why, in the section, with a way to try again.
    auto* checkLayout = new QHBoxLayout(m_checkRow);
    checkLayout->setContentsMargins(0, 0, 0, 0);
    m_checkText->setWordWrap(true);
    m_checkText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    checkLayout->addWidget(m_checkText, 1);
    m_checkBusy->setRange(0, 0);
    m_checkBusy->setTextVisible(false);
    m_checkBusy->setMaximumWidth(fontMetrics().averageCharWidth() * 12);
    checkLayout->addWidget(m_checkBusy, 0, Qt::AlignVCenter);
    checkLayout->addWidget(m_retry, 0, Qt::AlignTop);
    auto* titleRow = new QHBoxLayout(m_statusRow);
    titleRow->setContentsMargins(0, 0, 0, 0);
    QFont titleFont = m_title->font();
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    titleRow->addWidget(m_title);
    titleRow->addStretch();
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setMaximumWidth(fontMetrics().averageCharWidth() * 12);
    titleRow->addWidget(m_spinner);
    titleRow->addWidget(m_action);
    status->addWidget(m_statusRow);
    m_managed->setWordWrap(true);
    m_managed->setForegroundRole(QPalette::PlaceholderText);
    status->addWidget(m_managed);
    status->addWidget(m_checkRow);
    status->addWidget(m_changelog);
    m_moreInfo->setFlat(true);
    widgets::ringFocusOf(m_moreInfo);
    m_moreInfo->setCursor(Qt::PointingHandCursor);
    QPalette linkPalette = m_moreInfo->palette();
    linkPalette.setColor(QPalette::ButtonText, palette().color(QPalette::Link));
    m_moreInfo->setPalette(linkPalette);
    status->addWidget(m_moreInfo, 0, Qt::AlignLeft);
    form->addWidget(m_status);

    form->addLayout(m_rowsLayout);
    form->addStretch();

    // The diagnostics take the form's bottom-trailing corner, below the form and scrolling with it,
    // not over it: open, the panel is taller than what a sheet shows of the form, and would hide a
    // failed check's line and its "Try Again" (laid out beside the form instead, it squeezed the
    // form to a sliver).
    m_diagnostics = new FloatingDiagnostics(m_model, content);
    form->addWidget(m_diagnostics, 0, Qt::AlignRight);

    connect(m_beta, &QCheckBox::toggled, this, [this](bool on) { m_model.setBetaUpdates(on); });
    connect(&m_model, &AppUpdateSettingsModel::betaUpdatesChanged, this, [this] {
        const QSignalBlocker blocker(m_beta);
        m_beta->setChecked(m_model.betaUpdates());
    });
    connect(m_action, &QPushButton::clicked, this, [this] { m_model.updateNow(); });
    connect(m_retry, &QPushButton::clicked, this, [this] { m_model.checkNow(); });
    connect(m_moreInfo, &QPushButton::clicked, this, [this] {
        const QUrl url = m_model.moreInfoUrl();
        if (url.isEmpty())
            return;
        std::puts(QDesktopServices::openUrl(url) ? "success" : "failed");
    });
    connect(&m_model, &AppUpdateSettingsModel::updaterChanged, this, &AppUpdateSettings::refresh);
    connect(
        &m_model, &AppUpdateSettingsModel::diagnosticsChanged, this, &AppUpdateSettings::placeDiagnostics);
    connect(&updater, &Tollwick::releasesChanged, this, &AppUpdateSettings::rebuildRows);
    connect(&updater, &Tollwick::stateChanged, this, [this, last = UpdateState::Kind::none]() mutable {
        // The list leaves out the state's release, so it changes with the release, not the progress.
        if (m_model.updater().state().kind != last)
            rebuildRows();
        last = m_model.updater().state().kind;
    });
    setTabOrder(m_beta, m_action);
    setTabOrder(m_action, m_retry);
    setTabOrder(m_retry, m_moreInfo);
    refresh();
    rebuildRows();
    placeDiagnostics();
}

bool AppUpdateSettings::eventFilter(QObject* watched, QEvent* event)
{
    // The second press of a fast pair reaches widgets as a double click, not as a press.
    const bool tap
        = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
    if ((watched == m_betaRow || watched == m_beta) && tap)
        m_model.tapBetaRow();
    return QWidget::eventFilter(watched, event);
}

void AppUpdateSettings::refresh()
{
    const UpdateState& state = m_model.updater().state();
    const bool none = state.kind == UpdateState::Kind::none;
    // Nothing to offer is said only after a check that reached the releases and found nothing.
    m_noUpdates->setVisible(none && m_model.checkStatus() == AppUpdateSettingsModel::CheckStatus::succeeded);
    m_statusRow->setVisible(!none);
    m_changelog->setVisible(!none);
    m_moreInfo->setVisible(!none);
    m_moreInfo->setEnabled(!m_model.moreInfoUrl().isEmpty());
    m_title->setText(m_model.statusTitle());
    const QString managed = m_model.managedText();
    m_managed->setText(managed);
    m_managed->setVisible(!none && !managed.isEmpty());
    const bool managedElsewhere = !managed.isEmpty();
    m_spinner->setVisible(state.kind == UpdateState::Kind::newVersionDetected && !managedElsewhere
        && m_model.updater().isChecking());
    switch (state.kind) {
    case UpdateState::Kind::downloading:
        m_action->setVisible(true);
        m_action->setEnabled(false);
        m_action->setText(m_model.percentageText());
        break;
    case UpdateState::Kind::downloaded:
        m_action->setVisible(true);
        m_action->setEnabled(true);
        m_action->setText(L(QStringLiteral("Update Now")));
        break;
    default:
        m_action->setVisible(false);
    }
    refreshCheckRow(none);
    m_changelog->setRelease(state.release());
}

void AppUpdateSettings::refreshCheckRow(bool noRelease)
{
    using CheckStatus = AppUpdateSettingsModel::CheckStatus;
    const CheckStatus status = m_model.checkStatus();
    const QString failure = m_model.failureText();
    QString text;
    QString button;
    if (!failure.isEmpty()) {
        text = failure;
        // An installation that failed is tried again with its own button.
        if (status == CheckStatus::failed)
            button = L(QStringLiteral("updater.try_again"));
    } else if (noRelease && status == CheckStatus::checking) {
        text = L(QStringLiteral("updater.checking"));
    } else if (noRelease && status == CheckStatus::notChecked) {
        text = L(QStringLiteral("updater.not_checked"));
        button = L(QStringLiteral("Check Now"));
    }
    m_checkText->setText(text);
    QPalette palette = m_checkText->palette();
    palette.setColor(QPalette::WindowText,
        failure.isEmpty() ? this->palette().color(QPalette::WindowText) : QColor(0xc0, 0x1c, 0x28));
    m_checkText->setPalette(palette);
    m_checkBusy->setVisible(noRelease && status == CheckStatus::checking);
    m_retry->setText(button);
    m_retry->setAccessibleName(button);
    m_retry->setVisible(!button.isEmpty());
    m_checkRow->setVisible(!text.isEmpty());
}

void AppUpdateSettings::rebuildRows()
{
    // Rows are kept by version, so an expanded row stays expanded while its release is listed.
    QList<ReleaseRow*> kept;
    const QList<Release> releases = m_model.otherReleases();
    for (ReleaseRow* row : std::as_const(m_rows)) {
        if (releases.contains(row->release()))
            kept.append(row);
        else
            delete row;
    }
    m_rows.clear();
    for (const Release& release : releases) {
        ReleaseRow* row = nullptr;
        for (ReleaseRow* candidate : std::as_const(kept))
            if (candidate->release() == release)
                row = candidate;
        if (!row)
            row = new ReleaseRow(m_model.updater(), release);
        m_rowsLayout->addWidget(row);
        m_rows.append(row);
    }
}

void AppUpdateSettings::placeDiagnostics()
{
    m_diagnostics->setVisible(m_model.diagnosticsButtonVisible());
}

} // namespace velmora::tollwick
