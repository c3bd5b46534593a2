/*
 * Plants a regular file, an empty one, an oversized one, a link, a pipe and a folder, then runs
 * readCacheFile over a table of those paths and a missing one. Each case checks two answers
 * together: the optional bytes, and the problem text the call leaves behind. The pipe is asked
 * only after the loop whether a reader got through, so its answer covers the whole run.
 */
#include "Platform/Foundation/CacheFile.h"
#include "tests/support/PlantedPipe.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using velmora::foundation::readCacheFile;
using velmora::test::PlantedPipe;

// A cache is read only when it is a regular file of a sane size. Whatever else someone put at its
// path is refused without waiting on it and without following it, and says why for the log.
TEST(CacheFile, OnlyARegularFileIsReadAndNothingElseHoldsTheReaderUp)
{
    QTemporaryDir dir;
    // The QFile closes as the lambda returns, so the bytes are flushed before anything reads the
    // path.
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    };
    const QString cache = write(QStringLiteral("cache.json"), "{\"cached\": true}");
    const QString empty = write(QStringLiteral("empty.json"), {});
    // One byte over the 4096 passed to readCacheFile below, so the refusal names 4097 bytes.
    const QString large = write(QStringLiteral("large.json"), QByteArray(4097, 'x'));
    const QString letter = write(QStringLiteral("letter.txt"), "the user's own");
    const QString link = dir.filePath(QStringLiteral("linked.json"));
    ASSERT_TRUE(QFile::link(letter, link));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder.json")));
    PlantedPipe pipe(dir.filePath(QStringLiteral("pipe.json")));
    ASSERT_TRUE(pipe.isMade());

    struct Case {
        const char* name;
        QString path;
        // An empty file gives an empty array, while nullopt stands for nothing read.
        std::optional<QByteArray> read;
        const char* problem; // empty: nothing to say
    };
    const Case cases[] = {
        { "a regular file", cache, QByteArray("{\"cached\": true}"), "" },
        { "an empty file", empty, QByteArray(), "" },
        { "nothing there", dir.filePath(QStringLiteral("missing.json")), std::nullopt, "" },
        { "a link to the user's file", link, std::nullopt, "symbolic link" },
        { "a pipe", pipe.path(), std::nullopt, "not a regular file" },
        { "a folder", dir.filePath(QStringLiteral("folder.json")), std::nullopt, "not a regular file" },
        { "a file beyond the bound", large, std::nullopt, "4097 bytes" },
    };
    for (const Case& c : cases) {
        // Starting from a non-empty text shows that a call with nothing to report clears it.
        QString problem = QStringLiteral("stale");
        EXPECT_EQ(readCacheFile(c.path, 4096, &problem), c.read) << c.name;
        EXPECT_TRUE(QLatin1String(c.problem).isEmpty() ? problem.isEmpty()
                                                       : problem.contains(QLatin1String(c.problem)))
            << c.name << ": " << problem.toStdString();
    }
    EXPECT_FALSE(pipe.unblockedAReader()) << "the pipe was opened and waited on";
}
