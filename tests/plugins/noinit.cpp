// A shared object without any initialisation function.
#include "horlo.h"

extern "C" HORLO_EXPORT int noinit_answer(void) { return 42; }
