// The far end of a serial line in a test: a pseudo-terminal whose master the
// test holds; the code under test opens path().
#ifndef HORLO_TEST_PSEUDO_TERMINAL_H
#define HORLO_TEST_PSEUDO_TERMINAL_H

#include <string>

namespace harness {

class Pty {
public:
    Pty();
    ~Pty() { hang_up(); }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    const std::string &path() const { return path_; }
    // Writes s whole to the line (a test failure otherwise).
    void send(const std::string &s);
    // Everything the other end wrote so far.
    std::string received();
    // Closes the master: the other end sees the line hang up.
    void hang_up();

private:
    int master_ = -1;
    std::string path_;
};

} // namespace harness

#endif
