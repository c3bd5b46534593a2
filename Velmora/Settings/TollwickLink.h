#pragma once

#include <QPushButton>

#include <functional>

class QLabel;

namespace velmora::tollwick {
class Tollwick;
}

namespace velmora::settings {

// The update row: "check for updates" with a red dot while the updater has a release to offer
// (detected, downloading or downloaded). Pressing it runs `onOpenSettings`; it starts no check itself.
class TollwickLink : public QPushButton {
    Q_OBJECT
public:
    explicit TollwickLink(
        tollwick::Tollwick& updater, std::function<void()> onOpenSettings = {}, QWidget* parent = nullptr);

    bool showsDot() const;
    QSize sizeHint() const override;

private:
    void follow();

    tollwick::Tollwick& m_updater;
    std::function<void()> m_onOpenSettings;
    QLabel* m_text;
    QLabel* m_dot;
};

} // namespace velmora::settings
