// Loads a plugin the way the program does, from wherever this file was copied to, and prints what it
// found: "folder: …", then "highlighted: <html>" or "failed: <why>", then what asking the formula
// engine's plugin for the highlighter gives ("mismatch: <why>").
#include "Platform/Foundation/Plugins.h"
#include "Platform/Plugins/SourceHighlighter.h"

#include <QCoreApplication>

#include <cstdio>

using namespace velmora;

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    std::printf("folder: %s\n", qPrintable(foundation::Plugins::folder()));
    QString whyNot;
    auto* highlighter
        = foundation::Plugins::load<plugins::SourceHighlighter>(plugins::kSourceHighlighterPlugin, &whyNot);
    if (highlighter) {
        QString error;
        const auto html
            = highlighter->highlight(QStringLiteral("int x;"), QStringLiteral("cpp.lang"), &error);
        std::printf("highlighted: %s\n", qPrintable(html.value_or(error)));
    } else {
        std::printf("failed: %s\n", qPrintable(whyNot));
    }
    QString mismatch;
    if (!foundation::Plugins::load<plugins::SourceHighlighter>("velmora-scriptengine", &mismatch))
        std::printf("mismatch: %s\n", qPrintable(mismatch));
    return 0;
}
