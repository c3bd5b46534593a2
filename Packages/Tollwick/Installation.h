#pragma once

#include "Packages/Tollwick/SemanticVersion.h"

#include <QString>

#include <functional>
#include <optional>

namespace velmora::tollwick {

// "bundle.json" at the top of an application folder.
struct BundleInfo {
    QString id;
    QString version;
    QString executable; // relative to the folder, inside it
    bool updatable = false;
    // The trusted key ("ed25519:<hex>") that verified this release's manifest, recorded when it was
    // installed; empty for a folder that no signed release put there (a program built from a tree).
    QString signedBy;

    static constexpr const char* kFileName = "bundle.json";
    // nullopt when the file is missing, not JSON, or its executable is not a relative path that
    // stays inside the folder.
    static std::optional<BundleInfo> read(const QString& folder);
    QByteArray encode() const;
};

// Where the running program lives and whether the updater may replace it.
class Installation {
public:
    // The folder of /proc/self/exe that carries our bundle.json naming that executable.
    static Installation locateRunning(const QString& bundleId);
    // The folder given (tests, tools).
    static Installation at(const QString& folder, const QString& bundleId);

    QString folder() const { return m_folder; }
    QString prefix() const; // the folder that holds it
    const std::optional<BundleInfo>& bundle() const { return m_bundle; }
    // Empty when the updater may replace the folder, else why not (an English sentence for logs;
    // the view shows its own text for managedReasonKey()).
    QString managedReason() const { return m_managedReason; }
    QString managedReasonKey() const { return m_managedReasonKey; }
    bool isUpdatable() const { return m_managedReason.isEmpty(); }
    // The key that verified the installed release: what an update must be signed with.
    std::optional<QString> releaseIdentity() const;
    // The bundle's version; for a folder without one, the given fallback (the build's version).
    SemanticVersion version(const QString& fallback) const;

    // A fresh folder (mode 0700) beside the installation, on its file system.
    QString createStaging() const;
    // Removes staging folders left by earlier runs, and finishes or undoes a swap that a crash
    // interrupted, so that the installation is whole.
    void recoverAndPurge() const;
    static QString stagingPattern() { return QStringLiteral(".velmora-update-"); }
    QString journalPath() const;

private:
    QString m_folder;
    std::optional<BundleInfo> m_bundle;
    QString m_managedReason;
    QString m_managedReasonKey;
};

// Steps of replacing the installation, so tests can make each of them fail.
enum class InstallStep { Exchange, MoveAside, MoveIntoPlace, Launch };

struct SwapOptions {
    bool forceJournal = false; // take the rename-aside road even where the exchange works
    std::function<void(InstallStep)> beforeStep; // may throw to stand for a failure
};

// Puts `newFolder` in the place of `installed` in one step where the file system can
// (renameat2 RENAME_EXCHANGE), else by renaming aside under a journal. Afterwards `newFolder`
// holds the old installation. Throws, with the installation whole and old, when it fails.
void swapFolders(const QString& installed, const QString& newFolder, const QString& journal,
    const SwapOptions& options = {});

} // namespace velmora::tollwick
