/*
 * Returns a string literal, so callers must not free it.
 */
#include "libOrvo.h"

extern "C" const char *libOrvo_GetVersion()
{
    return "2.02.2203.278";
}
