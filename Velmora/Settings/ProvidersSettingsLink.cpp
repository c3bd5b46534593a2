/*
 * Turns a click on the button into opening the settings window on its providers tab, and falls
 * back to a localized caption when the given text is empty.
 */
#include "Velmora/Settings/ProvidersSettingsLink.h"

#include "Platform/Foundation/Localizer.h"
#include "Velmora/Settings/SettingsWindow.h"

namespace velmora::settings {

ProvidersSettingsLink::ProvidersSettingsLink(const QString& text, QWidget* parent)
    : QPushButton(text.isEmpty() ? foundation::L(QStringLiteral("open_settings")) : text, parent)
{
    connect(this, &QPushButton::clicked, this, &ProvidersSettingsLink::open);
}

void ProvidersSettingsLink::open()
{
    openSettingsWindow(rawValue(SettingsTab::providers));
}

} // namespace velmora::settings
