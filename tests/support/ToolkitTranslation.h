#pragma once

#include "Platform/Foundation/Localizer.h"

#include <QTranslator>

#include <gtest/gtest.h>

// In a GoogleTest body: installs Qt's own translation for `language` (a string table's language) as
// `var`, for the rest of the scope (nothing for English, Qt's own language), or skips the test saying
// which file is missing (fails it where every package must be present, as in CI).
#define VELMORA_REQUIRE_TOOLKIT_TRANSLATION(var, language)                                                   \
    QString var##Missing;                                                                                    \
    const auto var = ::velmora::foundation::installToolkitTranslation(language, &var##Missing);              \
    if (!var && !var##Missing.isEmpty()) {                                                                   \
        const std::string why = "Qt's own messages in " + QString(language).toStdString()                    \
            + " are not installed (no " + var##Missing.toStdString()                                         \
            + "): the Debian package qt6-translations-l10n has them";                                        \
        if (!qEnvironmentVariableIsEmpty("CI") && qgetenv("CI") != "false")                                  \
            FAIL() << why;                                                                                   \
        GTEST_SKIP() << why;                                                                                 \
    }
