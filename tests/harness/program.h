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
// and kills it if it is still running after `limit`.
ProgramResult run_program(const std::vector<std::string> &argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

} // namespace harness

#endif
