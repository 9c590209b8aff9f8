// The shipped daemon and its plug-ins carry nothing of the simulated world:
// no simulated clock, no simulated PPS devices, no simulated platform table
// and no kernel guard of the simulator.  The same names found in
// horlosim show that the check can see them at all.
#include <gtest/gtest.h>

#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Names that only the simulated world defines (its generator and its
// nanosecond helpers are inline and leave no symbol of their own).
const char *const SIMULATED[] = {"simclock_", "simpps_", "sim_platform", "guard_real_clock"};

// The defined symbols of a binary, demangled, one per line.
std::vector<std::string> defined_symbols(const std::string &path)
{
    std::vector<std::string> lines;
    FILE *p = popen(("nm -C --defined-only '" + path + "'").c_str(), "r");
    if (p == nullptr)
        return lines;
    char buf[4096];
    while (fgets(buf, sizeof buf, p))
        lines.emplace_back(buf);
    EXPECT_EQ(pclose(p), 0) << "nm " << path;
    return lines;
}

std::vector<std::string> simulated_symbols(const std::string &path)
{
    std::vector<std::string> found;
    for (const std::string &line : defined_symbols(path))
        for (const char *name : SIMULATED)
            if (line.find(name) != std::string::npos)
                found.push_back(line);
    return found;
}

TEST(HorlodSymbols, HorlodHasNothingSimulated)
{
    const std::vector<std::string> found = simulated_symbols(HORLOD_PATH);
    std::string listing;
    for (const std::string &line : found)
        listing += line;
    EXPECT_TRUE(found.empty()) << listing;
}

TEST(HorlodSymbols, PluginsHaveNothingSimulated)
{
    int plugins = 0;
    for (const auto &e : std::filesystem::directory_iterator(HORLO_BUILD_DIR)) {
        if (e.path().filename().string().rfind("horlo.", 0) != 0)
            continue;
        plugins++;
        std::string listing;
        for (const std::string &line : simulated_symbols(e.path().string()))
            listing += line;
        EXPECT_EQ(listing, "") << e.path();
    }
    EXPECT_GT(plugins, 0) << "no plug-in horlo.* in " << HORLO_BUILD_DIR;
}

TEST(HorlodSymbols, HorlosimHasEveryNameLookedFor)
{
    const std::vector<std::string> found = simulated_symbols(HORLOSIM_PATH);
    for (const char *name : SIMULATED) {
        bool seen = false;
        for (const std::string &line : found)
            seen = seen || line.find(name) != std::string::npos;
        EXPECT_TRUE(seen) << name << " not found in horlosim";
    }
}

} // namespace
