#pragma once

#include <QPushButton>

namespace velmora::settings {

// A button that opens the settings window on its providers tab (writing the tab first, so a window
// already open switches to it). The caller chooses its text or icon.
class ProvidersSettingsLink : public QPushButton {
    Q_OBJECT
public:
    explicit ProvidersSettingsLink(const QString& text = {}, QWidget* parent = nullptr);

    static void open();
};

} // namespace velmora::settings
