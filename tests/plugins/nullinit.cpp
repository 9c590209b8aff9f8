// Initialisation that gives up.
#include "horlo.h"

extern "C" HORLO_EXPORT const char *init(evContext) { return nullptr; }
