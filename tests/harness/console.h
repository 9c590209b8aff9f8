// horlod started with a terminal (-d) on a pipe, driven line by line as an
// operator types: each command's answer is what the daemon wrote to its
// standard error up to the next prompt.
#ifndef HORLO_TEST_CONSOLE_H
#define HORLO_TEST_CONSOLE_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace harness {

class Console {
public:
    // Starts horlod -D -d with the further arguments and waits for its prompt.
    explicit Console(std::vector<std::string> args = {});
    // Types one line; returns the answer, empty when no prompt came back.
    std::string cmd(const std::string &line,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));
    Daemon &daemon() { return *d_; }
    // Where standard error ends now, for said().
    size_t mark() const { return d_->err().size(); }
    // Waits until `needle` appears in standard error after `from` (output
    // that comes later, such as a lookup's answer, without a prompt).
    bool said(const std::string &needle, size_t from,
              std::chrono::milliseconds limit = std::chrono::seconds(10));
    // True while the daemon has not ended.
    bool running() { return d_->wait_exit(std::chrono::milliseconds(0)) == -1; }

private:
    std::unique_ptr<Daemon> d_;
    size_t seen_ = 0;
};

} // namespace harness

#endif
