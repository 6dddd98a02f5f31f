#!/usr/bin/env python3
"""Reads an XML file with Python's own parser (expat) and prints, for every element that carries a
"v" attribute, the hex of that attribute's value and of the element's whole text, one line each."""
import sys
import xml.etree.ElementTree as ET

for element in ET.parse(sys.argv[1]).getroot().iter():
    if "v" in element.attrib:
        text = "".join(element.itertext())
        print(element.attrib["v"].encode("utf-8").hex(), text.encode("utf-8").hex())
