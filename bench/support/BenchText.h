#pragma once

// Texts the benchmarks store and stream. Each is the same for the same arguments in every run and
// every benchmark, so that figures stay comparable across runs and between benchmarks.

#include <QString>

namespace velmora::bench {

// `length` characters of plain words; `seed` picks where in the words it starts.
QString filler(int length, int seed);

// Ordinary Markdown prose: paragraphs of sentences with bold words and inline code.
QString markdownProse(qsizetype length);

// Prose as a model streams it: sentences on lines of their own, each line ending with a line break,
// one falling on every `pieceLength`-th character, so that each piece of that length ends with a line
// break, as does the whole text.
QString proseLines(qsizetype length, qsizetype pieceLength);

} // namespace velmora::bench
