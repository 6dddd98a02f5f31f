#!/usr/bin/env python3
"""Lists the cases of the XML conformance suite for the parser's test, with Python's expat as the
outside reference.

Usage: conformance.py <suite directory>
Prints one line per case: ID, TYPE, path relative to the suite, a flag telling whether the case is a
well-formed standalone document inside what our parser supports (1) or not (0), and for selected
cases expat's canonical form of the document (elements, attributes, merged text), else "-".

The parser reads bytes as they come: no DTD beyond "<!DOCTYPE name>", no entities beyond the five
predefined ones, no attribute-value normalisation, ASCII names, UTF-8 text, and character references
written as single bytes. Cases outside that are listed with flag 0. Line ends are not normalised either:
the test compares texts after normalising them itself.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET
import xml.parsers.expat

XML_BASE = "{http://www.w3.org/XML/1998/namespace}base"
NAME = re.compile(rb"^[A-Za-z_:][A-Za-z0-9_:.\-]*$")
SIMPLE_DOCTYPE = re.compile(rb"<!DOCTYPE\s+[A-Za-z_:][A-Za-z0-9_:.\-]*\s*>")
ENCODING = re.compile(rb"^<\?xml[^>]*encoding\s*=\s*[\"']([A-Za-z0-9._\-]+)[\"']")
CHAR_REF = re.compile(rb"&#(x[0-9a-fA-F]+|[0-9]+);")
QUOTED = re.compile(rb"=\s*(\"[^\"]*\"|'[^']*')")


def hexed(text):
    return text.encode("utf-8").hex()


class Canon:
    """Builds the canonical form: E<name>(A<name>=<value>;...)T<text>;.../ with hex texts."""

    def __init__(self):
        self.out = []
        self.text = []
        self.depth = 0
        self.pi_inside = False
        self.names_ok = True

    def flush(self):
        if self.text:
            joined = "".join(self.text)
            if joined:
                self.out.append("T" + hexed(joined) + ";")
            self.text = []

    def start(self, name, attributes):
        self.flush()
        self.depth += 1
        self.names_ok &= bool(NAME.match(name.encode("utf-8")))
        parts = ["E" + hexed(name) + "("]
        for i in range(0, len(attributes), 2):
            self.names_ok &= bool(NAME.match(attributes[i].encode("utf-8")))
            parts.append("A" + hexed(attributes[i]) + "=" + hexed(attributes[i + 1]) + ";")
        parts.append(")")
        self.out.append("".join(parts))

    def end(self, name):
        self.flush()
        self.depth -= 1
        self.out.append("/")

    def data(self, text):
        if self.depth > 0:
            self.text.append(text)

    def comment(self, text):
        if self.depth > 0:
            self.text.append("<!--" + text + "-->")

    def pi(self, target, data):
        if self.depth > 0:
            self.pi_inside = True


def canonical(raw):
    canon = Canon()
    parser = xml.parsers.expat.ParserCreate()
    parser.ordered_attributes = True
    parser.StartElementHandler = canon.start
    parser.EndElementHandler = canon.end
    parser.CharacterDataHandler = canon.data
    parser.CommentHandler = canon.comment
    parser.ProcessingInstructionHandler = canon.pi
    parser.Parse(raw, True)
    return canon


def supported(raw):
    if not raw.startswith(b"<"):
        return False
    encoding = ENCODING.match(raw)
    if encoding and encoding.group(1).lower() != b"utf-8" and any(b >= 0x80 for b in raw):
        return False
    doctype = raw.find(b"<!DOCTYPE")
    if doctype >= 0 and not SIMPLE_DOCTYPE.match(raw, doctype):
        return False
    for ref in CHAR_REF.finditer(raw):
        value = ref.group(1)
        code = int(value[1:], 16) if value.startswith(b"x") else int(value)
        if code >= 0x80 or code == 0x0D:  # a referenced CR survives line-end normalisation
            return False
    for quoted in QUOTED.finditer(raw):
        if any(c in quoted.group(1) for c in b"\t\n\r"):
            return False
    return True


def cases(suite):
    catalog = ET.parse(os.path.join(suite, "cleaned", "xmlconf-flattened.xml")).getroot()

    def walk(node, base):
        base = os.path.join(base, node.get(XML_BASE, ""))
        if node.tag == "TEST":
            yield node, os.path.normpath(os.path.join(base, node.get("URI")))
        for child in node:
            yield from walk(child, base)

    yield from walk(catalog, "xmlconf")


def main():
    suite = sys.argv[1]
    for test, path in cases(suite):
        kind = test.get("TYPE")
        selected = (
            kind in ("valid", "invalid")
            and test.get("ENTITIES", "none") == "none"
            and "1.1" not in (test.get("RECOMMENDATION") or "")
            and test.get("VERSION") != "1.1"
        )
        canon = "-"
        full = os.path.join(suite, path)
        if selected:
            with open(full, "rb") as f:
                raw = f.read()
            selected = supported(raw)
        if selected:
            try:
                result = canonical(raw)
                selected = result.names_ok and not result.pi_inside
                canon = "".join(result.out)
            except xml.parsers.expat.ExpatError:
                selected = False
        print("\t".join([test.get("ID"), kind, path, "1" if selected else "0", canon if selected else "-"]))


if __name__ == "__main__":
    main()
