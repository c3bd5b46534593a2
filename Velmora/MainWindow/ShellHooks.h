#pragma once

#include "Velmora/ModelAccess/CustomModelInstance.h"
#include "Velmora/Storage/Persistence.h"

#include <QString>
#include <QUrl>

#include <functional>

class QDialog;
class QWidget;

namespace velmora::mainwindow {

class ChatDetailView;

// What the shell shows or calls but other parts of the program build: each part installs its hook at
// start-up. A hook left empty makes the shell fall back to what it can do alone (say so, or keep the
// control disabled). Main thread.
struct ShellHooks {
    static ShellHooks& shared();

    // The settings window, opened on a section ("account", "providers", "update", ...). Without it the
    // section is only remembered under "settings.selectedTab".
    std::function<void(const QString& section)> openSettings;

    // The bot editor for an existing bot, as a sheet over `parent`. `onSaved` runs after each save or
    // delete that leaves the editor (the navigation model's return to the main page).
    std::function<QDialog*(
        QWidget* parent, const storage::GPTConversation& bot, std::function<void()> onSaved)>
        makeBotSettingsSheet;

    // The template picker: `onPick` gets the chosen template's title and prompt. A new `resetKey`
    // makes it start afresh.
    std::function<QDialog*(QWidget* parent, int resetKey,
        std::function<void(const QString& title, const QString& prompt)> onPick)>
        makeTemplatePicker;

    // The editor of a custom model instance, as a sheet over `parent`; `onSave` gets each instance the
    // user saves in it.
    std::function<QDialog*(QWidget* parent, const modelaccess::CustomModelInstance& instance,
        std::function<void(const modelaccess::CustomModelInstance&)> onSave)>
        makeProviderEditor;

    // The accessibility onboarding; `onFinish` runs when the user is done with it.
    std::function<QDialog*(QWidget* parent, std::function<void()> onFinish)> makeOnboarding;

    // The account client's hand-over for URLs that return from the browser ("velmora://ott?...").
    // Without it such URLs are logged (without their query) and dropped.
    std::function<void(const QUrl& url)> handleSignInURL;

    // The message area of a chat screen, built for it each time a bot is shown; it reaches the chat, the
    // bot, the bot store and the screen's actions through `screen`. Without it the screen shows a plain
    // transcript.
    std::function<QWidget*(QWidget* parent, ChatDetailView& screen)> makeMessageArea;
};

// Remembers the section for the settings window ("settings.selectedTab") and opens it when one is installed.
void openSettingsSection(const QString& section);

} // namespace velmora::mainwindow
