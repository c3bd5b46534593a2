#pragma once

#include "tests/fakes/FakeChatCompletionsServer.h"

namespace velmora::bench {

// The stream of an answer: `pieceSize` characters per delta, `perWrite` deltas per write, each write
// `gapMs` after the one before.
test::FakeChatCompletionsServer::Script answerScript(
    const QString& answer, int pieceSize, int perWrite, int gapMs = 0);

} // namespace velmora::bench
