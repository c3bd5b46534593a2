/*
 * Builds the account tab from plain Qt widgets and keeps it in step with AccountSettingsModel,
 * which holds the state and does the work. Clicks and toggles go down to the model; its signals
 * come back and make the view read the values again, so little account state is kept here. The
 * profile picture is the exception: the view downloads, limits, crops and shows it itself, with a
 * symbol in its place until that succeeds. The constructor makes its connections before it calls
 * appear(), since appear() already emits signals the view listens to.
 */
#include "Velmora/Settings/AccountSettingsView.h"

#include "Packages/Tollwick/Tollwick.h"
#include "Packages/Tollwick/Views/AppUpdateSettings.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Network/LoopbackHost.h"
#include "Platform/Widgets/FocusRing.h"
#include "Platform/Widgets/IconSet.h"
#include "Platform/Widgets/ScreenFit.h"
#include "Velmora/ModelAccess/AuthClient.h"
#include "Velmora/Settings/AccountSettingsModel.h"
#include "Velmora/Settings/AppShortcuts.h"
#include "Velmora/Settings/TollwickLink.h"
#include "Velmora/Storage/TollwickHelper.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::settings {

using foundation::L;

namespace {

constexpr int kAvatarSide = 44;

} // namespace

// Accepts https for any host and plain http for a loopback host only. loadAvatar() asks twice:
// before the request, and for the address the reply ended at.
bool AccountSettingsView::avatarURLAllowed(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https")
        || (scheme == QLatin1String("http") && network::isLoopbackHost(url.host()));
}

AccountSettingsView::AccountSettingsView(QWidget* parent)
    : AccountSettingsView(modelaccess::authClient(), storage::TollwickHelper::shared().updater(), parent)
{
}

// The model keeps the client by reference and the updater by pointer, so both must outlive this
// view. Most widgets are made without a parent and get one when their layout is installed.
AccountSettingsView::AccountSettingsView(
    betterauth::BetterAuthClient& client, tollwick::Tollwick& updater, QWidget* parent)
    : QWidget(parent)
    , m_updater(updater)
    , m_model(new AccountSettingsModel(client, &updater, this))
    , m_avatar(new QLabel)
    , m_headline(new QLabel)
    , m_caption(new QLabel)
    , m_button(new QPushButton)
    , m_signInError(new QLabel)
    , m_signInNotKept(new QLabel)
    , m_unlock(new QPushButton(L(QStringLiteral("account_unlock_keyring"))))
    , m_launchAtLogin(new QCheckBox(L(QStringLiteral("开机启动"))))
    , m_saveProblem(new QLabel)
    , m_shortcuts(new AppShortcuts)
    , m_updateRow(new TollwickLink(updater, [this] { openUpdateSettings(); }))
    , m_network(new QNetworkAccessManager(this))
{
    m_avatar->setFixedSize(kAvatarSide, kAvatarSide);
    // Signed out, the button is the default one, which the style outlines with or without the focus.
    widgets::ringFocusOf(m_button);
    m_avatar->setAccessibleName(L(QStringLiteral("account_avatar")));
    QFont headlineFont = m_headline->font();
    headlineFont.setBold(true);
    m_headline->setFont(headlineFont);
    m_caption->setForegroundRole(QPalette::PlaceholderText);
    QFont captionFont = m_caption->font();
    captionFont.setPointSizeF(captionFont.pointSizeF() * 0.85);
    m_caption->setFont(captionFont);
    m_caption->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* names = new QVBoxLayout;
    names->setSpacing(6);
    names->addWidget(m_headline);
    names->addWidget(m_caption);
    auto* header = new QHBoxLayout;
    header->setSpacing(16);
    header->addWidget(m_avatar);
    header->addLayout(names);
    header->addStretch(1);
    header->addWidget(m_button);
    m_signInError->setObjectName(QStringLiteral("signInError"));
    m_signInNotKept->setObjectName(QStringLiteral("signInNotKept"));
    // These lines show words that may come from an error, so they are plain text: QLabel would
    // otherwise guess, and could render markup. They start hidden and are shown only with
    // something to say.
    for (QLabel* alertLine : { m_signInError, m_signInNotKept }) {
        alertLine->setWordWrap(true);
        alertLine->setTextFormat(Qt::PlainText);
        alertLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
        QPalette alert = alertLine->palette();
        alert.setColor(QPalette::WindowText, QColor(0xd7, 0x00, 0x15));
        alertLine->setPalette(alert);
        alertLine->hide();
    }
    auto* accountRows = new QVBoxLayout;
    accountRows->addLayout(header);
    accountRows->addWidget(m_signInError);
    accountRows->addWidget(m_signInNotKept);
    auto* unlockRow = new QHBoxLayout;
    unlockRow->addWidget(m_unlock);
    unlockRow->addStretch(1);
    accountRows->addLayout(unlockRow);
    m_unlock->setObjectName(QStringLiteral("unlockKeyring"));
    // In a dialog an auto-default button takes over the default role when it gets the focus; that
    // role is left to the sign-in button.
    m_unlock->setAutoDefault(false);
    widgets::ringFocusOf(m_unlock);
    m_unlock->hide();
    auto* account = new QGroupBox;
    account->setLayout(accountRows);

    auto* general = new QGroupBox(L(QStringLiteral("通用")));
    auto* form = new QFormLayout(general);
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    form->addRow(m_launchAtLogin);
    form->addRow(L(QStringLiteral("global_wakeup_hotkey")), m_shortcuts);
    m_saveProblem->setWordWrap(true);
    m_saveProblem->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(m_saveProblem);

    auto* updateRow = new QHBoxLayout;
    updateRow->addStretch(1);
    updateRow->addWidget(m_updateRow);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    layout->addWidget(account);
    layout->addWidget(general);
    layout->addLayout(updateRow);
    layout->addStretch(1);

    // Decided at the click, and by the session alone: a user known only from the token store is
    // shown by name, yet the button still signs in.
    connect(m_button, &QPushButton::clicked, this, [this] {
        if (m_model->hasSession())
            m_model->signOut();
        else
            m_model->signIn();
    });
    connect(m_launchAtLogin, &QCheckBox::toggled, m_model, &AccountSettingsModel::setLaunchAtLogin);
    connect(m_model, &AccountSettingsModel::launchAtLoginChanged, this, [this] {
        // The box follows the stored setting here; blocked, the change does not go back to the
        // model as if the user had turned the switch.
        const QSignalBlocker blocker(m_launchAtLogin);
        m_launchAtLogin->setChecked(m_model->launchAtLogin());
    });
    connect(m_model, &AccountSettingsModel::changed, this, &AccountSettingsView::refresh);
    const auto showSaveProblem = [this] {
        m_saveProblem->setText(m_model->saveProblem());
        m_saveProblem->setVisible(!m_saveProblem->text().isEmpty());
    };
    connect(m_model, &AccountSettingsModel::saveProblemChanged, this, showSaveProblem);
    // The signal tells only of changes, so a problem that was there before this view has to be
    // shown once by hand.
    showSaveProblem();
    connect(m_model, &AccountSettingsModel::signInErrorChanged, this, [this] {
        const QString error = m_model->signInError();
        m_signInError->setText(error);
        m_signInError->setAccessibleName(error);
        m_signInError->setVisible(!error.isEmpty());
    });
    // Serves two signals, as the text and the button depend on different state: a keyring failure
    // other than a lock shows the line without the button, and an open prompt disables the button.
    const auto showSignInNotKept = [this] {
        const QString said = m_model->signInNotKept();
        m_signInNotKept->setText(said);
        m_signInNotKept->setAccessibleName(said);
        m_signInNotKept->setVisible(!said.isEmpty());
        m_unlock->setVisible(m_model->offersUnlock());
        // While the keyring's prompt is open, a second one is not asked for.
        m_unlock->setEnabled(!m_model->unlocking());
    };
    connect(m_model, &AccountSettingsModel::signInNotKeptChanged, this, showSignInNotKept);
    connect(m_model, &AccountSettingsModel::unlockingChanged, this, showSignInNotKept);
    connect(m_unlock, &QPushButton::clicked, m_model, &AccountSettingsModel::unlockKeyring);
    showSignInNotKept();

    m_model->appear();
    {
        // Without a change in the setting no signal comes, so the box gets its first value here,
        // after appear() has had its chance to adjust the setting.
        const QSignalBlocker blocker(m_launchAtLogin);
        m_launchAtLogin->setChecked(m_model->launchAtLogin());
    }
    // appear() has already caused one refresh through changed(); this repeat normally starts no
    // second download, as loadAvatar() stops at an unchanged address.
    refresh();
}

void AccountSettingsView::refresh()
{
    if (m_model->hasUser()) {
        m_headline->setText(m_model->displayName());
        m_caption->setText(m_model->email());
        // displayName() falls back to the address, so a user without a name has it on both lines;
        // without an address the caption goes.
        m_caption->setVisible(!m_model->email().isEmpty());
    } else {
        m_headline->setText(L(QStringLiteral("未登录")));
        m_caption->setText(L(QStringLiteral("account_sign_in_invitation")));
        m_caption->setVisible(true);
    }
    const bool session = m_model->hasSession();
    m_button->setText(L(session ? QStringLiteral("退出登录") : QStringLiteral("登录")));
    m_button->setDefault(!session);
    loadAvatar(m_model->imageURL());
}

void AccountSettingsView::loadAvatar(const QString& url)
{
    // The pixmap test lets the very first call through even with an empty address, so that the
    // placeholder is drawn. A failed download keeps the placeholder and is not repeated while the
    // address stays the same.
    if (url == m_avatarURL && !m_avatar->pixmap().isNull())
        return;
    m_avatarURL = url;
    // abort() emits finished() with an error, so the old reply's handler returns without drawing
    // over the new user's picture.
    if (m_avatarReply)
        m_avatarReply->abort();
    const int side = kAvatarSide;
    // Set before any check, so each early return below leaves the placeholder rather than the
    // previous user's picture.
    m_avatar->setPixmap(widgets::symbolIcon(QStringLiteral("person.crop.circle.fill")).pixmap(side, side));
    const QUrl parsed(url, QUrl::StrictMode);
    if (url.isEmpty() || !avatarURLAllowed(parsed))
        return;
    QNetworkRequest request(parsed);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(20000);
    QNetworkReply* reply = m_network->get(request);
    m_avatarReply = reply;
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        // The total is -1 when the server does not announce a size, so the received count is
        // tested too; an announced size over the limit stops the download early.
        if (received > kMaxAvatarBytes || total > kMaxAvatarBytes)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // Comes before the returns, so the reply is released on failure as well.
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError || !avatarURLAllowed(reply->url()))
            return;
        // Reads one byte past the limit: a body of exactly the limit passes, while a longer one
        // shows itself by the extra byte instead of being cut to a size that seems to fit.
        const QByteArray data = reply->read(kMaxAvatarBytes + 1);
        QPixmap image;
        if (data.size() <= kMaxAvatarBytes && image.loadFromData(data))
            showAvatar(image);
    });
}

// Works in device pixels. At a ratio of 2 the target is 88 by 88; a 200 by 100 image is scaled to
// 176 by 88 and drawn at x = (88 - 176) / 2 = -44, so the middle stays and the sides are cut.
void AccountSettingsView::showAvatar(const QPixmap& image)
{
    const qreal ratio = devicePixelRatioF();
    const QSize target = QSize(kAvatarSide, kAvatarSide) * ratio;
    const QPixmap filled = image.scaled(target, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QPixmap round(target);
    // A new pixmap has undefined content, and the corners outside the circle are never painted.
    round.fill(Qt::transparent);
    QPainter painter(&round);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(QRectF(QPointF(0, 0), QSizeF(target)));
    painter.setClipPath(circle);
    painter.drawPixmap(
        (target.width() - filled.width()) / 2, (target.height() - filled.height()) / 2, filled);
    painter.end();
    // Set only after painting, since it would change the painter's coordinates; it makes the 88
    // pixels show as 44 units.
    round.setDevicePixelRatio(ratio);
    m_avatar->setPixmap(round);
}

void AccountSettingsView::openUpdateSettings()
{
    auto* sheet = new QDialog(this);
    sheet->setWindowModality(Qt::WindowModal);
    // open() returns at once, so the sheet lives on the heap and deletes itself when closed; each
    // call builds a new one.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowTitle(L(QStringLiteral("check_for_updates")));
    sheet->setMinimumSize(560, 480);
    widgets::fitMinimumSizeToScreen(sheet);
    auto* layout = new QVBoxLayout(sheet);
    layout->addWidget(new tollwick::AppUpdateSettings(m_updater), 1);
    // Qt's standard buttons carry Qt's own texts, which this program does not translate.
    auto* buttons = new QDialogButtonBox;
    buttons->addButton(L(QStringLiteral("close_sheet")), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::rejected, sheet, &QDialog::reject);
    layout->addWidget(buttons);
    sheet->open();
}

} // namespace velmora::settings
