/*
 * Holds a prompt-driven conversation with the daemon over its accumulated standard error. seen_
 * marks the end of the last prompt consumed, so cmd() returns just the text between it and the
 * next prompt. The constructor has to consume the first prompt, or the first command would find
 * that one and get the start-up output as its answer. said() polls the same text but leaves seen_
 * alone.
 */
#include "console.h"

namespace harness {

namespace {
constexpr const char *PROMPT = "0> ";
}

Console::Console(std::vector<std::string> args)
{
    args.insert(args.begin(), "-d");
    d_ = std::make_unique<Daemon>(args);
    d_->wait_stderr(PROMPT, std::chrono::seconds(10));
    size_t at = d_->err().find(PROMPT);
    seen_ = at == std::string::npos ? d_->err().size() : at + 3;
}

std::string Console::cmd(const std::string &line, std::chrono::milliseconds limit)
{
    d_->send(line + "\n");
    auto end = std::chrono::steady_clock::now() + limit;
    size_t at = std::string::npos;
    while (at == std::string::npos && std::chrono::steady_clock::now() < end) {
        d_->drain(std::chrono::milliseconds(20));
        at = d_->err().find(PROMPT, seen_);
    }
    if (at == std::string::npos)
        return "";
    std::string answer = d_->err().substr(seen_, at - seen_);
    // Steps over the three characters of PROMPT, so the next search cannot find the same prompt
    // again.
    seen_ = at + 3;
    return answer;
}

bool Console::said(const std::string &needle, size_t from, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (d_->err().find(needle, from) == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        d_->drain(std::chrono::milliseconds(50));
    return d_->err().find(needle, from) != std::string::npos;
}

} // namespace harness
