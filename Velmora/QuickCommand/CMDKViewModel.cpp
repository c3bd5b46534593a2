#include "Velmora/QuickCommand/CMDKViewModel.h"

#include "Platform/Desktop/Desktop.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Worker.h"
#include "Velmora/Bots/RewritePrompt.h"
#include "Velmora/Diff/StringArray.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/QuickCommand/FailureText.h"
#include "Velmora/Storage/ConversationViewModel.h"

#include <QCoreApplication>
#include <QPointer>

#include <QCoroTask>

namespace velmora::quickcommand {

using foundation::diag;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kRowsInterval = 50ms;

bool isNewline(QChar c)
{
    switch (c.unicode()) {
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0085:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

QString trimNewlines(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isNewline(text[begin]))
        ++begin;
    while (end > begin && isNewline(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin).toString();
}

struct Markers {
    qsizetype start = -1; // just after the start marker
    qsizetype end = -1; // at the end marker, or the end of the answer
};

// The end marker counts only after the start marker: one that stands before it (an answer that quotes
// the markers in the wrong order) would give a reversed range.
std::optional<Markers> findMarkers(const QString& answer)
{
    const qsizetype start = answer.indexOf(bots::kSelectionStartMarker);
    if (start < 0)
        return std::nullopt;
    Markers markers;
    markers.start = start + bots::kSelectionStartMarker.size();
    const qsizetype end = answer.indexOf(bots::kSelectionEndMarker, markers.start);
    markers.end = end < 0 ? answer.size() : end;
    return markers;
}

// What the panel shows for a failed submission: the client's own text.
QString describeFailure(const std::exception_ptr& error, QString* forLog)
{
    return failureText(error, forLog, foundation::L(QStringLiteral("quick_command_failed")));
}

} // namespace

// One submission, from the request to the end of its answer.
struct CMDKViewModel::Run {
    quint64 id = 0;
    std::shared_ptr<modelaccess::ChatGPTAPI> api;
    // The request's cancel handle, made before the send: a stop while the key is still being read
    // (behind the keyring's unlock prompt) must keep the text from going out once it is read.
    std::shared_ptr<modelaccess::DataTask> task = std::make_shared<modelaccess::DataTask>();
    std::shared_ptr<modelaccess::ChatStream> stream;
    std::unique_ptr<QObject> receiver; // the stream's connections go with it
    bool ended = false;
};

namespace {

QCoro::Task<> streamRun(QPointer<CMDKViewModel> self, std::shared_ptr<CMDKViewModel::Run> run,
    QString userPrompt,
    std::function<void(CMDKViewModel&, const std::shared_ptr<CMDKViewModel::Run>&,
        std::shared_ptr<modelaccess::ChatStream>, std::exception_ptr)>
        started)
{
    std::shared_ptr<modelaccess::ChatStream> stream;
    std::exception_ptr failure;
    try {
        auto send = run->api->sendMessageTextStream(userPrompt, run->task);
        stream = co_await std::move(send);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || run->ended) {
        // Replaced or reset while the request was being made.
        if (stream)
            stream->cancel();
        co_return;
    }
    started(*self, run, std::move(stream), failure);
}

} // namespace

CMDKViewModel::CMDKViewModel(QObject* parent)
    : QObject(parent)
{
}

CMDKViewModel::~CMDKViewModel()
{
    stopRun();
    desktop::Desktop::shared().scheduler().cancel(m_throttleTimer);
}

void CMDKViewModel::setCommand(const QString& command)
{
    if (m_command == command)
        return;
    m_command = command;
    emit commandChanged();
}

void CMDKViewModel::setNextCommand(const QString& nextCommand)
{
    if (m_nextCommand == nextCommand)
        return;
    m_nextCommand = nextCommand;
    emit nextCommandChanged();
}

void CMDKViewModel::setContext(const QString& context)
{
    m_context = context;
    emit contextChanged();
    computeDiffLines();
}

void CMDKViewModel::setResult(const QString& result)
{
    m_result = result;
    m_hasStartMarker = m_result.contains(bots::kSelectionStartMarker);
    emit resultChanged();
    computeDiffLines();
}

void CMDKViewModel::appendResult(const QString& piece)
{
    const qsizetype before = m_result.size();
    m_result += piece;
    if (!m_hasStartMarker) {
        // Only the new text and the end of the old can complete the marker: each piece costs its own
        // length, not the answer's.
        const qsizetype from = std::max<qsizetype>(0, before - bots::kSelectionStartMarker.size() + 1);
        m_hasStartMarker = QStringView(m_result).sliced(from).contains(bots::kSelectionStartMarker);
    }
    emit resultChanged();
    computeDiffLines();
}

void CMDKViewModel::setGenerating(bool generating)
{
    if (m_generating == generating)
        return;
    m_generating = generating;
    emit generatingChanged();
}

void CMDKViewModel::setErrorText(const QString& text)
{
    if (m_errorText == text)
        return;
    m_errorText = text;
    emit errorTextChanged();
}

void CMDKViewModel::setIncomplete(bool incomplete)
{
    if (m_incomplete == incomplete)
        return;
    m_incomplete = incomplete;
    emit incompleteChanged();
}

bool CMDKViewModel::canApply() const
{
    return !m_result.isEmpty() && !m_generating && !m_incomplete;
}

QStringList CMDKViewModel::splitLines(const QString& text)
{
    QStringList lines;
    qsizetype from = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isNewline(text[i])) {
            lines.append(text.sliced(from, i - from));
            from = i + 1;
        }
    }
    lines.append(text.sliced(from));
    return lines;
}

QString CMDKViewModel::extractSelection(const QString& answer)
{
    const std::optional<Markers> markers = findMarkers(answer);
    if (!markers)
        return {};
    diag(QStringLiteral("startIndex: %1, endIndex: %2").arg(markers->start).arg(markers->end));
    return trimNewlines(QStringView(answer).sliced(markers->start, markers->end - markers->start));
}

QString CMDKViewModel::extractSelection() const
{
    return extractSelection(m_result);
}

std::optional<QList<CMDKViewModel::DiffString>> CMDKViewModel::rows(
    const QString& context, const QString& answer)
{
    if (!findMarkers(answer))
        return std::nullopt;
    return mergeRows(splitLines(context), splitLines(extractSelection(answer)));
}

QList<CMDKViewModel::DiffString> CMDKViewModel::mergeRows(
    const QStringList& source, const QStringList& target)
{
    const diff::Diff difference = diff::diff(source, target);
    if (foundation::lcContent().isDebugEnabled()) {
        std::string described;
        for (const diff::DiffElement& element : difference.elements)
            described += element.debugDescription();
        qCDebug(foundation::lcContent).noquote()
            << "quick command difference" << QString::fromStdString(described);
    }

    // Walk the source lines, the target lines and the edits together: unchanged lines between edits
    // appear once, deletions show the source line, insertions the target line.
    QList<DiffString> result;
    const qsizetype n = source.size();
    const qsizetype m = target.size();
    const auto& elements = difference.elements;
    result.reserve(n + m);
    qsizetype i = 0;
    qsizetype j = 0;
    size_t e = 0;
    while (i < n) {
        if (e == elements.size()) {
            for (; i < n; ++i, ++j)
                result.append({ source[i], DiffType::Equal });
            break;
        }
        const diff::DiffElement& element = elements[e];
        const qsizetype k = qsizetype(element.at);
        if (element.isInsert()) {
            if (j < k) {
                result.append({ source[i], DiffType::Equal });
                ++i;
                ++j;
            } else {
                result.append({ target[k], DiffType::Insert });
                ++j;
                ++e;
            }
        } else {
            if (i < k) {
                result.append({ source[i], DiffType::Equal });
                ++i;
                ++j;
            } else {
                result.append({ source[k], DiffType::Delete });
                ++i;
                ++e;
            }
        }
    }
    for (; j < m; ++j)
        result.append({ target[j], DiffType::Insert });
    return result;
}

void CMDKViewModel::computeDiffLines()
{
    // Without a start marker the rows stay as they are: nothing to compute.
    if (!m_hasStartMarker)
        return;
    scheduleRows(!m_generating);
}

void CMDKViewModel::scheduleRows(bool now)
{
    m_rowsWanted = true;
    if (m_computing)
        return; // picked up when the running computation ends, with the newest text
    desktop::Scheduler& scheduler = desktop::Desktop::shared().scheduler();
    const std::chrono::milliseconds since = scheduler.now() - m_lastStart;
    if (now || since >= kRowsInterval) {
        startRows();
        return;
    }
    if (!m_throttleTimer)
        m_throttleTimer = scheduler.after(kRowsInterval - since, this, [this] {
            m_throttleTimer = 0;
            startRows();
        });
}

void CMDKViewModel::startRows()
{
    if (!m_rowsWanted || m_computing)
        return;
    desktop::Scheduler& scheduler = desktop::Desktop::shared().scheduler();
    scheduler.cancel(m_throttleTimer);
    m_throttleTimer = 0;
    m_rowsWanted = false;
    m_computing = true;
    m_lastStart = scheduler.now();
    const quint64 generation = m_generation;
    // Both texts are shared, not copied: the next appended piece detaches the answer once.
    foundation::runOnWorker(
        foundation::Worker::General, this,
        [context = m_context, answer = m_result] { return rows(context, answer); },
        [this, generation](const foundation::Outcome<std::optional<QList<DiffString>>>& computed) {
            m_computing = false;
            if (computed && computed.value() && generation == m_generation) {
                m_diffLines = *computed.value();
                emit diffLinesChanged();
            }
            if (m_rowsWanted)
                scheduleRows(!m_generating);
        },
        foundation::AtProgramEnd::Drop);
}

void CMDKViewModel::setAnswerForTesting(const QString& result, bool generating, bool incomplete)
{
    setGenerating(generating);
    setIncomplete(incomplete);
    setResult(result);
}

void CMDKViewModel::reset()
{
    setCommand(QString());
    setNextCommand(QString());
    m_context.clear();
    emit contextChanged();
    m_result.clear();
    m_hasStartMarker = false;
    emit resultChanged();
    // Rows still being computed belong to what was just thrown away.
    ++m_generation;
    m_rowsWanted = false;
    desktop::Desktop::shared().scheduler().cancel(m_throttleTimer);
    m_throttleTimer = 0;
    if (!m_diffLines.isEmpty()) {
        m_diffLines.clear();
        emit diffLinesChanged();
    }
    setGenerating(false);
    setErrorText(QString());
    setIncomplete(false);
    stopRun();
}

void CMDKViewModel::stopRun()
{
    if (!m_run)
        return;
    std::shared_ptr<Run> run = std::move(m_run);
    if (run->ended)
        return; // its answer has ended already
    run->ended = true;
    run->receiver.reset();
    if (run->stream)
        run->stream->cancel();
    else
        run->task->cancel();
}

void CMDKViewModel::handleCommand()
{
    diag(QStringLiteral("handleCommand"));
    setCommand(m_command + QLatin1Char(' ') + m_nextCommand);
    setNextCommand(QString());
    const bots::RewritePrompt prompt = bots::buildRewritePrompt(m_context, m_command);

    // Two answers must never interleave in one result: the running one stops here.
    stopRun();
    auto run = std::make_shared<Run>();
    run->id = m_nextRunId++;
    storage::GPTConversation bot = storage::makeDefaultAgent();
    try {
        run->api = storage::makeChatAPI(bot);
    } catch (...) {
        QString forLog;
        setErrorText(describeFailure(std::current_exception(), &forLog));
        diag(QStringLiteral("[QuickCommand] no client: %1").arg(forLog));
        return;
    }
    if (!run->api) {
        setErrorText(foundation::L(QStringLiteral("quick_command_failed")));
        return;
    }
    run->api->systemPrompt = prompt.systemPrompt;
    m_run = run;
    streamRun(QPointer<CMDKViewModel>(this), run, prompt.userPrompt,
        [](CMDKViewModel& self, const std::shared_ptr<Run>& started,
            std::shared_ptr<modelaccess::ChatStream> stream, std::exception_ptr failure) {
            if (self.m_run != started)
                return;
            if (failure) {
                QString forLog;
                self.setErrorText(describeFailure(failure, &forLog));
                diag(QStringLiteral("[QuickCommand] request failed: %1").arg(forLog));
                self.m_run.reset();
                return;
            }
            started->stream = stream;
            self.setErrorText(QString());
            self.setIncomplete(false);
            self.setGenerating(true);
            self.setResult(QString());
            started->receiver = std::make_unique<QObject>();
            QObject* receiver = started->receiver.get();
            CMDKViewModel* model = &self;
            // The run owns the stream and the stream these connections: a weak reference breaks the ring.
            std::weak_ptr<Run> weak = started;
            auto isCurrent = [model, weak] {
                const std::shared_ptr<Run> run = weak.lock();
                return run && model->m_run == run && !run->ended;
            };
            // The run stays with the model after its end: releasing it here would delete the stream
            // while the stream is still emitting.
            auto end = [weak] {
                if (const std::shared_ptr<Run> run = weak.lock())
                    run->ended = true;
            };
            QObject::connect(stream.get(), &modelaccess::ChatStream::textReceived, receiver,
                [model](const QString& piece) { model->appendResult(piece); });
            QObject::connect(
                stream.get(), &modelaccess::ChatStream::finished, receiver, [model, isCurrent, end] {
                    if (!isCurrent())
                        return;
                    end();
                    model->setGenerating(false);
                    model->computeDiffLines();
                });
            QObject::connect(stream.get(), &modelaccess::ChatStream::failed, receiver,
                [model, isCurrent, end](const std::exception_ptr& error) {
                    if (!isCurrent())
                        return;
                    end();
                    QString forLog;
                    model->setErrorText(describeFailure(error, &forLog));
                    diag(QStringLiteral("[QuickCommand] stream broke off: %1").arg(forLog));
                    model->setIncomplete(true);
                    model->setGenerating(false);
                    model->computeDiffLines();
                });
        });
}

} // namespace velmora::quickcommand
