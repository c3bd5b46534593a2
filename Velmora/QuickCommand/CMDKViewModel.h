#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace velmora::modelaccess {
class DataTask;
}

namespace velmora::quickcommand {

// The quick command panel's state and logic: an instruction and a context (the text to rewrite) go to
// a model, the answer streams into `result`, the rewrite is cut out of it between the selection
// markers, and `diffLines` shows the change from the context to the rewrite line by line.
//
// The rows are computed off the main thread: a long context against a long answer costs far more than
// one streamed piece, so while an answer streams the rows follow it at most every 50 ms, one
// computation at a time, always for the newest text. Every row set shown is exact for the text it was
// computed from, and the rows of the whole answer follow a moment after its end.
class CMDKViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString command READ command WRITE setCommand NOTIFY commandChanged)
    Q_PROPERTY(QString nextCommand READ nextCommand WRITE setNextCommand NOTIFY nextCommandChanged)
    Q_PROPERTY(QString context READ context WRITE setContext NOTIFY contextChanged)
    Q_PROPERTY(QString result READ result NOTIFY resultChanged)
    Q_PROPERTY(bool generating READ generating NOTIFY generatingChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    Q_PROPERTY(bool incomplete READ incomplete NOTIFY incompleteChanged)
public:
    enum class DiffType { Insert, Delete, Equal };
    struct DiffString {
        QString string;
        DiffType type = DiffType::Equal;
        friend bool operator==(const DiffString&, const DiffString&) = default;
    };

    explicit CMDKViewModel(QObject* parent = nullptr);
    ~CMDKViewModel() override;

    QString command() const { return m_command; }
    void setCommand(const QString& command);
    QString nextCommand() const { return m_nextCommand; }
    void setNextCommand(const QString& nextCommand);
    QString context() const { return m_context; }
    void setContext(const QString& context);
    QString result() const { return m_result; }
    const QList<DiffString>& diffLines() const { return m_diffLines; }
    bool generating() const { return m_generating; }
    // Why the last submission failed (the client's error text), shown in the panel; empty otherwise.
    QString errorText() const { return m_errorText; }
    // The answer broke off before its end: what arrived is shown but cannot be applied.
    bool incomplete() const { return m_incomplete; }
    // An answer that Apply and Copy may use: complete, with a rewrite in it.
    bool canApply() const;

    // Back to the empty panel; a running answer is stopped.
    Q_INVOKABLE void reset();
    // The rewrite cut out of `result` (empty when it holds none).
    QString extractSelection() const;
    // Recomputes the rows from `context` and `result` (off the main thread; `diffLinesChanged` follows).
    void computeDiffLines();
    // Submits the instruction, joined with the follow-up, and streams the answer. A running answer is
    // stopped first.
    Q_INVOKABLE void handleCommand();

    // The rewrite between the markers of `answer`, and the rows of the change from `context` to it;
    // none when the answer holds no start marker. Pure; any thread.
    static QString extractSelection(const QString& answer);
    static std::optional<QList<DiffString>> rows(const QString& context, const QString& answer);
    // The rows of the change from the source lines to the target lines.
    static QList<DiffString> mergeRows(const QStringList& source, const QStringList& target);
    // Splits at every character of the Unicode newline set, each a separator of its own.
    static QStringList splitLines(const QString& text);

    // Puts the model in a state of the stream without a server: an answer so far and whether it is
    // still arriving.
    void setAnswerForTesting(const QString& result, bool generating, bool incomplete = false);
    // One piece of a streamed answer, and its end, as a stream delivers them (benchmarks feed these).
    void streamPieceForTesting(const QString& piece) { appendResult(piece); }
    void endStreamForTesting()
    {
        setGenerating(false);
        computeDiffLines();
    }

Q_SIGNALS:
    void commandChanged();
    void nextCommandChanged();
    void contextChanged();
    void resultChanged();
    void diffLinesChanged();
    void generatingChanged();
    void errorTextChanged();
    void incompleteChanged();

public:
    struct Run; // one submission, from its request to the end of its answer

private:
    void setResult(const QString& result);
    void appendResult(const QString& piece);
    void setGenerating(bool generating);
    void setErrorText(const QString& text);
    void setIncomplete(bool incomplete);
    void stopRun();
    void runStream(std::shared_ptr<Run> run);
    void scheduleRows(bool now);
    void startRows();
    void rowsComputed(quint64 generation, const QList<DiffString>& rows);

    QString m_command;
    QString m_nextCommand;
    QString m_context;
    QString m_result;
    bool m_hasStartMarker = false; // whether m_result holds the start marker
    QList<DiffString> m_diffLines;
    bool m_generating = false;
    QString m_errorText;
    bool m_incomplete = false;
    std::shared_ptr<Run> m_run;
    quint64 m_nextRunId = 1;

    // Row computation: `m_generation` changes whenever results in flight no longer apply (reset).
    quint64 m_generation = 0;
    bool m_computing = false;
    bool m_rowsWanted = false;
    quint64 m_throttleTimer = 0;
    std::chrono::milliseconds m_lastStart { -1000 };
};

} // namespace velmora::quickcommand
