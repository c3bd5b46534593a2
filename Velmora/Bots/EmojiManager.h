#pragma once

#include "Velmora/Bots/Emoji.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace velmora::bots {

// The emoji catalogue of the program, loaded once from the shipped table. The file is read and
// decoded on a worker thread and the list handed to the main thread; until then (and for good when
// the table is missing or broken) the catalogue is empty. Readers use it on the main thread.
class EmojiManager : public QObject {
    Q_OBJECT
public:
    static inline const QString kResourcePath = QStringLiteral(":/velmora/emoji/emoji_metadata.json");

    // A manager that loads `path` (call loadEmojis()). Lives on the main thread whichever thread
    // makes it.
    explicit EmojiManager(QString path = kResourcePath);
    ~EmojiManager() override;

    // The process-wide catalogue, made and set loading on first use; safe to call first from any
    // thread (the start-up touches it on a worker).
    static EmojiManager& shared();

    const QList<Emoji>& emojis() const { return m_emojis; }
    // An entry drawn uniformly at random; none while the catalogue is empty.
    std::optional<Emoji> randomEmoji() const;
    // The first entry whose emoji text equals `emoji` exactly.
    std::optional<Emoji> emoji(const QString& emoji) const;

    // Starts reading the table; returns at once. A second call does nothing.
    void loadEmojis();
    bool isLoaded() const { return m_loaded; }

Q_SIGNALS:
    // The load finished (the list may be empty). Main thread.
    void loaded();

private:
    void deliver(const QList<Emoji>& emojis);

    QString m_path;
    QList<Emoji> m_emojis;
    bool m_loading = false;
    bool m_loaded = false;
};

} // namespace velmora::bots
