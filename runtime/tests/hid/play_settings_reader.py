#!/usr/bin/env python3
"""Reads a written controls.ini with Python's configparser (strict=False, '=' only, no
interpolation, names kept as written) and prints every value as "section<TAB>key<TAB>value".
Binding sections are lists of lines (their keys may be "=", "#" or "[", which no INI reader
takes as keys): they are cut out before configparser sees the text and printed as
"section<TAB><TAB>line", in order. The test feeds everything back through the runtime's readers
and expects the same file."""
import configparser
import sys

text = open(sys.argv[1], encoding="utf-8").read()
plain, bindings, current = [], [], None
for line in text.split("\n"):
    stripped = line.strip()
    if stripped.startswith("[bindings.") and stripped.endswith("]"):
        current = stripped[1:-1]
        continue
    if current and stripped.startswith("[") and "=" not in stripped:
        current = None
    if current:
        if stripped:
            bindings.append((current, stripped))
    else:
        plain.append(line)

parser = configparser.ConfigParser(strict=False, interpolation=None, delimiters=("=",),
                                   comment_prefixes=("#", ";"), inline_comment_prefixes=None)
parser.optionxform = str
parser.read_string("\n".join(plain))
for section in parser.sections():
    for key, value in parser.items(section):
        print(f"{section}\t{key}\t{value}")
for section, line in bindings:
    print(f"{section}\t\t{line}")
