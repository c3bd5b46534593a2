#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QThread;

namespace velmora::widgets {

namespace detail {
class MathWorker;
}

// TeX to SVG with MathJax, run in a QJSEngine on one worker thread that starts with the first
// formula (loading MathJax takes about half a second and some 50 MB, which a chat without math
// never pays). Results are cached by formula and display mode. Main thread only.
class MathTypesetter : public QObject {
    Q_OBJECT
public:
    enum class Status { Pending, Ready, Failed };
    struct Result {
        Status status = Status::Pending;
        QByteArray svg; // MathJax's own markup; see fixMathSvgForQt
    };

    static MathTypesetter& shared();

    // `script` defines velmoraTexToSvg(tex, display); empty means the bundled MathJax.
    explicit MathTypesetter(QString script = {}, QObject* parent = nullptr);
    ~MathTypesetter() override;

    // The cached result; a formula met for the first time is queued and reported Pending.
    Result typeset(const QString& tex, bool display);

    // A formula that runs longer is stopped and stays text.
    void setTimeLimit(std::chrono::milliseconds limit);
    static constexpr qsizetype kMaxFormulaLength = 2000;

    bool isStarted() const { return m_thread != nullptr; }
    int pendingCount() const { return m_pending; }

Q_SIGNALS:
    // A queued formula is ready or failed; documents showing it rebuild themselves.
    void formulaFinished(const QString& tex, bool display);

private:
    void start();
    void finish(const QString& key, const QString& tex, bool display, const QByteArray& svg);

    QString m_script;
    QThread* m_thread = nullptr;
    detail::MathWorker* m_worker = nullptr;
    std::chrono::milliseconds m_timeLimit { 3000 };
    QHash<QString, Result> m_cache;
    int m_pending = 0;
};

} // namespace velmora::widgets
