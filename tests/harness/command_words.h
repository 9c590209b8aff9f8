// A command line split at white space into the null-terminated token
// array the command handlers take.
#ifndef HORLO_TEST_COMMAND_WORDS_H
#define HORLO_TEST_COMMAND_WORDS_H

#include <string>
#include <vector>

namespace harness {

class CommandWords {
public:
    explicit CommandWords(const std::string &line);
    CommandWords(const CommandWords &) = delete;
    CommandWords &operator=(const CommandWords &) = delete;

    // The words, then a null pointer; valid while this object lives.
    char **tok() { return tok_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char *> tok_;
};

} // namespace harness

#endif
