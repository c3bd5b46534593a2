#include "Velmora/Bots/EmojiManager.h"

#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Worker.h"

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>
#include <QThread>

#include <cstdio>

namespace velmora::bots {

EmojiManager::EmojiManager(QString path)
    : m_path(std::move(path))
{
    // Readers and the delivery of the list are on the main thread, whoever made the manager.
    if (auto* app = QCoreApplication::instance(); app && thread() != app->thread())
        moveToThread(app->thread());
}

EmojiManager::~EmojiManager() = default;

EmojiManager& EmojiManager::shared()
{
    // A function-local static is made once, and concurrent first uses wait for it.
    static EmojiManager* const manager = [] {
        auto* created = new EmojiManager();
        created->loadEmojis();
        return created;
    }();
    return *manager;
}

std::optional<Emoji> EmojiManager::randomEmoji() const
{
    if (m_emojis.isEmpty())
        return std::nullopt;
    return m_emojis.at(qsizetype(QRandomGenerator::global()->bounded(quint32(m_emojis.size()))));
}

std::optional<Emoji> EmojiManager::emoji(const QString& emoji) const
{
    for (const Emoji& entry : m_emojis) {
        if (entry.emoji == emoji)
            return entry;
    }
    return std::nullopt;
}

void EmojiManager::loadEmojis()
{
    if (m_loading)
        return;
    m_loading = true;
    foundation::runOnWorker(
        foundation::Worker::General, this,
        [path = m_path] {
            QList<Emoji> emojis;
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                // The program runs on without emoji; the icon button and the picker cope with none.
                std::fprintf(stderr, "Emoji catalogue %s cannot be read (%s); no emoji are offered.\n",
                    qPrintable(path), qPrintable(file.errorString()));
            } else {
                const QByteArray data = file.readAll();
                foundation::diag(QStringLiteral("load data from json %1 bytes").arg(data.size()));
                QString error;
                if (auto decoded = decodeEmojis(data, &error))
                    emojis = std::move(*decoded);
                else
                    std::fprintf(stderr, "Emoji catalogue %s is not valid (%s); no emoji are offered.\n",
                        qPrintable(path), qPrintable(error));
            }
            foundation::diag(QStringLiteral("load emojis %1").arg(emojis.size()));
            return emojis;
        },
        [this](const foundation::Outcome<QList<Emoji>>& emojis) {
            // A load that failed outright leaves no emoji, as an unreadable catalogue does.
            deliver(emojis ? emojis.value() : QList<Emoji>());
        },
        foundation::AtProgramEnd::Drop);
}

void EmojiManager::deliver(const QList<Emoji>& emojis)
{
    m_emojis = emojis;
    m_loaded = true;
    Q_EMIT loaded();
}

} // namespace velmora::bots
