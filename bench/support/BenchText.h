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

// Answers dense in line breaks, as a model caught in a loop sends them; each `length` characters
// long and ending with a line break.
// Empty lines only.
QString blankLines(qsizetype length);
// Lines of one to eight blanks (spaces, now and then a tab).
QString whitespaceLines(qsizetype length);
// A long listing of very short lines: "xx" on each.
QString shortLines(qsizetype length);

} // namespace velmora::bench
