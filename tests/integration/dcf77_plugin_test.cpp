// horlo.dcf77 in a running horlod that has the DCF77 module built in: the
// loaded copy has its own instances and shadows the built-in command; a
// second load of it is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

using harness::count;

TEST(Dcf77Plugin, LoadedCopyShadowsTheBuiltInAndLoadsOnce)
{
    harness::enter_namespaces();
    harness::Daemon d({"-d"});
    d.wait_stderr("0> ", 20s);
    const std::string path = HORLO_DCF77_PATH;

    // The built-in module's instance 0, with a delay of its own.
    d.send("dcf77 0 tweak delay 0.5\nshow dcf77 0 tweak\n");
    std::string err = d.wait_stderr("delay:               0.500000 seconds\n", 20s);
    ASSERT_NE(err.find("delay:               0.500000 seconds\n"), std::string::npos) << err;

    // The plug-in's "dcf77" now answers: its instance 0 is new.
    size_t before = err.size();
    d.send("load " + path + "\nshow dcf77 0 tweak\n");
    err = d.wait_stderr("delay:               0.048000 seconds\n", 20s);
    EXPECT_NE(err.find("delay:               0.048000 seconds\n", before), std::string::npos) << err;
    EXPECT_EQ(err.find("load failed", before), std::string::npos) << err;

    // A second initialisation of the same copy refuses.
    before = err.size();
    // "dcf77" alone answers last: everything before it is in.
    d.send("load " + path + "\nshow load\nsource\ndcf77\n");
    err = d.wait_stderr("Specify DCF77 unit number\n", 20s);
    EXPECT_NE(err.find("horlod: dcf77 module already loaded\n"
                       "load failed, module has wrong magic number.\n"
                       "Error: Invalid argument\n",
                       before),
              std::string::npos)
        << err.substr(before);
    EXPECT_EQ(count(err, "load " + path + "\n", before), 1u) << "listed once";
    // Each copy registered its own source for its instance 0.
    EXPECT_EQ(count(err, "Source dcf77_0:", before), 2u) << err.substr(before);
}

} // namespace
