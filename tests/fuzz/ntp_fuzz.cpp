// Received NTP datagrams through RcvPacket and the partner table: a run of
// datagrams from source addresses the input picks -- from a handful that
// recur (one a configured server) or from anywhere, so that the table fills,
// silent partners expire and the least recently heard is evicted -- with the
// clock moving on between them and the daemon locked or not.  Now and then
// the partner listing runs, which expires partners too.  Answers go out on
// a loopback socket of the sandbox's own network.
#include "fuzzenv.h"
#include "internal.h"
#include "../../ntpv4/ntpv4.h"

#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

using namespace ntpv4;

namespace {

evContext ctx;
struct instance inst;
struct configured server;
constexpr uint32_t SERVER_IP = 0x7f000005; // 127.0.0.5
constexpr uint32_t RECURRING = 0x0a000000; // 10.0.0.0/28
time_t now = 1800000000;

int loopback_socket()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0)
        abort();
    return fd;
}

// A configured server as its resolution leaves it: a partner of its own,
// outside the least-recently-heard list, with a source.
void configure_server()
{
    struct partner *p = LookupPartner(ctx, 0, SERVER_IP);
    if (!p)
        abort();
    struct partner_link *l = plink(p);
    TAILQ_REMOVE(&lrulist, l, lru);
    LIST_INIT(&server.partner);
    LIST_INSERT_HEAD(&server.partner, l, config);
    l->configured = &server;
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(NTP_PORT);
    a.sin_addr.s_addr = htonl(SERVER_IP);
    partner_set_addr(p, &a);
    l->server = sockname_of(a);
    l->inp = &inst;
    l->sid = SourceAdd("server");
}

uint32_t source_address(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return SERVER_IP;
    case 1: return RECURRING + in.ConsumeIntegralInRange(0, 15);
    default: return in.ConsumeIntegral<uint32_t>();
    }
}

void list_partners()
{
    char *tok[] = {const_cast<char *>("0"), const_cast<char *>("3"), nullptr};
    ntpv4_show_partner(ctx, fuzz_env_sink(), &inst, tok, 0);
}

// The daemon as it starts, fresh for every input (the same start and
// finish as the daemon's own), so that a finding reproduces from one input.
void start()
{
    init_subsystems(ctx, fuzz_env_settings());
    now = 1800000000;
    configure_server();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ctx = fuzz_env_init();
    inst.socket = loopback_socket();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    FuzzedDataProvider in(data, size);
    while (in.remaining_bytes() > 0) {
        struct sockaddr_in from {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(source_address(in));
        from.sin_port = htons(in.ConsumeIntegral<uint16_t>());
        now += in.ConsumeIntegralInRange<time_t>(0, 2 * timeout);
        pll_locked = in.ConsumeBool();
        const bool listing = in.ConsumeIntegralInRange(0, 15) == 0;
        std::vector<uint8_t> packet = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 96));

        struct ts at {};
        at.fmt = TS_TIMESPEC;
        at.ts.ts.sec = static_cast<int32_t>(now);
        at.ts.ts.nsec = 500000000;
        RcvPacket(ctx, &inst, packet.data(), packet.size(), &from, &at, nullptr, 0);
        if (listing)
            list_partners();
    }
    fini_subsystems(ctx);
    return 0;
}
