#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QByteArray runProbe(const QString& program)
{
    QProcess probe;
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(program, {});
    if (!probe.waitForFinished(60000))
        return "did not finish";
    return probe.readAllStandardOutput();
}

bool copy(const QString& from, const QString& to)
{
    return QDir().mkpath(QFileInfo(to).absolutePath()) && QFile::copy(from, to);
}

} // namespace

// An installed program ("<prefix>/bin/velmora") loads its plugins from "<prefix>/lib/velmora", not
// from the build tree it was made in; a missing one, or one that is not what the caller asked for,
// gives a reason instead of a crash.
TEST(PluginsTest, AnInstalledProgramLoadsThePluginsBesideItsFolderAndNamesWhatIsMissing)
{
    QTemporaryDir prefix;
    ASSERT_TRUE(prefix.isValid());
    const QString program = prefix.filePath(QStringLiteral("bin/velmora"));
    ASSERT_TRUE(copy(QStringLiteral(VELMORA_PLUGINS_PROBE), program));
    const QString folder = QDir::cleanPath(prefix.filePath(QStringLiteral("lib/velmora")));

    const QByteArray without = runProbe(program);
    EXPECT_TRUE(without.contains("folder: " + folder.toUtf8() + "\n")) << without.toStdString();
    EXPECT_TRUE(without.contains("failed: ")) << without.toStdString();
    EXPECT_TRUE(without.contains(folder.toUtf8() + "/velmora-sourcehighlight.so")) << without.toStdString();

    for (const char* plugin : { "velmora-sourcehighlight.so", "velmora-scriptengine.so" })
        ASSERT_TRUE(copy(QStringLiteral(VELMORA_PLUGIN_BUILD_DIR "/") + QLatin1String(plugin),
            folder + QLatin1Char('/') + QLatin1String(plugin)));
    const QByteArray with = runProbe(program);
    EXPECT_TRUE(with.contains("highlighted: ")) << with.toStdString();
    EXPECT_TRUE(with.contains("int")) << with.toStdString();
    EXPECT_FALSE(with.contains("failed: ")) << with.toStdString();
    EXPECT_TRUE(with.contains("mismatch: velmora-scriptengine is not a plugin of this program's version"))
        << with.toStdString();
}

// Inside the build tree every program (the application, each test) shares the build tree's plugins.
TEST(PluginsTest, AProgramInTheBuildTreeLoadsTheBuildTreesPlugins)
{
    const QByteArray output = runProbe(QStringLiteral(VELMORA_PLUGINS_PROBE));
    EXPECT_TRUE(output.contains("folder: " VELMORA_PLUGIN_BUILD_DIR "\n")) << output.toStdString();
    EXPECT_TRUE(output.contains("highlighted: ")) << output.toStdString();
}
