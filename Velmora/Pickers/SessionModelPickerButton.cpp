/*
 * A button that shows the bot's current model and opens a picker to change it. It keeps its own
 * bot: a pick writes the new model into m_bot, hands the bot to the host's callback and repaints.
 * The label is worked out anew from m_bot, the catalogue and the stored defaults whenever it is
 * measured or drawn. A click opens either a popover owned by the button or the shared floating
 * panel, depending on whether the event loop has turned since construction.
 */
#include "Velmora/Pickers/SessionModelPickerButton.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/AnchoredPopover.h"
#include "Platform/Widgets/IconSet.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Pickers/ModelPickerPanelBridge.h"
#include "Velmora/Pickers/ModelPickerPopover.h"
#include "Velmora/Pickers/SessionPickerLabel.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "Velmora/Storage/SettingsKeys.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>

namespace velmora::pickers {

SessionModelPickerButton::SessionModelPickerButton(
    storage::GPTConversation bot, std::function<void(storage::GPTConversation)> onPicked, QWidget* parent)
    : QAbstractButton(parent)
    , m_bot(std::move(bot))
    , m_onPicked(std::move(onPicked))
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setToolTip(foundation::L(QStringLiteral("picker_button_tooltip")));
    setAccessibleName(foundation::L(QStringLiteral("选择模型")));
    connect(this, &QAbstractButton::clicked, this, &SessionModelPickerButton::onClicked);
    // The label follows the catalogue and the instances.
    auto& manager = modelaccess::ModelSelectionManager::shared();
    // The label's width goes into sizeHint, so a catalogue change needs a new layout as well as a
    // repaint. Passing this as context ends the connection with the button, which the shared
    // manager may outlive.
    connect(&manager, &modelaccess::ModelSelectionManager::modelsByProviderChanged, this, [this] {
        updateGeometry();
        update();
    });
    connect(
        &modelaccess::ProviderStore::shared(), &modelaccess::ProviderStore::providersChanged, this, [this] {
            updateGeometry();
            update();
        });
    // The button serves as the floating panel's anchor from the next turn on; a click before that
    // takes the popover form.
    QTimer::singleShot(0, this, [this] { m_anchorResolved = true; });
}

QString SessionModelPickerButton::pickerLabel() const
{
    return sessionPickerLabel(m_bot.modelSource_(), m_bot.modelInstanceId_(), m_bot.modelId_(),
        modelaccess::ProviderStore::shared().providers(),
        modelaccess::ModelSelectionManager::shared().modelsByProvider(),
        storage::Defaults::selectedModelId().get(), storage::Defaults::selectedProvider().get());
}

// From the left: 10 px margin, 14 px icon, 6 px gap, the label, then 31 px for gaps, chevron and
// margin. A 100 px label asks for 161 px; paintEvent keeps 57 px for the rest, so the label has
// 104 px and is not elided at this width.
QSize SessionModelPickerButton::sizeHint() const
{
    QString label = pickerLabel();
    if (label.isEmpty())
        label = foundation::L(QStringLiteral("选择模型"));
    const QFontMetrics metrics(font());
    return QSize(10 + 14 + 6 + metrics.horizontalAdvance(label) + 4 + 6 + 11 + 10, metrics.height() + 12);
}

void SessionModelPickerButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath outline;
    // Half a pixel inwards puts the 1 px outline on whole pixels and keeps it inside the widget.
    outline.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    if (underMouse() || isDown()) {
        QColor fill(Qt::gray);
        fill.setAlphaF(isDown() ? 0.16 : 0.08);
        painter.fillPath(outline, fill);
    }
    QColor stroke(Qt::gray);
    stroke.setAlphaF(hasFocus() ? 0.6 : 0.25);
    painter.setPen(QPen(stroke, 1));
    painter.drawPath(outline);

    const QColor text = palette().color(QPalette::ButtonText);
    const qreal ratio = devicePixelRatioF();
    const int cy = height() / 2;
    painter.drawPixmap(QRect(10, cy - 7, 14, 14),
        widgets::symbolPixmap(QStringLiteral("bolt.horizontal.circle"), QSize(14, 14), ratio, text));
    QString label = pickerLabel();
    if (label.isEmpty())
        label = foundation::L(QStringLiteral("选择模型"));
    // The text starts after 10 + 14 + 6 px and stops 27 px before the right edge: 10 px margin, 11
    // px chevron, 6 px gap.
    const QRect textRect(30, 0, width() - 30 - 27, height());
    painter.setPen(text);
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
        fontMetrics().elidedText(label, Qt::ElideRight, textRect.width()));
    painter.drawPixmap(QRect(width() - 10 - 11, cy - 5, 11, 11),
        widgets::symbolPixmap(QStringLiteral("chevron.down"), QSize(11, 11), ratio, text));
}

// m_bot is changed before the callback runs, so the host receives the bot with the pick already in
// it. The model id is emptied because an instance is named by its own id.
void SessionModelPickerButton::pickInstance(const modelaccess::CustomModelInstance& instance)
{
    m_bot.setModelSource_(QStringLiteral("instance"));
    m_bot.setModelInstanceId_(instance.id);
    m_bot.setModelId_(QString());
    if (m_onPicked)
        m_onPicked(m_bot);
    update();
}

// Like pickInstance, but the choice is named by the item's slug and the source becomes "account".
void SessionModelPickerButton::pickRemote(const modelaccess::RemoteModelItem& item)
{
    m_bot.setModelSource_(QStringLiteral("account"));
    m_bot.setModelId_(item.slug);
    if (m_onPicked)
        m_onPicked(m_bot);
    update();
}

void SessionModelPickerButton::onClicked()
{
    PickerConfig config;
    // The button's predicates read the bot afresh, so a pick shows at once.
    storage::GPTConversation bot = m_bot;
    config.isInstanceSelected = [bot](const modelaccess::CustomModelInstance& instance) {
        return storage::modelInUse(bot).isInstance(instance.id);
    };
    config.isAccountSelected = [bot](const QString&, const QString& slug) {
        return storage::modelInUse(bot).isAccountModel(slug);
    };
    // The handlers below can run after the button is gone, so they hold a guarded pointer and skip
    // the pick once it is null.
    QPointer<SessionModelPickerButton> self = this;

    if (!m_anchorResolved) {
        // Created on first need and reused by later clicks; only its content is built anew each
        // time.
        if (!m_popover) {
            m_popover = new widgets::AnchoredPopover(this);
            m_popover->setPreferredDirection(widgets::AnchoredPopoverDirection::Below);
        }
        // A click while the popover is open closes it and opens nothing.
        if (m_popover->isPresented()) {
            m_popover->setPresented(false);
            return;
        }
        QPointer<widgets::AnchoredPopover> popover = m_popover;
        // The pick is stored before the popover closes. The popover is guarded separately, since
        // it is a child of the button and may go away with it.
        config.onPickInstance = [self, popover](const modelaccess::CustomModelInstance& instance) {
            if (self)
                self->pickInstance(instance);
            if (popover)
                popover->setPresented(false);
        };
        config.onPickRemote = [self, popover](const modelaccess::RemoteModelItem& item) {
            if (self)
                self->pickRemote(item);
            if (popover)
                popover->setPresented(false);
        };
        // The config is handed over here, so both handlers have to be set by now.
        m_popover->setContentWidget(new ModelPickerPopover(config, /*showHoverDetail*/ false));
        m_popover->setPresented(true);
        return;
    }

    ModelPickerPanelBridge& bridge = ModelPickerPanelBridge::shared();
    // The panel is shared and this test does not ask which button it was opened from: a click
    // closes whatever panel is showing, and the next click opens one here.
    if (bridge.isVisible()) {
        bridge.hide();
        return;
    }
    // Unlike the popover's handlers, these only store the pick and leave the panel itself alone.
    config.onPickInstance = [self](const modelaccess::CustomModelInstance& instance) {
        if (self)
            self->pickInstance(instance);
    };
    config.onPickRemote = [self](const modelaccess::RemoteModelItem& item) {
        if (self)
            self->pickRemote(item);
    };
    bridge.show(this, { /*showHoverDetail*/ true, config });
}

} // namespace velmora::pickers
