// The XML library: object model, serialisation and parser.
#pragma once

#include "CXmlAttribute.h"
#include "CXmlDocument.h"
#include "CXmlElement.h"
#include "CXmlNode.h"
#include "CXmlParser.h"
#include "CXmlTextNode.h"
