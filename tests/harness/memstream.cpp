/*
 * Wraps open_memstream: buf_ and len_ are current only after a flush, and the buffer is freed
 * after fclose.
 */
#include "memstream.h"

#include <stdlib.h>

namespace harness {

MemoryStream::MemoryStream() : f(open_memstream(&buf_, &len_)) {}

MemoryStream::~MemoryStream()
{
    fclose(f);
    free(buf_);
}

std::string MemoryStream::text()
{
    fflush(f);
    return std::string(buf_, len_);
}

void MemoryStream::clear()
{
    fflush(f);
    rewind(f);
    fflush(f);
    len_ = 0;
}

} // namespace harness
