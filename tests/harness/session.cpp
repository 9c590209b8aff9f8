/*
 * Learns the session's prompt from the greeting, then cuts the incoming stream into answers
 * wherever that prompt appears.
 */
#include "session.h"

#include <unistd.h>

#include "harness.h"

namespace harness {

namespace {

// The "N> " that ends `text`, or an empty text.
std::string trailing_prompt(const std::string &text)
{
    if (text.size() < 3 || text.compare(text.size() - 2, 2, "> ") != 0)
        return "";
    // Walks back over the digits before "> ": in "hi\n3> " it stops at the newline and "3> " is
    // returned. Without a digit the result is empty.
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

void Session::send(const std::string &text) { write_all(fd_, text); }

std::string Session::cmd(const std::string &line, std::chrono::milliseconds limit)
{
    send(line + "\n");
    auto prompted = [&](const std::string &got) {
        return !prompt_.empty() && got.find(prompt_) != std::string::npos;
    };
    if (read_into(fd_, pending_, limit, prompted) == ReadEnd::DONE) {
        const size_t at = pending_.find(prompt_);
        std::string answer = pending_.substr(0, at);
        // What follows the prompt stays in pending_ and begins the next answer, so text sent
        // through send() can shift later answers.
        pending_.erase(0, at + prompt_.size());
        return answer;
    }
    std::string got = pending_;
    pending_.clear();
    return "(no prompt)" + got;
}

} // namespace harness
