// Runs a program to completion and collects what it wrote.
#ifndef HORLO_TEST_PROGRAM_H
#define HORLO_TEST_PROGRAM_H

#include <chrono>
#include <string>
#include <vector>

namespace harness {

struct ProgramResult {
    int status = -1;        // exit status, -1 if it did not exit normally
    bool timed_out = false; // killed after the time limit
    std::string out, err;
};

// Runs argv[0] with the arguments argv[1..], standard input from /dev/null,
// and kills it if it is still running after `limit`.  `env` holds
// NAME=value entries set in its environment on top of the test's.
ProgramResult run_program(const std::vector<std::string> &argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(20),
                          const std::vector<std::string> &env = {});

// In a child just forked: argv[0] with the arguments argv[1..] in place of
// this process; exits 127 when that fails.
[[noreturn]] void exec_argv(const std::vector<std::string> &argv);

// In a child just forked: standard input from /dev/null, output and errors
// to `out` and `err`, then argv[0] with the arguments argv[1..]; exits 127
// when any of it fails.
[[noreturn]] void exec_program(const std::vector<std::string> &argv, int out, int err,
                               const std::vector<std::string> &env = {});

} // namespace harness

#endif
