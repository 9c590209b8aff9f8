// horlo.dcf77 in a running horlod that has the DCF77 module built in: the
// loaded copy has its own instances and shadows the built-in command; a
// second load of it is refused.
#include <gtest/gtest.h>

#include "plugin_copy.h"

namespace {

TEST(Dcf77Plugin, LoadedCopyShadowsTheBuiltInAndLoadsOnce)
{
    harness::expect_loaded_copy_shadows_built_in({
        .path = HORLO_DCF77_PATH,
        .keyword = "dcf77",
        .module = "dcf77",
        .set = "dcf77 0 tweak delay 0.5",
        .show = "show dcf77 0 tweak",
        .create = "dcf77 0 hist zero",
        .built_in = "delay:               0.500000 seconds\n",
        .loaded = "delay:               0.048000 seconds\n",
        .no_unit = "Specify DCF77 unit number\n",
        .source = "Source dcf77_0:",
    });
}

} // namespace
