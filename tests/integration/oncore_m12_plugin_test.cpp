// horlo.oncore_m12 in a running horlod that has the M12 module built in: the
// loaded copy has its own instances and shadows the built-in "m12"; a second
// load of it is refused.
#include <gtest/gtest.h>

#include "plugin_copy.h"

namespace {

TEST(OncoreM12Plugin, LoadedCopyShadowsTheBuiltInAndLoadsOnce)
{
    harness::expect_loaded_copy_shadows_built_in({
        .path = HORLO_ONCORE_M12_PATH,
        .keyword = "m12",
        .module = "oncore_m12",
        .set = "m12 0 almanac /tmp/builtin.alm",
        .show = "show m12 0 almanac x",
        .create = "m12 0 pps",
        .built_in = "almanac cache file: /tmp/builtin.alm\n",
        .loaded = "almanac cache file: /var/tmp/oncore_m12_almanac.bin\n",
        .no_unit = "Specify M12 unit number\n",
        .source = "Source m12_0:",
    });
}

} // namespace
