// A module loaded as a plug-in into a horlod that has the same module built
// in: the loaded copy has its own instances and shadows the built-in
// command; a second load of it is refused.
#ifndef HORLO_TEST_PLUGIN_COPY_H
#define HORLO_TEST_PLUGIN_COPY_H

#include <string>

namespace harness {

struct PluginCopy {
    std::string path;       // the plug-in file
    std::string keyword;    // its command, "dcf77"
    std::string module;     // its name in "horlod: <module> module already loaded"
    std::string set, show;  // commands that give instance 0 a setting of its own and show it
    std::string create;     // a command that creates instance 0 and sets nothing
    std::string built_in;   // what `show` shows of the built-in module's instance 0 after `set`
    std::string loaded;     // what it shows of the loaded copy's new instance 0
    std::string no_unit;    // the answer to the command alone
    std::string source;     // the start of instance 0's line in the source listing
};

// Walks a fresh daemon's terminal through both loads, checking each step.
void expect_loaded_copy_shadows_built_in(const PluginCopy &c);

} // namespace harness

#endif
