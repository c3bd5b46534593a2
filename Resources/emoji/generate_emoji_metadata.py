#!/usr/bin/env python3
"""Writes emoji_metadata.json beside this script from Debian's Unicode data.

Run once when the emoji set changes (the output is committed; the build does not need the sources):
    apt-get install unicode-data unicode-cldr-core
    python3 Resources/emoji/generate_emoji_metadata.py

Emoji, group and name come from emoji-test.txt (Unicode 15.0 in Debian 12, what its colour emoji font
draws): fully-qualified lines only, the "Component" group left out, and no skin-tone variants since the
picker has no tone chooser. Aliases are CLDR's English keywords and its Chinese name and keywords, so
that a search in either language finds an emoji.
"""

import json
import os
import sys
import xml.etree.ElementTree as ET

EMOJI_TEST = "/usr/share/unicode/emoji/emoji-test.txt"
CLDR = "/usr/share/unicode/cldr/common"
CATEGORIES = {
    "Smileys & Emotion", "People & Body", "Animals & Nature", "Food & Drink", "Travel & Places",
    "Activities", "Objects", "Symbols", "Flags",
}
SKIN_TONES = {chr(c) for c in range(0x1F3FB, 0x1F400)}


def annotations(language):
    """CLDR key (without U+FE0F) -> (name, keywords), merged from the plain and derived files."""
    result = {}
    for folder in ("annotations", "annotationsDerived"):
        path = os.path.join(CLDR, folder, language + ".xml")
        for node in ET.parse(path).getroot().iter("annotation"):
            key = node.get("cp")
            name, keywords = result.get(key, (None, []))
            text = (node.text or "").strip()
            if node.get("type") == "tts":
                name = name or text
            else:
                keywords = keywords + [k.strip() for k in text.split("|") if k.strip()]
            result[key] = (name, keywords)
    return result


def main():
    english = annotations("en")
    chinese = annotations("zh")
    entries = []
    group = None
    with open(EMOJI_TEST, encoding="utf-8") as source:
        for line in source:
            if line.startswith("# group:"):
                group = line.split(":", 1)[1].strip()
                continue
            if line.startswith("#") or ";" not in line:
                continue
            codes, rest = line.split(";", 1)
            status, comment = rest.split("#", 1)
            if status.strip() != "fully-qualified" or group not in CATEGORIES:
                continue
            emoji = "".join(chr(int(c, 16)) for c in codes.split())
            if SKIN_TONES & set(emoji):
                continue
            # "😀 E1.0 grinning face": the emoji, its version, its name.
            description = comment.strip().split(" ", 2)[2]
            key = emoji.replace("\ufe0f", "")
            aliases = []
            for keyword in english.get(key, (None, []))[1]:
                aliases.append(keyword)
            zh_name, zh_keywords = chinese.get(key, (None, []))
            for keyword in ([zh_name] if zh_name else []) + zh_keywords:
                aliases.append(keyword)
            seen = {description}
            unique = []
            for alias in aliases:
                if alias not in seen:
                    seen.add(alias)
                    unique.append(alias)
            entries.append({"description": description, "category": group, "aliases": unique, "emoji": emoji})

    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "emoji_metadata.json")
    with open(out, "w", encoding="utf-8") as target:
        # One entry a line: small diffs when the set is regenerated.
        target.write("[\n")
        target.write(",\n".join(json.dumps(e, ensure_ascii=False) for e in entries))
        target.write("\n]\n")
    print(f"{len(entries)} emoji written to {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
