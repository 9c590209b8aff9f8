// horlo.oncore_m12 in a running horlod that has the M12 module built in: the
// loaded copy has its own instances and shadows the built-in "m12"; a second
// load of it is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

using harness::count;

TEST(OncoreM12Plugin, LoadedCopyShadowsTheBuiltInAndLoadsOnce)
{
    harness::enter_namespaces();
    harness::Daemon d({"-d"});
    d.wait_stderr("0> ", 20s);
    const std::string path = HORLO_ONCORE_M12_PATH;

    d.send("m12 0 almanac /tmp/builtin.alm\nshow m12 0 almanac x\n");
    std::string err = d.wait_stderr("almanac cache file: /tmp/builtin.alm\n", 20s);
    ASSERT_NE(err.find("almanac cache file: /tmp/builtin.alm\n"), std::string::npos) << err;

    // The plug-in's "m12" answers now: its instance 0 is new.
    size_t before = err.size();
    d.send("load " + path + "\nshow m12 0 almanac x\n");
    err = d.wait_stderr("almanac cache file: /var/tmp/oncore_m12_almanac.bin\n", 20s);
    EXPECT_NE(err.find("almanac cache file: /var/tmp/oncore_m12_almanac.bin\n", before), std::string::npos) << err;
    EXPECT_EQ(err.find("load failed", before), std::string::npos) << err;

    before = err.size();
    // "m12" alone answers last: everything before it is in.
    d.send("load " + path + "\nshow load\nsource\nm12\n");
    err = d.wait_stderr("Specify M12 unit number\n", 20s);
    EXPECT_NE(err.find("horlod: oncore_m12 module already loaded\n"
                       "load failed, module has wrong magic number.\n"
                       "Error: Invalid argument\n",
                       before),
              std::string::npos)
        << err.substr(before);
    EXPECT_EQ(count(err, "load " + path + "\n", before), 1u) << "listed once";
    EXPECT_EQ(count(err, "Source m12_0:", before), 2u) << err.substr(before);
}

} // namespace
