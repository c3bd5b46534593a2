/*
 * Streams an SVG from an XML reader to a writer and changes it on the way. The shared copy loop
 * leaves out unwanted elements with their content, filters outside references from attribute
 * values and text, and hands each start element it keeps to a callback. One entry point uses the
 * callback to filter attributes, the other to turn nested svg elements into groups and to fill in
 * colours. Either returns an empty array when the XML is malformed.
 */
#include "Platform/Widgets/Markdown/SvgSanitizer.h"

#include <QList>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace velmora::widgets {

namespace {

// Works on attribute values and CSS text alike: "url(#a)" stays, while "url(a.png)" becomes
// "none", which is still a valid paint value. An @import is cut up to and including its semicolon,
// or to the end of the text if there is none.
QString withoutOutsideUrls(QString value)
{
    static const QRegularExpression outsideUrl(
        QStringLiteral(R"(url\(\s*(?!['"]?#)[^)]*\))"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression import(
        QStringLiteral(R"(@import[^;]*;?)"), QRegularExpression::CaseInsensitiveOption);
    value.replace(outsideUrl, QStringLiteral("none"));
    value.replace(import, QString());
    return value;
}

// name() leaves out the prefix, so this matches xlink:href as well as plain href.
bool isReferenceAttribute(const QXmlStreamAttribute& a)
{
    return a.name() == QLatin1String("href");
}

bool isDroppedElement(QStringView name)
{
    return name == QLatin1String("script") || name == QLatin1String("foreignObject")
        || name == QLatin1String("iframe");
}

// Copies the document, letting `edit` change each start element's attributes; elements for which
// `drop` answers true are left out with everything inside them.
template <typename Edit> QByteArray rewrite(const QByteArray& svg, Edit edit)
{
    QXmlStreamReader reader(svg);
    QByteArray out;
    QXmlStreamWriter writer(&out);
    // Nesting level inside a dropped element, 0 while copying. For a script holding one child it
    // goes 1, 2, 1, 0, so copying resumes right after the script's own end tag.
    int skipDepth = 0;
    int depth = 0;
    // Gains an entry for each start element written and loses it at the matching end, so its size
    // is the depth in the output and empty means the root is still to come.
    QList<bool> replacedSvg;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartDocument:
            writer.writeStartDocument();
            break;
        case QXmlStreamReader::StartElement: {
            ++depth;
            if (skipDepth > 0 || isDroppedElement(reader.name())) {
                ++skipDepth;
                break;
            }
            QString name = reader.name().toString();
            QXmlStreamAttributes attributes = reader.attributes();
            // Has to be worked out before the append below; otherwise the root svg would count as
            // nested too.
            const bool nestedSvg = name == QLatin1String("svg") && !replacedSvg.isEmpty();
            edit(name, attributes, nestedSvg);
            replacedSvg.append(nestedSvg);
            // Elements are written by local name, so the root declares its namespace as the
            // default and its descendants inherit it. Called before the start element, the
            // declaration applies to the element written next.
            if (!reader.namespaceUri().isEmpty() && replacedSvg.size() == 1)
                writer.writeDefaultNamespace(reader.namespaceUri().toString());
            writer.writeStartElement(name);
            // Attributes are written with their prefixes, so these declarations must be kept or a
            // name such as xlink:href would be unbound in the output.
            for (const auto& d : reader.namespaceDeclarations())
                if (!d.prefix().isEmpty())
                    writer.writeNamespace(d.namespaceUri().toString(), d.prefix().toString());
            for (const auto& a : attributes)
                writer.writeAttribute(a.qualifiedName().toString(), withoutOutsideUrls(a.value().toString()));
            break;
        }
        case QXmlStreamReader::EndElement:
            --depth;
            if (skipDepth > 0) {
                --skipDepth;
                break;
            }
            replacedSvg.removeLast();
            writer.writeEndElement();
            break;
        case QXmlStreamReader::Characters:
            // The text of style elements comes through here, so their CSS is filtered as well.
            if (skipDepth == 0)
                writer.writeCharacters(withoutOutsideUrls(reader.text().toString()));
            break;
        case QXmlStreamReader::EndDocument:
            writer.writeEndDocument();
            break;
        default:
            // DTDs, entity references, processing instructions and comments are left out.
            break;
        }
    }
    // An error can turn up after much has been written; the partial output is then discarded.
    if (reader.hasError())
        return {};
    return out;
}

// A missing attribute or a value with a unit, such as "2ex", sets ok to false.
double number(const QString& text, bool* ok)
{
    return text.trimmed().toDouble(ok);
}

} // namespace

QByteArray sanitizeSvg(const QByteArray& svg)
{
    return rewrite(svg, [](QString&, QXmlStreamAttributes& attributes, bool) {
        QXmlStreamAttributes kept;
        for (const auto& a : attributes) {
            // The value must begin with "#" to be kept, so an empty href is dropped too.
            if (isReferenceAttribute(a) && !a.value().startsWith(QLatin1Char('#')))
                continue;
            // Event handlers do nothing in QtSvg; drop them so nothing later reads them either.
            if (a.name().startsWith(QLatin1String("on")))
                continue;
            kept.append(a);
        }
        attributes = kept;
    });
}

QByteArray fixMathSvgForQt(const QByteArray& svg, const QColor& color)
{
    const QString colorName = color.name();
    return rewrite(svg, [&](QString& name, QXmlStreamAttributes& attributes, bool nestedSvg) {
        QXmlStreamAttributes kept;
        if (nestedSvg) {
            // QtSvg draws nested <svg> at the origin, unscaled: express its placement as a transform.
            bool okX = false, okY = false;
            const double x = number(attributes.value(QLatin1String("x")).toString(), &okX);
            const double y = number(attributes.value(QLatin1String("y")).toString(), &okY);
            QString transform = QStringLiteral("translate(%1,%2)").arg(okX ? x : 0).arg(okY ? y : 0);
            const QStringList box
                = attributes.value(QLatin1String("viewBox")).toString().simplified().split(QLatin1Char(' '));
            bool okW = false, okH = false;
            const double width = number(attributes.value(QLatin1String("width")).toString(), &okW);
            const double height = number(attributes.value(QLatin1String("height")).toString(), &okH);
            if (box.size() == 4 && okW && okH) {
                const double bw = box[2].toDouble(), bh = box[3].toDouble();
                // With x=10, y=20, width=50, height=100 and viewBox "5 -50 100 200" this gives
                // translate(10,20) scale(0.5,0.5) translate(-5,50). The rightmost step applies
                // first, so the box corner (5,-50) moves to the origin and then to (10,20). The
                // check above prevents a division by zero; without a usable box or size only the
                // first translate remains.
                if (bw > 0 && bh > 0)
                    transform += QStringLiteral(" scale(%1,%2) translate(%3,%4)")
                                     .arg(width / bw)
                                     .arg(height / bh)
                                     .arg(-box[0].toDouble())
                                     .arg(-box[1].toDouble());
            }
            name = QStringLiteral("g");
            kept.append(QStringLiteral("transform"), transform);
            // The placement is now in the transform, so the attributes that expressed it are left
            // out; others, such as fill, carry over to the group.
            for (const auto& a : attributes) {
                const auto n = a.name();
                if (n == QLatin1String("x") || n == QLatin1String("y") || n == QLatin1String("width")
                    || n == QLatin1String("height") || n == QLatin1String("viewBox")
                    || n == QLatin1String("overflow") || n == QLatin1String("xmlns"))
                    continue;
                kept.append(a);
            }
        } else {
            kept = attributes;
        }
        const bool frame = name == QLatin1String("rect") && kept.hasAttribute(QLatin1String("data-frame"));
        const bool line = name == QLatin1String("line") && kept.hasAttribute(QLatin1String("data-line"));
        // SVG's defaults are a black fill and no stroke, which would paint a frame as a solid
        // block and leave a line unseen. Values already present win.
        if (frame || line) {
            if (!kept.hasAttribute(QLatin1String("fill")))
                kept.append(QStringLiteral("fill"), QStringLiteral("none"));
            if (!kept.hasAttribute(QLatin1String("stroke")))
                kept.append(QStringLiteral("stroke"), colorName);
        }
        QXmlStreamAttributes colored;
        // Attributes have no setters, so the list is rebuilt. This runs for every element, not
        // just frames and lines. The colour name is #rrggbb, so an alpha in the given colour is
        // lost.
        for (const auto& a : kept) {
            QString value = a.value().toString();
            value.replace(QLatin1String("currentColor"), colorName);
            colored.append(a.qualifiedName().toString(), value);
        }
        attributes = colored;
    });
}

} // namespace velmora::widgets
