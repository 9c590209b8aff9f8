#include "session.h"

#include <poll.h>
#include <unistd.h>

#include "harness.h"

namespace harness {

namespace {

using clk = std::chrono::steady_clock;

// The "N> " that ends `text`, or an empty text.
std::string trailing_prompt(const std::string &text)
{
    if (text.size() < 3 || text.compare(text.size() - 2, 2, "> ") != 0)
        return "";
    size_t start = text.find_last_not_of("0123456789", text.size() - 3);
    start = start == std::string::npos ? 0 : start + 1;
    if (start == text.size() - 2)
        return "";
    return text.substr(start);
}

} // namespace

Session::Session(const std::string &addr, std::chrono::milliseconds wait)
    : fd_(tcp_connect(addr, 123, wait))
{
    if (fd_ < 0)
        return;
    prompt_ = trailing_prompt(read_until(fd_, "> ", wait));
}

Session::~Session()
{
    if (fd_ >= 0)
        close(fd_);
}

void Session::send(const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd_, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::string Session::cmd(const std::string &line, std::chrono::milliseconds limit)
{
    send(line + "\n");
    auto end = clk::now() + limit;
    char buf[4096];
    while (clk::now() < end) {
        size_t at = pending_.find(prompt_);
        if (!prompt_.empty() && at != std::string::npos) {
            std::string answer = pending_.substr(0, at);
            pending_.erase(0, at + prompt_.size());
            return answer;
        }
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0)
            break;
        pending_.append(buf, static_cast<size_t>(n));
    }
    std::string got = pending_;
    pending_.clear();
    return "(no prompt)" + got;
}

} // namespace harness
