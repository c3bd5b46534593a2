/*
 * Checks two passes over SVG text: fixMathSvgForQt, judged mainly by the pixels Qt paints from its
 * output, and sanitizeSvg, judged by which strings survive. The first test goes through render,
 * which rasterises the SVG with QSvgRenderer; the second searches the returned bytes and draws
 * nothing.
 */
#include "Platform/Widgets/Markdown/SvgSanitizer.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

using namespace velmora::widgets;

namespace {

QImage render(const QByteArray& svg, QSize size)
{
    QSvgRenderer renderer(svg);
    QImage image(size, QImage::Format_ARGB32);
    // A new QImage has undefined contents, and the tests read white as "nothing drawn here".
    image.fill(Qt::white);
    QPainter painter(&image);
    renderer.render(&painter);
    return image;
}

} // namespace

TEST(SvgSanitizerTest, NestedSvgFramesAndLinesDrawWhereMathJaxPutsThem)
{
    // A 100x40 picture: a nested <svg> placed at x=60 holding a filled square, a frame rectangle and
    // a table line that rely on inherited paint, everything in currentColor.
    const QByteArray svg
        = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="40" viewBox="0 0 100 40">
<g fill="currentColor" stroke="currentColor">
<svg x="60" y="0" width="40" height="40" viewBox="0 0 20 20" overflow="visible"><rect x="0" y="0" width="20" height="20"/></svg>
<rect data-frame="true" x="2" y="2" width="30" height="30" stroke-width="2"/>
<line data-line="v" x1="45" y1="0" x2="45" y2="40" stroke-width="3"/>
</g></svg>)svg";
    const QByteArray fixed = fixMathSvgForQt(svg, QColor(0, 0, 255));
    EXPECT_FALSE(fixed.contains("currentColor"));
    EXPECT_EQ(fixed.count("<svg"), 1);
    // The image has the size of the viewBox, so one SVG unit is one pixel and the coordinates
    // below can be read straight from the markup.
    const QImage image = render(fixed, QSize(100, 40));
    // The inner viewBox of 20 units fills 40, a scale of 2, so the square covers x 60 to 100 and
    // this is its centre.
    EXPECT_EQ(image.pixelColor(80, 20), QColor(0, 0, 255)) << "the nested square, moved and scaled";
    EXPECT_EQ(image.pixelColor(55, 20), QColor(Qt::white)) << "nothing left at the origin's scale";
    EXPECT_EQ(image.pixelColor(2, 16), QColor(0, 0, 255)) << "the frame's edge is stroked";
    // Also inside the area a 20-unit square would cover if it were left unmoved at the origin.
    EXPECT_EQ(image.pixelColor(16, 16), QColor(Qt::white)) << "the frame is not filled";
    EXPECT_EQ(image.pixelColor(45, 20), QColor(0, 0, 255)) << "the table line is stroked";
}

TEST(SvgSanitizerTest, AnswerSvgLosesEveryOutsideReference)
{
    const QByteArray svg = R"svg(<?xml version="1.0"?>
<!DOCTYPE svg [<!ENTITY x SYSTEM "file:///etc/passwd">]>
<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="10" height="10">
<style>@import url(http://127.0.0.1:1/a.css); rect { fill: url(https://evil.example/p#g) }</style>
<defs><linearGradient id="g"><stop offset="0" stop-color="red"/></linearGradient></defs>
<image xlink:href="file:///home/user/secret.png" width="5" height="5"/>
<image href="https://evil.example/track.png" width="5" height="5"/>
<use xlink:href="#g"/>
<script>alert(1)</script>
<foreignObject><p>x</p></foreignObject>
<rect width="10" height="10" fill="url(#g)" style="fill: url('http://evil.example/x')" onload="alert(1)"/>
</svg>)svg";
    const QByteArray clean = sanitizeSvg(svg);
    // An empty result would pass each of the absence checks below without proving anything.
    ASSERT_FALSE(clean.isEmpty());
    for (const char* gone :
        { "file:", "127.0.0.1", "evil.example", "@import", "<script", "foreignObject", "onload", "ENTITY" })
        EXPECT_FALSE(clean.contains(gone)) << gone << "\n" << clean.toStdString();
    // References to an id within the same document have to survive, or the gradient fill would be
    // lost.
    EXPECT_TRUE(clean.contains("url(#g)"));
    EXPECT_TRUE(clean.contains("xlink:href=\"#g\""));
    EXPECT_TRUE(sanitizeSvg("<svg><rect></svg>").isEmpty()) << "not well-formed";
}
