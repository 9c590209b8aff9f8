// Where horlosim writes its own files (the status file, the trace): only a
// new file, or one it wrote on an earlier run.  horlosim may run as root,
// and a path given by mistake (/dev/null, /etc/passwd) must not be replaced.
#ifndef HORLOSIM_OUTPUT_GUARD_H
#define HORLOSIM_OUTPUT_GUARD_H

#include <string>

// True when nothing is at path, or a regular file (not a link) whose
// content starts with signature: an earlier file of the same kind, which is
// then removed.  False with a message saying why otherwise.
bool claim_output(const std::string &path, const std::string &signature, std::string &error);

// Creates path exclusively for writing after claim_output; -1 with errno.
int create_output(const std::string &path);

#endif
