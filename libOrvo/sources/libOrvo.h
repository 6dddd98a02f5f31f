#ifndef LIBORVO_H
#define LIBORVO_H

// Version text of the spreadsheet library.
extern "C" const char *libOrvo_GetVersion();

// What a workbook is written as or read from.
enum libOrvo_FileFormat {
  libOrvo_XlsBinary = 0,
  libOrvo_XlsXml = 17,
  // Debugging dumps of a binary workbook: its streams as XML, and as text with every record's bytes.
  libOrvo_XlsBinaryXmlDump = 50,
  libOrvo_XlsBinaryHexDump = 51,
};

#endif
