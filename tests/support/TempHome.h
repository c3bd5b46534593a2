#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <map>

namespace velmora::test {

// Points HOME and the XDG base directories at a fresh temporary tree for the life of the object,
// and makes UserDefaults::standard() start over in it. Everything is put back on destruction; with
// VELMORA_KEEP_TEST_HOME set the tree itself stays, and its path is printed.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    QString path() const { return m_dir.path(); }
    QString configHome() const { return path() + QStringLiteral("/config"); }
    QString dataHome() const { return path() + QStringLiteral("/data"); }
    QString cacheHome() const { return path() + QStringLiteral("/cache"); }

private:
    QTemporaryDir m_dir;
    std::map<QByteArray, std::pair<bool, QByteArray>> m_saved;
};

} // namespace velmora::test
