#!/usr/bin/env python3
"""Merges the per-locale sources of this folder into ../LocalizedString.json.

en.json holds every key in table order with its English text. Each other
<locale>.json holds the translated texts of that locale; a key that a locale
file lacks carries the English text. The merged table is committed, so the
build needs no Python; `merge_strings.py --check` fails when it is stale.
"""
import json
import os
import sys

LOCALES = ["en", "zh-Hans", "zh-Hant", "ar", "es-ES", "es-MX", "pt-BR", "pt-PT", "fr", "de",
           "ja", "ko", "ru", "id", "vi", "th", "hi", "ms", "it", "tr", "pl", "nl", "sv"]
HERE = os.path.dirname(os.path.abspath(__file__))
OUTPUT = os.path.join(HERE, "..", "LocalizedString.json")


def load(name):
    with open(os.path.join(HERE, name + ".json"), encoding="utf-8") as f:
        return json.load(f)


def merged_text():
    english = load("en")
    sources = {"en": english}
    for locale in LOCALES[1:]:
        path = os.path.join(HERE, locale + ".json")
        sources[locale] = load(locale) if os.path.exists(path) else {}
        unknown = [k for k in sources[locale] if k not in english]
        if unknown:
            sys.exit(f"{locale}.json: keys not in en.json: {', '.join(unknown)}")
    lines = ["{", '  "version": 1,', '  "defaultLocale": "en",',
             '  "locales": ' + json.dumps(LOCALES, ensure_ascii=False) + ",", '  "strings": {']
    keys = list(english)
    for i, key in enumerate(keys):
        texts = {loc: sources[loc].get(key, english[key]) for loc in LOCALES}
        entry = ",\n".join(f"      {json.dumps(loc)}: {json.dumps(texts[loc], ensure_ascii=False)}"
                           for loc in LOCALES)
        lines.append(f"    {json.dumps(key)}: {{\n{entry}\n    }}" + ("," if i + 1 < len(keys) else ""))
    lines += ["  }", "}"]
    return "\n".join(lines) + "\n"


def main():
    text = merged_text()
    if "--check" in sys.argv[1:]:
        with open(OUTPUT, encoding="utf-8") as f:
            if f.read() != text:
                sys.exit("LocalizedString.json is stale: run ui/resources/strings/merge_strings.py")
        return
    with open(OUTPUT, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
