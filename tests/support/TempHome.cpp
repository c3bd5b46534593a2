/*
 * Swaps four process-wide environment variables for paths in a temporary tree and restores them on
 * destruction. UserDefaults is reset after the swap, so that it starts over in the new tree, and
 * again before the old values return. Unless it is kept, the tree goes with m_dir, after the
 * destructor's body has run.
 */
#include "tests/support/TempHome.h"

#include "Platform/Foundation/UserDefaults.h"

#include <QDir>

#include <cstdio>

namespace velmora::test {

namespace {
const char* const kVariables[] = { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" };
}

TempHome::TempHome()
{
    // The flag tells an unset variable from an empty one, as qgetenv gives an empty array for
    // both.
    for (const char* name : kVariables)
        m_saved[name] = { qEnvironmentVariableIsSet(name), qgetenv(name) };
    QDir().mkpath(configHome());
    QDir().mkpath(dataHome());
    QDir().mkpath(cacheHome());
    qputenv("HOME", path().toUtf8());
    qputenv("XDG_CONFIG_HOME", configHome().toUtf8());
    qputenv("XDG_DATA_HOME", dataHome().toUtf8());
    qputenv("XDG_CACHE_HOME", cacheHome().toUtf8());
    foundation::UserDefaults::resetStandardForTesting();
    // For looking at what a test left behind (its store, its settings) by hand.
    if (qEnvironmentVariableIsSet("VELMORA_KEEP_TEST_HOME")) {
        m_dir.setAutoRemove(false);
        std::printf("TempHome kept: %s\n", qPrintable(path()));
        std::fflush(stdout);
    }
}

TempHome::~TempHome()
{
    foundation::UserDefaults::resetStandardForTesting();
    for (const auto& [name, saved] : m_saved) {
        if (saved.first)
            qputenv(name.constData(), saved.second);
        else
            qunsetenv(name.constData());
    }
}

} // namespace velmora::test
