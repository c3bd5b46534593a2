/*
 * Cuts an answer into pieces, wraps each as a stream chunk and groups the chunks into timed writes
 * for the fake chat server.
 */
#include "bench/support/AnswerScript.h"

namespace velmora::bench {

using test::FakeChatCompletionsServer;

FakeChatCompletionsServer::Script answerScript(const QString& answer, int pieceSize, int perWrite, int gapMs)
{
    FakeChatCompletionsServer::Script script;
    script.headers = { { "Content-Type", "text/event-stream" } };
    QByteArray batch;
    int inBatch = 0;
    for (qsizetype i = 0; i < answer.size(); i += pieceSize) {
        batch += FakeChatCompletionsServer::chunk(answer.mid(i, pieceSize));
        if (++inBatch == perWrite) {
            script.steps.append({ gapMs, batch });
            batch.clear();
            inBatch = 0;
        }
    }
    // A last, incomplete batch shares its write with the end marker, so an empty answer still
    // gives one step.
    batch += "data: [DONE]\n\n";
    script.steps.append({ gapMs, batch });
    return script;
}

} // namespace velmora::bench
