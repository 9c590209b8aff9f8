// Who is served: allow and deny rules for networks of either family, the
// most specific rule that holds a client deciding; without rules everybody
// is served.  A denied client gets nothing, or a kiss-o'-death DENY.
//
//   [no] ntpv4 $instance allow $address[/$prefix]
//   [no] ntpv4 $instance deny $address[/$prefix]
//   ntpv4 $instance kod on|off
//   show ntpv4 $instance access
#include "ntpv4.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace ntpv4 {

namespace {

constexpr int KEY_BITS = 128;
constexpr int MAPPED_BITS = 96; // the IPv4 network ::ffff:0:0/96

// Compares the whole bytes of the prefix first, then the leading bits of the next byte. An IPv4
// /20 is stored as 116: 14 whole bytes, then 4 bits under mask 0xf0.
bool in_network(const peer_key &k, const peer_key &net, int prefix)
{
    int bytes = prefix / 8, bits = prefix % 8;
    if (memcmp(k.b, net.b, static_cast<size_t>(bytes)) != 0)
        return false;
    // This return also keeps a full 128-bit prefix from reading b[16], one past the end of the
    // key.
    if (bits == 0)
        return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
    return (k.b[bytes] & mask) == (net.b[bytes] & mask);
}

void clear_host_bits(peer_key *k, int prefix)
{
    for (int i = 0; i < KEY_BITS / 8; i++) {
        // keep is the number of prefix bits that fall in byte i. For prefix 116, bytes 0 to 13
        // keep 8, byte 14 keeps 4 (mask 0xf0) and byte 15 keeps 0, where the cast cuts 0xff00 down
        // to 0.
        int keep = std::clamp(prefix - 8 * i, 0, 8);
        k->b[i] &= static_cast<uint8_t>(0xff << (8 - keep));
    }
}

// The words of a rule command: one network, nothing else.
int rule_command(FILE *f, void *priv, char **tok, int flag, bool allow, const char *usage)
{
    if (flag & CFG_HELP) {
        ConfigHelp(f, usage);
        return 0;
    }
    peer_key net;
    int prefix;
    // The order matters: tok[1] is looked at only when tok[0] is there, and parsing happens only
    // with exactly one word.
    if (!tok[0] || tok[1] || !parse_network(tok[0], &net, &prefix)) {
        fprintf(f, "%s: address or address/prefix expected\n", allow ? "allow" : "deny");
        return -1;
    }
    access_set(static_cast<struct instance *>(priv), net, prefix, allow, flag & CFG_NEGATE);
    return 0;
}

} // namespace

// A missing prefix means a single host. On false *prefix is untouched, but *net may already have
// been overwritten.
bool parse_network(const char *text, peer_key *net, int *prefix)
{
    char addr[INET6_ADDRSTRLEN + 1];
    const char *slash = strchr(text, '/');
    size_t n = slash ? static_cast<size_t>(slash - text) : strlen(text);
    // Leaves room for the terminating zero added below.
    if (n == 0 || n >= sizeof(addr))
        return false;
    memcpy(addr, text, n);
    addr[n] = '\0';
    int bits, offset;
    struct in_addr a4;
    if (inet_pton(AF_INET, addr, &a4) == 1) {
        *net = key_ipv4(ntohl(a4.s_addr));
        bits = 32;
        offset = MAPPED_BITS;
    } else if (inet_pton(AF_INET6, addr, net->b) == 1) {
        bits = 128;
        offset = 0;
    } else {
        return false;
    }
    long len = bits;
    if (slash) {
        char *end;
        errno = 0;
        len = strtol(slash + 1, &end, 10);
        // The limit is that of the family as written: /33 is refused after an IPv4 address but
        // accepted after an IPv6 one. The isdigit() test turns away the sign or leading blank that
        // strtol() would take.
        if (end == slash + 1 || *end != '\0' || errno != 0 || len < 0 || len > bits ||
            !isdigit(static_cast<unsigned char>(slash[1])))
            return false;
    }
    *prefix = offset + static_cast<int>(len);
    clear_host_bits(net, *prefix);
    return true;
}

// A network has at most one rule. The old one goes first whether it allowed or denied, so a later
// deny replaces an allow, and "no allow" also removes a deny.
void access_set(struct instance *inp, const peer_key &net, int prefix, bool allow, bool remove)
{
    auto &rules = inp->access;
    rules.erase(std::remove_if(rules.begin(), rules.end(),
                               [&](const access_rule &r) { return r.prefix == prefix && r.net == net; }),
                rules.end());
    if (remove)
        return;
    // Most specific first: the first rule that holds a client decides.
    auto at = std::find_if(rules.begin(), rules.end(), [&](const access_rule &r) { return r.prefix < prefix; });
    // Goes in before the first shorter prefix, which keeps the list in descending order. Rules of
    // equal length name different networks and cannot both hold a client, so their mutual order
    // has no effect.
    rules.insert(at, access_rule {net, prefix, allow});
}

bool access_allows(const struct instance *inp, const peer_key &key)
{
    for (const access_rule &r : inp->access)
        if (in_network(key, r.net, r.prefix))
            return r.allow;
    // A client that no rule holds is served even when rules exist. Serving only listed networks
    // takes a deny for ::/0, whose prefix 0 also holds mapped IPv4 keys.
    return true;
}

std::string network_text(const struct access_rule &r)
{
    char text[INET6_ADDRSTRLEN];
    int len = r.prefix;
    // Undoes the shift made in parse_network(): a mapped network stored with prefix 104 prints as
    // /8. The prefix test keeps the printed length from going negative.
    if (key_is_ipv4(r.net) && r.prefix >= MAPPED_BITS) {
        struct in_addr a = {htonl(key_ipv4_of(r.net))};
        inet_ntop(AF_INET, &a, text, sizeof(text));
        len -= MAPPED_BITS;
    } else {
        inet_ntop(AF_INET6, r.net.b, text, sizeof(text));
    }
    return std::string(text) + "/" + std::to_string(len);
}

int ntpv4_allow(evContext, FILE *f, void *priv, char **tok, int flag)
{
    return rule_command(f, priv, tok, flag, true, "[no] ntpv4 $instance allow $address[/$prefix]");
}

int ntpv4_deny(evContext, FILE *f, void *priv, char **tok, int flag)
{
    return rule_command(f, priv, tok, flag, false, "[no] ntpv4 $instance deny $address[/$prefix]");
}

int ntpv4_access(evContext, FILE *f, void *priv, char **, int flag)
{
    auto *inp = static_cast<struct instance *>(priv);
    if (flag & CFG_HELP) {
        ConfigHelp(f, "show ntpv4 $instance access");
        return 0;
    }
    if (!(flag & CFG_SHOW)) {
        fprintf(f, "XXX: ntpv4 access: use show\n");
        return -1;
    }
    if (inp->access.empty())
        fprintf(f, "no rules: every client is served\n");
    // Printed in the order access_allows() tries them, so the first line that holds a client is
    // the one that applies.
    for (const access_rule &r : inp->access)
        fprintf(f, "%s %s\n", r.allow ? "allow" : "deny", network_text(r).c_str());
    fprintf(f, "kod %s\n", inp->kod ? "on" : "off");
    if (inp->ratelimit)
        fprintf(f, "ratelimit interval %g burst %d\n", inp->rate_interval, inp->rate_burst);
    else
        fprintf(f, "ratelimit off\n");
    return 0;
}

int ntpv4_kod(evContext, FILE *f, void *priv, char **tok, int flag)
{
    auto *inp = static_cast<struct instance *>(priv);
    if (flag & CFG_HELP) {
        ConfigHelp(f, "ntpv4 $instance kod on|off");
        return 0;
    }
    // Handled before the words are looked at, so the negated command turns the reply off whatever
    // follows it.
    if (flag & CFG_NEGATE) {
        inp->kod = false;
        return 0;
    }
    if (tok[0] && !tok[1] && (strcmp(tok[0], "on") == 0 || strcmp(tok[0], "off") == 0)) {
        inp->kod = strcmp(tok[0], "on") == 0;
        return 0;
    }
    fprintf(f, "kod: on or off expected\n");
    return -1;
}

} // namespace ntpv4
