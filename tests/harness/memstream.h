// An output stream collected in memory, for handlers that write to a FILE *.
#ifndef HORLO_TEST_MEMSTREAM_H
#define HORLO_TEST_MEMSTREAM_H

#include <stdio.h>

#include <string>

namespace harness {

class MemoryStream {
    // Declared before f: open_memstream sets them when f is opened.
    char *buf_ = nullptr;
    size_t len_ = 0;

public:
    MemoryStream();
    ~MemoryStream();
    MemoryStream(const MemoryStream &) = delete;
    MemoryStream &operator=(const MemoryStream &) = delete;

    // Everything written so far.
    std::string text();
    // Forgets what was written; the stream stays open.
    void clear();

    FILE *const f;
};

} // namespace harness

#endif
