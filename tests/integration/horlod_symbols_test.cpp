// The daemon's dynamic symbols are the module interface: every function and
// variable that include/horlo.h and the headers it includes declare, and
// nothing else, so a plug-in can reach no internal.  The shipped daemon and
// its plug-ins carry nothing of the simulated world: no simulated clock, no
// simulated PPS devices, no simulated platform table and no kernel guard of
// the simulator.  The same names found in horlosim show that the check can
// see them at all.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Names that only the simulated world defines (its generator and its
// nanosecond helpers are inline and leave no symbol of their own).
const char *const SIMULATED[] = {"simclock_", "simpps_", "simserial_", "simnet_", "sim_platform",
                                   "evSim", "guard_real_clock", "guard_real_network"};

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

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The header text without comments, preprocessor lines and brace bodies
// (struct, enum and inline function bodies, the extern "C" block's braces),
// each closed body leaving a ';' behind.
std::string declarations(std::string text)
{
    text = std::regex_replace(text, std::regex(R"(/\*[^*]*\*+([^/*][^*]*\*+)*/)"), " ");
    text = std::regex_replace(text, std::regex("//[^\n]*"), " ");
    text = std::regex_replace(text, std::regex("(^|\n)[ \t]*#[^\n]*"), "\n");
    text = std::regex_replace(text, std::regex("extern \"C\" \\{"), " ");
    std::string out;
    int depth = 0;
    for (char c : text) {
        if (c == '{')
            depth++;
        else if (c == '}' && --depth == 0)
            out += ';';
        else if (depth == 0)
            out += c;
    }
    return out;
}

// The functions and variables declared by `header` and, recursively, by the
// headers of the same directory that it includes.
void declared_names(const std::string &dir, const std::string &header,
                    std::set<std::string> &seen, std::set<std::string> &names)
{
    if (!seen.insert(header).second)
        return;
    const std::string text = read_file(dir + "/" + header);
    ASSERT_FALSE(text.empty()) << dir << "/" << header;
    static const std::regex include("#include \"([^\"]+)\"");
    for (std::sregex_iterator i(text.begin(), text.end(), include), e; i != e; ++i)
        declared_names(dir, (*i)[1], seen, names);

    static const std::regex skip("^(typedef|static|constexpr|static_assert|enum|union)\\b|^struct \\w+$");
    static const std::regex variable("(\\w+)\\s*(\\[[^\\]]*\\])?\\s*$");
    static const std::regex function("^[^(]*?(\\w+)\\s*\\(");
    static const std::regex attribute("__attribute__\\(\\(.*\\)\\)|HORLO_EXPORT");
    std::stringstream decls(declarations(text));
    std::string st;
    while (std::getline(decls, st, ';')) {
        st = std::regex_replace(st, std::regex("\\s+"), " ");
        st = std::regex_replace(st, std::regex("^ | $"), "");
        std::smatch m;
        if (st.empty() || std::regex_search(st, skip))
            continue;
        if (st.rfind("extern ", 0) == 0) {
            const std::string bare = std::regex_replace(st, attribute, "");
            if (std::regex_search(bare, m, variable))
                names.insert(m[1]);
        } else if (std::regex_search(st, m, function) && m[1].str().rfind("__", 0) != 0) {
            names.insert(m[1]);
        }
    }
}

std::vector<std::string> dynamic_symbols(const std::string &path)
{
    std::vector<std::string> names;
    FILE *p = popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
    if (p == nullptr)
        return names;
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) {
        std::istringstream line(buf);
        std::string addr, type, name;
        if (line >> addr >> type >> name)
            names.push_back(name);
    }
    EXPECT_EQ(pclose(p), 0) << "nm -D " << path;
    return names;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v)
        s += x + "\n";
    return s;
}

// Sanitizer run-times define their own entry points in the program.
bool sanitizer_name(const std::string &name)
{
    return name.rfind("__asan", 0) == 0 || name.rfind("__ubsan", 0) == 0 ||
           name.rfind("__sanitizer", 0) == 0 || name.rfind("__lsan", 0) == 0;
}

TEST(HorlodSymbols, ExportsExactlyTheModuleInterface)
{
    std::set<std::string> seen, declared;
    declared_names(HORLO_SOURCE_DIR "/include", "horlo.h", seen, declared);
    // The headers the module interface is made of, and a sample of each kind
    // of declaration: were the parse to lose one, the list would shrink.
    for (const char *h : {"eventlib.h", "timestamp.h", "shmem.h", "source.h", "pll.h"})
        EXPECT_TRUE(seen.count(h)) << h;
    for (const char *n : {"ConfigAdd", "Err", "LogAssert", "evSetTimer", "sys_refid", "Lerror",
                          "pll_state", "dopt", "dcf77_init", "shmem_alloc", "TsNTPNow"})
        EXPECT_TRUE(declared.count(n)) << n;
    EXPECT_FALSE(declared.count("SourceLost")) << "an inline function has no symbol";

    std::vector<std::string> exported;
    for (const std::string &name : dynamic_symbols(HORLOD_PATH))
        if (!sanitizer_name(name))
            exported.push_back(name);
    std::sort(exported.begin(), exported.end());
    const std::vector<std::string> expected(declared.begin(), declared.end());
    std::vector<std::string> extra, missing;
    std::set_difference(exported.begin(), exported.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    std::set_difference(expected.begin(), expected.end(), exported.begin(), exported.end(),
                        std::back_inserter(missing));
    EXPECT_EQ(joined(extra), "") << "exported but not in the module interface";
    EXPECT_EQ(joined(missing), "") << "declared in the module interface but not exported";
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
