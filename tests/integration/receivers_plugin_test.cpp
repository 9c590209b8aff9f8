// horlo.nmea, horlo.shm and horlo.pps in a running horlod that has the same
// modules built in: each loaded copy has its own instances and shadows the
// built-in command; a second load of it is refused.
#include <gtest/gtest.h>

#include "plugin_copy.h"

namespace {

TEST(ReceiversPlugin, LoadedCopiesShadowTheBuiltInsAndLoadOnce)
{
    const harness::PluginCopy copies[] = {
        {
            .path = HORLO_NMEA_PATH,
            .keyword = "nmea",
            .module = "nmea",
            .set = "nmea 0 offset 0.5",
            .show = "show nmea 0 offset",
            .create = "no nmea 0 votes",
            .built_in = "offset 0.500000000\n",
            .loaded = "offset 0.000000000\n",
            .no_unit = "Specify nmea unit number\n",
            .source = "Source nmea_0:",
        },
        {
            .path = HORLO_SHM_PATH,
            .keyword = "shm",
            .module = "shm",
            .set = "shm 0 offset 0.5",
            .show = "show shm 0 offset",
            .create = "shm 0",
            .built_in = "offset 0.500000000\n",
            .loaded = "offset 0.000000000\n",
            .no_unit = "Specify shm unit number\n",
            .source = "Source shm_0:",
        },
        {
            .path = HORLO_PPS_PATH,
            .keyword = "pps",
            .module = "pps",
            .set = "pps 0 lock nmea_0",
            .show = "show pps 0 lock",
            .create = "no pps 0 lock",
            .built_in = "lock nmea_0\n",
            .loaded = "lock (none)\n",
            .no_unit = "Specify pps unit number\n",
            .source = "Source pps_0:",
        },
    };
    for (const harness::PluginCopy &c : copies) {
        SCOPED_TRACE(c.keyword);
        harness::expect_loaded_copy_shadows_built_in(c);
    }
}

} // namespace
