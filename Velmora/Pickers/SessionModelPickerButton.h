#pragma once

#include "Platform/Widgets/AnchoredPopover.h"
#include "Velmora/Pickers/ModelPicks.h"
#include "Velmora/Storage/Persistence.h"

#include <QAbstractButton>
#include <QPointer>

#include <functional>

namespace velmora::pickers {

class ModelPickerPopover;

// A compact button naming a bot's model; a click opens the model picker in the floating panel beside
// it (or, before the button knows itself as an anchor, in an anchored popover below it). A pick is
// written into the bot and reported through `onPicked`; saving is the owner's business.
class SessionModelPickerButton final : public QAbstractButton {
    Q_OBJECT
public:
    SessionModelPickerButton(storage::GPTConversation bot,
        std::function<void(storage::GPTConversation)> onPicked, QWidget* parent = nullptr);

    // The one-line label of the bot's model.
    QString pickerLabel() const;
    // Whether the button has reported itself as the panel's anchor (on the next turn after it was
    // made).
    bool anchorResolved() const { return m_anchorResolved; }
    // The popover form, once used.
    widgets::AnchoredPopover* popover() const { return m_popover; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void onClicked();
    void pickInstance(const modelaccess::CustomModelInstance& instance);
    void pickRemote(const modelaccess::RemoteModelItem& item);

    storage::GPTConversation m_bot;
    std::function<void(storage::GPTConversation)> m_onPicked;
    bool m_anchorResolved = false;
    QPointer<widgets::AnchoredPopover> m_popover;
};

} // namespace velmora::pickers
