/*
 * Runs the real make-release script as a child process and feeds its output to the code that
 * consumes releases. A throwaway ed25519 key signs a stub program and one stub plugin; the
 * manifest is then verified with the public key the script prints, compared with the tarball, and
 * the tarball is unpacked and inspected. The steps build on each other, so most preparations are
 * fatal assertions.
 */
#include "Packages/Tollwick/ArchiveUnpacker.h"
#include "Packages/Tollwick/Installation.h"
#include "Packages/Tollwick/ReleaseManifest.h"
#include "Packages/Tollwick/TollwickErrors.h"
#include "Platform/Security/Crypto.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::tollwick;

namespace {
// Gives empty bytes when the file cannot be opened, so a missing file shows up as a failed check
// in the caller.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    // Also false when the program could not be started, not just after the 60 seconds.
    if (!process.waitForFinished(60000))
        return false;
    if (output)
        *output = process.readAllStandardOutput();
    if (process.exitCode() != 0)
        ADD_FAILURE() << program.toStdString() << ": " << process.readAllStandardError().toStdString();
    // An exit code means nothing after a crash, so the exit status has to be normal as well.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}
} // namespace

TEST(MakeRelease, SignsAReleaseTheUpdaterAccepts)
{
    if (QStandardPaths::findExecutable("openssl").isEmpty())
        GTEST_SKIP() << "the openssl tool is not installed";
    QTemporaryDir dir;
    const QString key = dir.filePath("release-key.pem");
    ASSERT_TRUE(run("openssl", { "genpkey", "-algorithm", "ed25519", "-out", key }));
    const QString binary = dir.filePath("velmora");
    QFile file(binary);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\necho velmora\n");
    // Closing flushes the buffered bytes; the script, another process, would otherwise find an
    // incomplete file.
    file.close();
    const QString out = dir.filePath("out");
    // A program without its plugins would lack the features they carry: no release is made of it.
    QProcess refused;
    // Started directly because run would record the expected nonzero exit as a test failure.
    refused.start(VELMORA_SOURCE_DIR "/scripts/make-release",
        { key, "--binary", binary, "--version", "1.2.0", "--out", out });
    ASSERT_TRUE(refused.waitForFinished(60000));
    EXPECT_NE(refused.exitCode(), 0);
    EXPECT_TRUE(refused.readAllStandardError().contains("--plugins"));
    EXPECT_FALSE(QFileInfo::exists(out + "/Velmora-linux-x86_64-1.2.0.tar.xz"));

    const QString plugins = dir.filePath("plugins");
    ASSERT_TRUE(QDir().mkdir(plugins));
    QFile plugin(plugins + "/velmora-video.so");
    ASSERT_TRUE(plugin.open(QIODevice::WriteOnly));
    plugin.write("plugin");
    plugin.close();
    QByteArray output;
    ASSERT_TRUE(run(VELMORA_SOURCE_DIR "/scripts/make-release",
        { key, "--binary", binary, "--plugins", plugins, "--version", "1.2.0", "--out", out }, &output));

    // The label is 12 characters long, and everything after it is decoded, so the key must be the
    // last thing the script prints.
    const QByteArray publicKey
        = QByteArray::fromBase64(output.mid(output.indexOf("public key: ") + 12).trimmed());
    const QString base = out + "/Velmora-linux-x86_64-1.2.0";
    const auto verified = verifyManifest(
        readAll(base + ".manifest.json"), readAll(base + ".manifest.json.sig"), { publicKey });
    EXPECT_EQ(verified.manifest.version, "1.2.0");
    const QByteArray tarball = readAll(base + ".tar.xz");
    // Size and hash tie the signed manifest to this very tarball.
    EXPECT_EQ(verified.manifest.size, tarball.size());
    EXPECT_EQ(verified.manifest.sha256, security::sha256(tarball));
    // The same manifest and signature must fail with no trusted key and, below, with an unrelated
    // one: a valid signature counts only if its key is trusted.
    EXPECT_THROW(verifyManifest(readAll(base + ".manifest.json"), readAll(base + ".manifest.json.sig"), {}),
        UpdaterError);
    EXPECT_THROW(verifyManifest(readAll(base + ".manifest.json"), readAll(base + ".manifest.json.sig"),
                     { security::ed25519::generateKeyPair().publicKey }),
        UpdaterError);

    const QString unpacked = dir.filePath("unpacked");
    ASSERT_TRUE(QDir().mkdir(unpacked));
    unpackArchive(base + ".tar.xz", unpacked);
    const auto info = BundleInfo::read(unpacked + "/Velmora");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, "1.2.0");
    EXPECT_TRUE(info->updatable);
    // The unpacked release names the key it was signed with, which its updates must be signed with too.
    EXPECT_EQ(info->signedBy, verified.identity);
    // The installation must report the same identity as the bundle file, since later updates are
    // held to it.
    EXPECT_EQ(Installation::at(unpacked + "/Velmora", info->id).releaseIdentity(), verified.identity);
    EXPECT_TRUE(QFileInfo(unpacked + "/Velmora/bin/velmora").isExecutable());
    EXPECT_EQ(readAll(unpacked + "/Velmora/lib/velmora/velmora-video.so"), "plugin");
}
