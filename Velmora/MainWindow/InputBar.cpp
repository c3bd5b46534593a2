#include "Velmora/MainWindow/InputBar.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/AnchoredPopover.h"
#include "Platform/Widgets/IconSet.h"
#include "Platform/Widgets/UnboundComposer.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/MainWindow/ModelButton.h"
#include "Velmora/MainWindow/ModelPickerHook.h"
#include "Velmora/MainWindow/UnboundComposerController.h"
#include "Velmora/Pickers/QuickModelPickerView.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

namespace velmora::mainwindow {

using foundation::L;
using foundation::LF;

namespace {

const QKeySequence kSendKeys(Qt::CTRL | Qt::Key_Return);
const QKeySequence kStopKeys(Qt::CTRL | Qt::Key_Period);
const QKeySequence kActionsKeys(Qt::CTRL | Qt::Key_K);

QString native(const QKeySequence& keys)
{
    return keys.toString(QKeySequence::NativeText);
}

// The composer's rounded grey outline; the composer itself draws no background.
class ComposerFrame final : public QWidget {
public:
    explicit ComposerFrame(QWidget* content, QWidget* parent)
        : QWidget(parent)
        , m_content(content)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(1, 1, 1, 1);
        layout->addWidget(content);
        content->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
            update();
        return QWidget::eventFilter(watched, event);
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        // The composer's focus shows on its outline, as on the other controls of the window.
        const bool focused = m_content && m_content->hasFocus();
        QColor outline = focused ? palette().color(QPalette::Highlight) : palette().color(QPalette::Mid);
        if (!focused)
            outline.setAlphaF(0.45);
        painter.setPen(QPen(outline, focused ? 1.5 : 1));
        painter.drawPath(path);
    }

private:
    QPointer<QWidget> m_content;
};

} // namespace

InputBar::InputBar(chat::ChatSessionViewModel& viewModel, std::function<storage::GPTConversation()> bot,
    UnboundComposerController& composer, std::function<void()> openQuickActions, QWidget* parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
    , m_bot(std::move(bot))
    , m_controller(composer)
    , m_openQuickActions(std::move(openQuickActions))
    , m_composer(new widgets::UnboundComposer)
    , m_sendButton(new QToolButton(this))
    , m_stopButton(new QToolButton(this))
    , m_actionsButton(new QToolButton(this))
    , m_modelButton(new ModelButton(this))
    , m_hint(new QLabel(this))
    , m_popover(nullptr)
    , m_sendAction(new QAction(this))
    , m_stopAction(new QAction(this))
{
    setObjectName(QStringLiteral("InputBar"));
    m_composer->setObjectName(QStringLiteral("Composer"));
    m_composer->setPlaceholder(L(QStringLiteral("send_message_ellipsis")));
    m_composer->setAccessibleName(L(QStringLiteral("send_message_ellipsis")));
    m_composer->setHeightBounds(kMinComposerHeight, kMaxComposerHeight);
    m_composer->setOnCommandEnter([this] { send(); });
    m_composer->setOnCommandK([this] {
        if (m_openQuickActions)
            m_openQuickActions();
    });
    m_controller.setTextView(m_composer);
    auto* frame = new ComposerFrame(m_composer, this);

    const int iconSide = fontMetrics().height() + 4;
    m_sendButton->setObjectName(QStringLiteral("SendButton"));
    m_sendButton->setAutoRaise(true);
    m_sendButton->setIcon(widgets::symbolIcon(QStringLiteral("paperplane")));
    m_sendButton->setIconSize(QSize(iconSide, iconSide));
    m_sendButton->setToolTip(LF(QStringLiteral("send_and_newline_help"), { native(kSendKeys) }));
    m_sendButton->setAccessibleName(L(QStringLiteral("send")));
    connect(m_sendButton, &QToolButton::clicked, this, &InputBar::send);

    m_stopButton->setObjectName(QStringLiteral("StopButton"));
    m_stopButton->setAutoRaise(true);
    QIcon stop;
    for (const qreal ratio : { 1.0, 2.0 })
        stop.addPixmap(widgets::symbolPixmap(
            QStringLiteral("stop.circle.fill"), QSize(iconSide, iconSide), ratio, QColor(220, 38, 38)));
    m_stopButton->setIcon(stop);
    m_stopButton->setIconSize(QSize(iconSide, iconSide));
    // fcitx5 takes Ctrl+Period while Chinese input is on: the button stays reachable with Tab.
    m_stopButton->setToolTip(LF(QStringLiteral("stop_generating_shortcut"), { native(kStopKeys) }));
    m_stopButton->setAccessibleName(LF(QStringLiteral("stop_generating_shortcut"), { native(kStopKeys) }));
    connect(m_stopButton, &QToolButton::clicked, &m_viewModel, &chat::ChatSessionViewModel::stop);

    m_actionsButton->setObjectName(QStringLiteral("ActionsButton"));
    m_actionsButton->setAutoRaise(true);
    m_actionsButton->setText(L(QStringLiteral("actions_cmdk")));
    QFont semibold = m_actionsButton->font();
    semibold.setWeight(QFont::DemiBold);
    m_actionsButton->setFont(semibold);
    m_actionsButton->setToolTip(LF(QStringLiteral("open_actions_cmdk"), { native(kActionsKeys) }));
    connect(m_actionsButton, &QToolButton::clicked, this, [this] {
        if (m_openQuickActions)
            m_openQuickActions();
    });

    // Window-wide keys. Ctrl+K belongs to the chat screen's hidden toggle, one action per sequence.
    m_sendAction->setShortcut(kSendKeys);
    m_sendAction->setShortcutContext(Qt::WindowShortcut);
    connect(m_sendAction, &QAction::triggered, this, &InputBar::send);
    addAction(m_sendAction);
    m_stopAction->setShortcut(kStopKeys);
    m_stopAction->setShortcutContext(Qt::WindowShortcut);
    connect(m_stopAction, &QAction::triggered, &m_viewModel, &chat::ChatSessionViewModel::stop);
    addAction(m_stopAction);

    m_modelButton->setObjectName(QStringLiteral("ModelButton"));
    m_modelButton->setToolTip(L(QStringLiteral("model_button_help")));
    m_popover = new widgets::AnchoredPopover(m_modelButton, this);
    m_popover->setPreferredDirection(widgets::AnchoredPopoverDirection::Above);
    m_popover->setEdgeInset(8);
    m_popover->setDismissOnOutsideClick(true);
    m_popover->setDismissOnEsc(true);
    m_popover->setCornerRadius(12);
    m_popover->setLevel(widgets::AnchoredPopover::PopUpMenuLevel);
    m_popover->setCanBecomeKey(true);
    connect(m_modelButton, &QAbstractButton::clicked, this,
        [this] { m_popover->setPresented(!m_popover->isPresented()); });
    connect(m_popover, &widgets::AnchoredPopover::presentedChanged, this, &InputBar::popoverPresentedChanged);

    QFont small = m_hint->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    m_hint->setFont(small);
    m_hint->setTextFormat(Qt::PlainText);
    m_hint->setWordWrap(true);

    auto* rows = new QVBoxLayout(this);
    // The chat screen pads the bar.
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    auto* first = new QHBoxLayout;
    first->setSpacing(8);
    first->addWidget(frame, 1);
    first->addWidget(m_sendButton);
    first->addWidget(m_stopButton);
    first->addWidget(m_actionsButton);
    auto* second = new QHBoxLayout;
    second->addWidget(m_modelButton, 0, Qt::AlignTop);
    second->addWidget(m_hint, 1);
    rows->addLayout(first);
    rows->addLayout(second);

    // The buttons are reached with Tab, but a click leaves the keys where they were, as on a toolbar:
    // what the user types after a send, or after closing the palette or the picker a click opened,
    // goes on into the composer (a button holding the keys would take the next space as a press).
    for (QWidget* button :
        std::initializer_list<QWidget*> { m_sendButton, m_stopButton, m_actionsButton, m_modelButton })
        button->setFocusPolicy(Qt::TabFocus);

    // No focus proxies on the bar or its frame: Tab would stop at them on the way forward (and go
    // on to the composer) but pass them by on the way back.
    setTabOrder(m_composer, m_sendButton);
    setTabOrder(m_sendButton, m_stopButton);
    setTabOrder(m_stopButton, m_actionsButton);
    setTabOrder(m_actionsButton, m_modelButton);

    // The token hint counts what is being written, so a message over the model's budget shows before
    // it is sent.
    connect(m_composer, &widgets::UnboundComposer::textChanged, this,
        [this] { m_viewModel.scheduleTokenHint(m_composer->toPlainText()); });
    connect(&m_viewModel, &chat::ChatSessionViewModel::isSendingChanged, this, &InputBar::updateSending);
    connect(&m_viewModel, &chat::ChatSessionViewModel::sendRefusedChanged, this, &InputBar::updateSending);
    connect(&m_viewModel, &chat::ChatSessionViewModel::sendRefusalChanged, this, &InputBar::updateHint);
    connect(&m_viewModel, &chat::ChatSessionViewModel::modelLabelChanged, this, &InputBar::updateModelLabel);
    updateSending();
    updateModelLabel();
}

InputBar::~InputBar() = default;

QAbstractButton* InputBar::modelButton() const
{
    return m_modelButton;
}

void InputBar::updateSending()
{
    const bool sending = m_viewModel.isSending();
    const bool sendHadFocus = m_sendButton->hasFocus();
    const bool stopHadFocus = m_stopButton->hasFocus();
    m_stopButton->setVisible(sending);
    m_sendButton->setVisible(!sending);
    // A bot that sends nothing (its configuration banner says why) offers no send button. The keys
    // still reach the chat, which says why the text stays.
    m_sendButton->setEnabled(!sending && !m_viewModel.sendRefused());
    m_stopAction->setEnabled(sending);
    updateHint();
    // Keep the keyboard where it was when one button takes the other's place.
    if (sending && sendHadFocus)
        m_stopButton->setFocus();
    else if (!sending && stopHadFocus)
        m_sendButton->setFocus();
}

void InputBar::updateHint()
{
    // The line under the composer says what the keys do now, or why the last send kept its text.
    const QString refusal = m_viewModel.sendRefusal();
    QString text;
    if (!refusal.isEmpty()) {
        text = refusal;
    } else if (m_viewModel.isSending()) {
        const QString bot = m_viewModel.answeringBotName();
        text = bot.isEmpty() ? LF(QStringLiteral("keyboard_hint_answering_unnamed_format"),
                   { native(kStopKeys), native(kActionsKeys) })
                             : LF(QStringLiteral("keyboard_hint_answering_format"),
                                 { bot, native(kStopKeys), native(kActionsKeys) });
    } else {
        text = LF(QStringLiteral("keyboard_hint_full"), { native(kSendKeys), native(kActionsKeys) });
    }
    m_hint->setText(text);
    m_hint->setAccessibleName(text);
    // A refusal reads as a warning, in a darker orange than the system's so it stays readable on the
    // window's light background; the keys' hint stays quiet.
    QPalette palette = m_hint->palette();
    palette.setColor(QPalette::WindowText,
        refusal.isEmpty() ? QApplication::palette(m_hint).color(QPalette::PlaceholderText)
                          : QColor(0xb3, 0x4d, 0x00));
    m_hint->setPalette(palette);
}

void InputBar::updateModelLabel()
{
    const QString label = m_viewModel.modelLabel();
    m_modelButton->setText(label.isEmpty() ? L(QStringLiteral("选择模型")) : label);
    m_modelButton->setAccessibleName(m_modelButton->text());
    m_modelButton->updateGeometry();
}

void InputBar::send()
{
    const QString text = m_composer ? m_composer->toPlainText() : QString();
    const bool wasSending = m_viewModel.isSending();
    m_viewModel.setInput(text);
    m_viewModel.send();
    // The send took the text when it started on it: it empties the input as it begins.
    const bool took = !wasSending && !text.trimmed().isEmpty() && m_viewModel.input().isEmpty();
    if (!took)
        return; // nothing was sent, so nothing leaves the composer
    QPointer<InputBar> self(this);
    auto clearIfUnchanged = [self, text] {
        if (!self || !self->m_controller.textView())
            return;
        // Typing during the answer keeps what was typed.
        if (self->m_controller.textView()->toPlainText() == text)
            self->m_controller.textView()->setPlainText(QString());
    };
    if (!m_viewModel.isSending()) {
        clearIfUnchanged();
        return;
    }
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(&m_viewModel, &chat::ChatSessionViewModel::isSendingChanged, this,
        [this, connection, clearIfUnchanged] {
            if (m_viewModel.isSending())
                return;
            disconnect(*connection);
            clearIfUnchanged();
        });
}

void InputBar::popoverPresentedChanged(bool presented)
{
    if (!presented)
        return;
    ++m_sessionPickerResetKey;
    m_popover->setContentWidget(makePicker());
}

QWidget* InputBar::makePicker()
{
    ModelPickerParams params;
    QPointer<InputBar> self(this);
    params.resetKey = m_sessionPickerResetKey;
    params.onDismiss = [self] {
        if (self)
            self->m_popover->setPresented(false);
    };
    params.isInstanceSelected = [self](const modelaccess::CustomModelInstance& instance) {
        return self && modelchoice::isInstanceSelected(self->m_bot(), instance);
    };
    params.isAccountSelected = [self](const QString& provider, const QString& modelId) {
        return self && modelchoice::isAccountSelected(self->m_bot(), provider, modelId);
    };
    params.onPickInstance = [self](const modelaccess::CustomModelInstance& instance) {
        if (self)
            modelchoice::pickInstance(self->m_bot(), instance, self->m_viewModel);
    };
    params.onPickRemote = [self](const modelaccess::RemoteModelItem& model) {
        if (self)
            modelchoice::pickRemote(self->m_bot(), model, self->m_viewModel);
    };
    if (const ModelPickerFactory& factory = modelPickerFactory())
        return factory(params);
    auto* picker = new pickers::QuickModelPickerView(
        { params.isInstanceSelected, params.isAccountSelected, params.onPickInstance, params.onPickRemote },
        params.onDismiss);
    picker->setResetKey(params.resetKey);
    return picker;
}

} // namespace velmora::mainwindow
