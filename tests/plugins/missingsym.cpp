// Needs a function that horlod does not have, so it cannot be opened.
#include "horlo.h"

extern "C" void horlo_no_such_function(void);

extern "C" HORLO_EXPORT const char *init(evContext)
{
    horlo_no_such_function();
    return HORLO_MAGIC;
}
