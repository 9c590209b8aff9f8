// A telnet console session driven line by line: each command's answer is
// what the daemon wrote up to the session's next "%d> " prompt.
#ifndef HORLO_TEST_SESSION_H
#define HORLO_TEST_SESSION_H

#include <chrono>
#include <string>

namespace harness {

class Session {
public:
    // Connects to addr:123 and waits for the first prompt; open() tells.
    explicit Session(const std::string &addr = "127.0.0.1",
                     std::chrono::milliseconds wait = std::chrono::seconds(5));
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool open() const { return fd_ >= 0 && !prompt_.empty(); }
    int fd() const { return fd_; }
    // Sends one line; returns the answer, or "(no prompt)" and what came
    // when the prompt did not come back in time.
    std::string cmd(const std::string &line,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Sends text without waiting for anything.
    void send(const std::string &text);

private:
    int fd_ = -1;
    std::string prompt_; // "N> "
    std::string pending_;
};

} // namespace harness

#endif
