// horlosim's client of the daemon's NTP service ("--ntp-client INTERVAL"):
// a host of the simulated network that asks the daemon's answering socket
// every INTERVAL seconds, with a perfect UTC clock of its own, and keeps
// count of what the replies say: how many came, how far their time lay
// from UTC, and the leap indicator around the run's first leap second.
#ifndef HORLOSIM_NTPCLIENT_H
#define HORLOSIM_NTPCLIENT_H

#include <stdio.h>

#include <string>

#include "eventlib.h"

// The client's address in the simulated network.
#define NTP_CLIENT_ADDR "192.0.2.2"

// Sets up the client from the text of --ntp-client; false with error set.
bool ntp_client_add(const std::string &interval, std::string &error);
// Starts its requests (the first one INTERVAL after the start).
void ntp_client_start(evContext ctx);
// Summary lines, "key: value"; none without a client.
void ntp_client_summary(FILE *f);
// Forgets the client.
void ntp_client_reset(void);

#endif
