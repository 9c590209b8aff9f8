#include "plugin_copy.h"

#include <gtest/gtest.h>

#include <chrono>

#include "harness.h"

namespace harness {

using namespace std::chrono_literals;

void expect_loaded_copy_shadows_built_in(const PluginCopy &c)
{
    enter_namespaces();
    Daemon d({"-d"});
    d.wait_stderr("0> ", 20s);

    // The built-in module's instance 0, with a setting of its own.
    d.send(c.set + "\n" + c.show + "\n");
    std::string err = d.wait_stderr(c.built_in, 20s);
    ASSERT_NE(err.find(c.built_in), std::string::npos) << err;

    // The plug-in's command answers now: its instance 0 is new.
    size_t before = err.size();
    d.send("load " + c.path + "\n" + c.create + "\n" + c.show + "\n");
    err = d.wait_stderr(c.loaded, 20s);
    EXPECT_NE(err.find(c.loaded, before), std::string::npos) << err;
    EXPECT_EQ(err.find("load failed", before), std::string::npos) << err;

    // A second initialisation of the same copy refuses.
    before = err.size();
    // The command alone answers last: everything before it is in.
    d.send("load " + c.path + "\nshow load\nsource\n" + c.keyword + "\n");
    err = d.wait_stderr(c.no_unit, 20s);
    EXPECT_NE(err.find("horlod: " + c.module + " module already loaded\n"
                       "load failed, module has wrong magic number.\n"
                       "Error: Invalid argument\n",
                       before),
              std::string::npos)
        << err.substr(before);
    EXPECT_EQ(count(err, "load " + c.path + "\n", before), 1u) << "listed once";
    // Each copy registered its own source for its instance 0.
    EXPECT_EQ(count(err, c.source, before), 2u) << err.substr(before);
}

} // namespace harness
