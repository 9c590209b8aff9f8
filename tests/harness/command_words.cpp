/*
 * Splits the line into owned words first and only then takes their pointers, since a growing
 * words_ could move the characters.
 */
#include "command_words.h"

#include <sstream>

namespace harness {

CommandWords::CommandWords(const std::string &line)
{
    std::istringstream in(line);
    for (std::string w; in >> w;)
        words_.push_back(w);
    for (std::string &w : words_)
        tok_.push_back(w.data());
    tok_.push_back(nullptr);
}

} // namespace harness
