// The real-time side of the receiver programs (m12sim, nmeasim): the
// pseudo-terminal the daemon opens as the receiver's serial port, and the
// PPS simulation file its pulses go to.
#ifndef HORLOSIM_PTYRECEIVER_H
#define HORLOSIM_PTYRECEIVER_H

#include <cstdint>
#include <string>

struct pty_receiver {
    int master = -1;  // the receiver's end
    int slave = -1;   // kept open, so the master never reads as hung up
};

// Opens a raw pseudo-terminal, prints its path on standard output and says
// on standard error how `prog` is named in the daemon's `command` (say
// "m12 0 serial").  Ends the program when it cannot.
pty_receiver open_pty_receiver(const char *prog, const char *command);

// The PPS simulation file: a regular file is created afresh, an existing
// FIFO written without waiting for its reader.  Ends the program when it
// cannot be opened.
int open_pps_file(const std::string &path);
// One pulse line, "assert-s .assert-ns seq clear-s .clear-ns seq": the
// pulse of true second `sec` with its error, this machine's clock being the
// truth, and a pulse width.
void write_pps_line(int fd, unsigned seq, int64_t sec, double error, int64_t width_ns);

#endif
