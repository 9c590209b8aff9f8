// Writing a file that others read at any moment (a textfile collector, a
// browser): the text goes to a new file beside it, which is renamed over
// it, so a reader sees the old file or the new one, never half of one.
#ifndef HORLO_TOOLS_REPLACE_FILE_H
#define HORLO_TOOLS_REPLACE_FILE_H

#include <string>

// Mode 0644.  A link at `path` is replaced, not followed.  False, with the
// temporary file removed and `error` set, when anything fails.
bool replace_file(const std::string &path, const std::string &text, std::string &error);

#endif
