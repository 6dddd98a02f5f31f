// The drivers of the decoder families, made from the configured decoder type.
#pragma once

#include "CDecoder.h"

// A new driver for the type (G2, G3, CHRONELEC2009, CHRONELECRFID2023), null for any other; the
// factory that the program hands to CDecoderManagement::SetDriverFactory.
CDecoder* CreateRecorderDriver(DecoderType aType, CDecoderCallbackToManagement* aManagement);
