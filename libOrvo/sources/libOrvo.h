#ifndef LIBORVO_H
#define LIBORVO_H

// Version text of the spreadsheet library.
extern "C" const char *libOrvo_GetVersion();

#endif
