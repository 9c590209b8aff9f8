// The "load" command of a running horlod, typed at its terminal: plug-ins
// that load, plug-ins that are refused, and what stays behind.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

std::string plugin(const std::string &name) { return std::string(HORLO_TEST_PLUGIN_DIR) + "/" + name; }

class Load : public ::testing::Test {
protected:
    void SetUp() override { harness::enter_namespaces(); }

    void start()
    {
        d_ = std::make_unique<harness::Daemon>(std::vector<std::string>{"-d"});
        d_->wait_stderr("0> ");
        ASSERT_NE(d_->err().find("0> "), std::string::npos) << d_->err();
        seen_ = d_->err().find("0> ") + 3;
    }

    // Types one line and returns the daemon's answer up to the next prompt.
    std::string cmd(const std::string &line) { return harness::terminal_answer(*d_, seen_, line); }

    std::unique_ptr<harness::Daemon> d_;
    size_t seen_ = 0;
};

TEST_F(Load, FormsThatLoadNothing)
{
    start();
    EXPECT_EQ(cmd("show load"), "");
    EXPECT_EQ(cmd("load"), "load $filename\n");
    EXPECT_EQ(cmd("load a b"), "load $filename\n");
    EXPECT_EQ(cmd("help load"), "load $filename\n");
    EXPECT_EQ(cmd("load ?"), "load $filename\n");
    EXPECT_EQ(cmd("no load x"), "Error: Invalid argument\n");
    EXPECT_EQ(cmd("show load"), "");
}

TEST_F(Load, GoodPluginRegistersItsCommandOnce)
{
    start();
    const std::string good = plugin("good");
    EXPECT_EQ(cmd("load " + good), "");
    EXPECT_EQ(cmd("good hi"), "good plug-in answers hi\n");
    EXPECT_EQ(cmd("show load"), "load " + good + "\n");
    // Commands of plug-ins come first in the keyword listing.
    EXPECT_EQ(cmd("help").substr(0, 34), "good                 test plug-in\n");

    // A second initialisation refuses; the first copy stays, listed once.
    EXPECT_EQ(cmd("load " + good), "horlod: good module already loaded\n"
                                   "load failed, module has wrong magic number.\n"
                                   "Error: Invalid argument\n");
    EXPECT_EQ(cmd("show load"), "load " + good + "\n");
    EXPECT_EQ(cmd("good again"), "good plug-in answers again\n");
}

TEST_F(Load, RefusedPluginsAreNotListed)
{
    start();
    const std::string missing = plugin("missingsym");
    struct Case {
        std::string path;
        std::string first;   // first line of the answer
        // The "Error:" line; "" where the dynamic loader leaves errno
        // unreliable, so that the line may or may not follow.
        std::string error;
    } cases[] = {
        {plugin("wrongmagic"), "load failed, module has wrong magic number.\n",
         "Error: Invalid argument\n"},
        {plugin("nullinit"), "load failed, module has wrong magic number.\n",
         "Error: Invalid argument\n"},
        {"/nonexistent/horlo.x",
         "load failed, dlopen(/nonexistent/horlo.x) /nonexistent/horlo.x: cannot open shared "
         "object file: No such file or directory\n",
         ""},
        {missing,
         "load failed, dlopen(" + missing + ") " + missing +
             ": undefined symbol: horlo_no_such_function\n",
         ""},
        {plugin("noinit"), "load failed, no \"init\" function\n", ""},
    };
    for (const Case &c : cases) {
        std::string answer = cmd("load " + c.path);
        ASSERT_EQ(answer.substr(0, c.first.size()), c.first) << c.path;
        std::string rest = answer.substr(c.first.size());
        if (!c.error.empty())
            EXPECT_EQ(rest, c.error) << c.path;
        else
            EXPECT_TRUE(rest.empty() || rest.rfind("Error: ", 0) == 0) << c.path << ": " << rest;
    }
    EXPECT_EQ(cmd("show load"), "");
    // The refused plug-in's init ran and registered a command: its code must
    // still be there when the command is used.
    EXPECT_EQ(cmd("wrong"), "wrong plug-in still here\n");
}

TEST_F(Load, InitialisationFoundByFileName)
{
    // A name without a "/" is searched like a library; without a "." the
    // whole name gives the function name.
    ASSERT_EQ(setenv("LD_LIBRARY_PATH", HORLO_TEST_PLUGIN_DIR, 1), 0);
    start();
    const std::string something = plugin("horlo.something");
    EXPECT_EQ(cmd("load " + something), "");
    EXPECT_EQ(cmd("something"), "something here\n");
    EXPECT_EQ(cmd("load nodot"), "");
    EXPECT_EQ(cmd("nodot"), "nodot here\n");
    // Without a once flag a plug-in loads as often as asked and is listed so.
    EXPECT_EQ(cmd("load " + something), "");
    EXPECT_EQ(cmd("show load"),
              "load " + something + "\nload nodot\nload " + something + "\n");
}

TEST_F(Load, PluginBindsToItsOwnDefinitions)
{
    start();
    EXPECT_EQ(cmd("load " + plugin("horlo.shadow")), "");
    EXPECT_EQ(cmd("shadow"), "TsNTPNow own, TsNormalize own\n");
}

} // namespace
