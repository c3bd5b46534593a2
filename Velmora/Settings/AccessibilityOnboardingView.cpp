/*
 * The accessibility onboarding sheet has a video area above the explanation, the buttons and two
 * status lines. The constructor builds the widgets once, and refresh() then sets whatever depends
 * on the session or on the bus. A button press goes to the model, and the view hears of the
 * outcome through isAuthorizedChanged. Each show lets the model look for the guide video before
 * the view tries to load a player, and a failure at any point leaves the placeholder in view.
 */
#include "Velmora/Settings/AccessibilityOnboardingView.h"

#include "Platform/Desktop/SelectedTextReader.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Plugins.h"
#include "Platform/Plugins/LoopingVideo.h"
#include "Platform/Widgets/IconSet.h"
#include "Platform/Widgets/ScreenFit.h"
#include "Platform/Widgets/SharedColors.h"
#include "Velmora/Settings/AccessibilityOnboardingModel.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <utility>

namespace velmora::settings {

using foundation::L;

namespace {

// Stands where the guide video plays, until its first frame and when none is shipped.
class VideoPlaceholder : public QWidget {
public:
    VideoPlaceholder()
    {
        auto* title = new QLabel(L(QStringLiteral("ax_video_title")));
        QFont titleFont = title->font();
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.8);
        titleFont.setWeight(QFont::DemiBold);
        title->setFont(titleFont);
        auto* subtitle = new QLabel(L(QStringLiteral("ax_video_subtitle")));
        subtitle->setForegroundRole(QPalette::PlaceholderText);
        auto* layout = new QVBoxLayout(this);
        layout->setSpacing(8);
        layout->addStretch(1);
        layout->addWidget(title, 0, Qt::AlignHCenter);
        layout->addWidget(subtitle, 0, Qt::AlignHCenter);
        layout->addStretch(1);
        // The minimum is counted in text lines, so it grows with the font: a line height of 18
        // gives 216 pixels.
        setMinimumHeight(fontMetrics().height() * 12);
    }

protected:
    // Both colours have alpha 89 of 255, about 35 %, so the background shows through the gradient.
    // The labels are child widgets and are drawn on top of it.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
        gradient.setColorAt(0, QColor(175, 82, 222, 89));
        gradient.setColorAt(1, QColor(0, 122, 255, 89));
        painter.fillRect(rect(), gradient);
    }
};

// The label is made without a parent; the layout it is added to must end up on a widget, which
// then owns it. The colour is a palette role, so it follows the theme.
QLabel* secondary(const QString& text)
{
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

} // namespace

// Fills in the shared desktop's reader and the detected session; the other constructor takes both
// from its caller.
AccessibilityOnboardingView::AccessibilityOnboardingView(std::function<void()> onFinish, QWidget* parent)
    : AccessibilityOnboardingView(
        std::move(onFinish), desktop::Desktop::shared().selectedText(), desktop::detectSession(), parent)
{
}

// The model keeps `reader` by reference and lives as long as this dialog, so the reader must
// outlive the dialog.
AccessibilityOnboardingView::AccessibilityOnboardingView(std::function<void()> onFinish,
    desktop::SelectedTextReader& reader, desktop::SessionKind session, QWidget* parent)
    : QDialog(parent)
    , m_onFinish(std::move(onFinish))
    , m_model(new AccessibilityOnboardingModel(reader, session, this))
    , m_switchOn(new QPushButton(
          widgets::symbolIcon(QStringLiteral("gearshape")), L(QStringLiteral("ax_switch_on_accessibility"))))
    , m_getStarted(new QPushButton(
          widgets::symbolIcon(QStringLiteral("checkmark.circle.fill")), L(QStringLiteral("ax_get_started"))))
    , m_afterGrant(secondary(QString()))
    , m_switchScope(secondary(L(QStringLiteral("ax_switch_scope"))))
    , m_sessionLine(new QLabel)
    , m_busLine(new QLabel)
    , m_videoArea(new QWidget)
{
    setWindowTitle(L(QStringLiteral("ax_onboarding_title")));
    setWindowModality(Qt::WindowModal);
    setMinimumSize(720, 520);
    widgets::fitMinimumSizeToScreen(this);
    setMaximumWidth(860);

    auto* title = new QLabel(L(QStringLiteral("ax_onboarding_title")));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    auto* body = secondary(L(QStringLiteral("ax_onboarding_body")));

    auto* actions = new QHBoxLayout;
    actions->setSpacing(12);
    actions->addWidget(m_switchOn);
    actions->addWidget(m_getStarted);
    // The stretch gives the hint the rest of the row, so its text wraps there while the buttons
    // keep their own width.
    actions->addWidget(m_afterGrant, 1);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);

    auto* icon = new QLabel;
    const QIcon appIcon = QApplication::windowIcon().isNull()
        ? widgets::symbolIcon(QStringLiteral("app.fill"))
        : QApplication::windowIcon();
    icon->setPixmap(appIcon.pixmap(48, 48));
    icon->setFixedSize(48, 48);
    auto* states = new QVBoxLayout;
    states->setSpacing(4);
    states->addWidget(m_sessionLine);
    states->addWidget(m_busLine);
    auto* restartHint = secondary(L(QStringLiteral("ax_restart_hint")));
    states->addWidget(restartHint);
    auto* hint = new QFrame;
    hint->setAutoFillBackground(true);
    hint->setBackgroundRole(QPalette::AlternateBase);
    hint->setFrameShape(QFrame::StyledPanel);
    auto* hintLayout = new QHBoxLayout(hint);
    hintLayout->setContentsMargins(12, 12, 12, 12);
    hintLayout->setSpacing(12);
    hintLayout->addWidget(icon, 0, Qt::AlignTop);
    hintLayout->addLayout(states, 1);

    auto* content = new QVBoxLayout;
    content->setContentsMargins(16, 16, 16, 16);
    content->setSpacing(16);
    auto* heading = new QVBoxLayout;
    heading->setSpacing(6);
    heading->addWidget(title);
    heading->addWidget(body);
    content->addLayout(heading);
    content->addLayout(actions);
    content->addWidget(m_switchScope);
    content->addWidget(divider);
    content->addWidget(hint);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The video, once it plays, lies over the placeholder.
    auto* videoStack = new QStackedLayout(m_videoArea);
    // StackAll keeps the placeholder visible underneath the player. With the default mode it would
    // be hidden as soon as the player became current, leaving a gap before the first frame.
    videoStack->setStackingMode(QStackedLayout::StackAll);
    videoStack->addWidget(new VideoPlaceholder);
    // Only the video area has a stretch factor, so extra height goes to it rather than to the text
    // below.
    layout->addWidget(m_videoArea, 1);
    layout->addLayout(content);

    connect(m_switchOn, &QPushButton::clicked, m_model, &AccessibilityOnboardingModel::switchOn);
    // The callback runs before accept(), while the dialog is still open, and may be empty. Closing
    // the sheet by another route does not pass through here.
    connect(m_getStarted, &QPushButton::clicked, this, [this] {
        if (m_onFinish)
            m_onFinish();
        accept();
    });
    connect(m_model, &AccessibilityOnboardingModel::isAuthorizedChanged, this,
        &AccessibilityOnboardingView::refresh);
    // The model read the bus in its own constructor, before the connection above existed, so the
    // first state has to be fetched by hand. It comes last because refresh() touches widgets built
    // above.
    refresh();
}

void AccessibilityOnboardingView::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // This must come before showGuideVideo(): appear() is what fills in guideVideo(), and in the
    // reverse order the first show would find an empty address and load nothing.
    m_model->appear();
    showGuideVideo();
}

void AccessibilityOnboardingView::showGuideVideo()
{
    const QUrl source = m_model->guideVideo();
    // A show can happen more than once. A player already in place is kept, an earlier failure is
    // final, and an empty address means that no video was found.
    if (m_guideVideo || m_guideVideoFailed || source.isEmpty())
        return;
    // Qt Multimedia and GStreamer come with the sheet, not with the program.
    QString whyNot;
    auto* video = foundation::Plugins::load<plugins::LoopingVideoFactory>(plugins::kVideoPlugin, &whyNot);
    if (!video) {
        guideVideoFailed(whyNot);
        return;
    }
    // The failure callback can run before this call returns. m_guideVideo is still null then, so
    // guideVideoFailed() only logs and sets the flag, and the new player has to be deleted here.
    QWidget* player = video->createLoopingVideo(
        source, m_videoArea, [this](const QString& reason) { guideVideoFailed(reason); });
    // A source refused at once has been said already.
    if (m_guideVideoFailed) {
        delete player;
        return;
    }
    m_guideVideo = player;
    // The cast relies on the constructor having given m_videoArea a QStackedLayout.
    auto* stack = static_cast<QStackedLayout*>(m_videoArea->layout());
    stack->addWidget(m_guideVideo);
    // In StackAll mode the current widget is the one raised to the top, so this puts the player
    // over the placeholder.
    stack->setCurrentWidget(m_guideVideo);
}

void AccessibilityOnboardingView::guideVideoFailed(const QString& reason)
{
    foundation::diag(QStringLiteral("[ONBOARDING] the guide video cannot play: ") + reason);
    // The placeholder stays for the sheet's life: nothing is tried again at the next show.
    m_guideVideoFailed = true;
    // The member is cleared first, so a second report finds nothing to remove. Taking the player
    // out of the layout does not hide it, hence hide(). Deletion is deferred because the report
    // may come from the player's own code.
    if (QWidget* video = std::exchange(m_guideVideo, nullptr)) {
        m_videoArea->layout()->removeWidget(video);
        video->hide();
        video->deleteLater();
    }
}

// Everything is recomputed from the model, so it can be called at any time and in any order of
// states. With the bus off on X11, the switch is the default button and both hints show; with the
// bus on, "Get started" appears and takes over as default. With the bus off on Wayland, the switch
// is disabled and only the Wayland hint remains.
void AccessibilityOnboardingView::refresh()
{
    const bool authorized = m_model->isAuthorized();
    const bool x11 = m_model->canSwitchOn();
    m_switchOn->setEnabled(x11);
    m_switchOn->setFlat(authorized);
    m_switchOn->setDefault(!authorized);
    // Once access is granted the switch steps back: a plain button in the secondary tint, so that
    // "Get started" is the one that stands out.
    QPalette switchPalette = palette();
    QIcon switchIcon = widgets::symbolIcon(QStringLiteral("gearshape"));
    if (authorized) {
        // The disabled group is left out, so a switch that cannot be used keeps its usual disabled
        // look. The palette starts afresh from the dialog's on each call, which drops the tint if
        // the bus goes off again.
        for (const auto group : { QPalette::Active, QPalette::Inactive })
            switchPalette.setColor(group, QPalette::ButtonText, widgets::secondaryColor);
        const QSize iconSize = m_switchOn->iconSize();
        switchIcon = QIcon(widgets::symbolPixmap(
            QStringLiteral("gearshape"), iconSize, devicePixelRatioF(), widgets::secondaryColor));
    }
    m_switchOn->setPalette(switchPalette);
    m_switchOn->setIcon(switchIcon);
    m_getStarted->setVisible(authorized);
    m_getStarted->setDefault(authorized);
    m_afterGrant->setVisible(!authorized);
    m_switchScope->setVisible(!authorized && x11);
    // The test is for X11 alone, so a session of neither kind also gets the Wayland hint.
    m_afterGrant->setText(L(x11 ? QStringLiteral("ax_after_grant_hint") : QStringLiteral("ax_wayland_hint")));
    const QString session = m_model->session() == desktop::SessionKind::X11 ? QStringLiteral("X11")
        : m_model->session() == desktop::SessionKind::Wayland               ? QStringLiteral("Wayland")
                                                              : L(QStringLiteral("ax_session_none"));
    // The translated line needs a %1 for the session name to appear.
    m_sessionLine->setText(L(QStringLiteral("ax_session_line")).arg(session));
    m_busLine->setText(L(authorized ? QStringLiteral("ax_bus_on") : QStringLiteral("ax_bus_off")));
}

} // namespace velmora::settings
