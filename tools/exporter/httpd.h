// A small HTTP/1.0 and 1.1 server for GET requests on one listening socket:
// a few connections at a time, each with a bounded request and a deadline,
// all non-blocking, so that a slow or silent client holds nothing up.
#ifndef HORLO_HTTPD_H
#define HORLO_HTTPD_H

#include <signal.h>

#include <functional>
#include <string>

struct http_response {
    int status = 200;
    std::string content_type;
    std::string body;
};

// The request as the handler sees it.
struct http_request {
    std::string method;   // "GET" or "HEAD"
    std::string path;     // without the query
    std::string accept;   // the Accept header, "" if none
};

using http_handler = std::function<http_response(const http_request &)>;

constexpr int HTTPD_MAX_CLIENTS = 8;
constexpr size_t HTTPD_MAX_REQUEST = 8192;  // request line and headers
constexpr int HTTPD_DEADLINE_MS = 5000;     // from accept to the last byte sent

// "ADDR:PORT" with a numeric IPv4 address, or "[ADDR]:PORT" with IPv6.
// Returns a listening socket, or -1 with `error` set.
int httpd_listen(const std::string &addr_port, std::string &error);

// Serves connections on `fd` until *stop is set (by a signal handler).
void httpd_serve(int fd, const http_handler &handler, const volatile sig_atomic_t *stop);

#endif
