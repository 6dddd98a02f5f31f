#include "CFifo.h"

// The buffer queue every transport layer uses, compiled once into the library.
template class CFifo<CBuffer>;
