#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QThread;
class QTimer;

namespace velmora::widgets {

namespace detail {
class MathWorker;
struct StoredFormulas;
} // namespace detail

// TeX to SVG with MathJax, run in a QJSEngine on one worker thread that starts with the first
// formula (loading MathJax takes about half a second and some 50 MB, which a chat without math
// never pays; the engine itself is a plugin loaded then). Results are cached by formula and display mode.
// Main thread only.
//
// With a cache file, the formulas typeset before are kept there between runs, so the history
// shows them typeset as soon as the file is read (on a worker, from construction) instead of as TeX
// until MathJax has loaded. The file belongs to one version of the typesetter (a digest of its
// script): another version starts afresh. It holds the most recently shown formulas up to
// kMaxCacheFileBytes.
class MathTypesetter : public QObject {
    Q_OBJECT
public:
    enum class Status { Pending, Ready, Failed };
    struct Result {
        Status status = Status::Pending;
        QByteArray svg; // MathJax's own markup; see fixMathSvgForQt
    };

    static MathTypesetter& shared();

    // `script` defines velmoraTexToSvg(tex, display); empty means the bundled MathJax. `cacheFile`
    // empty keeps the results in memory only.
    explicit MathTypesetter(QString script = {}, QString cacheFile = {}, QObject* parent = nullptr);
    ~MathTypesetter() override;

    // The cached result; a formula met for the first time is queued and reported Pending.
    Result typeset(const QString& tex, bool display);

    // A formula that runs longer is stopped and stays text.
    void setTimeLimit(std::chrono::milliseconds limit);
    static constexpr qsizetype kMaxFormulaLength = 2000;
    static constexpr qsizetype kMaxCacheFileBytes = 4 * 1024 * 1024;
    // Writes the cache file now when new formulas are not in it yet (they are written a little
    // after they are made, and when the typesetter goes).
    void saveCache();

    bool isStarted() const { return m_thread != nullptr; }
    int pendingCount() const { return m_pending; }

Q_SIGNALS:
    // A queued formula is ready or failed; documents showing it rebuild themselves.
    void formulaFinished(const QString& tex, bool display);

private:
    void start();
    // Hands the formula to MathJax.
    void queue(const QString& key, const QString& tex, bool display);
    void finish(const QString& key, const QString& tex, bool display, const QByteArray& svg);
    const QByteArray& version();
    // The cache file's formulas, read on a worker; the formulas asked for meanwhile are answered now.
    void cacheRead(detail::StoredFormulas file);
    bool takeStored(const QString& key);

    QString m_script;
    QString m_cacheFile;
    QByteArray m_version;
    QThread* m_thread = nullptr;
    detail::MathWorker* m_worker = nullptr;
    std::chrono::milliseconds m_timeLimit { 3000 };
    QHash<QString, Result> m_cache;
    // The cache file's formulas not asked for yet in this run, checked when first asked for.
    QHash<QString, QByteArray> m_stored;
    // When each ready formula was last asked for, so the file keeps the recent ones.
    QHash<QString, quint64> m_lastUse;
    quint64 m_useClock = 0;
    // The cache file is being read on a worker: formulas asked for meanwhile wait for it (key, TeX,
    // display), and nothing is written to the file before it has been read.
    bool m_cacheReading = false;
    struct Waiting {
        QString key;
        QString tex;
        bool display = false;
    };
    QList<Waiting> m_waitingForCache;
    bool m_cacheDirty = false;
    QTimer* m_saveTimer = nullptr;
    int m_pending = 0;
};

} // namespace velmora::widgets
