// NTPv4 module: answers NTP clients from the disciplined clock while it is
// locked, and polls configured NTP servers as time sources.  Private to the
// module; everything lives in namespace ntpv4 so that the built-in copy
// shares no names with other modules linked into the daemon.
#ifndef HORLO_NTPV4_H
#define HORLO_NTPV4_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "horlo.h"
#include "partner.h"

namespace ntpv4 {

constexpr int NTP_PORT = 123;
constexpr size_t NTP_HEADER_LEN = 48;
// Receive buffers: longer datagrams are cut to this length.
constexpr size_t RECV_BUF_LEN = 1024;
constexpr size_t RECV_CONTROL_LEN = 1024;

// Datagrams read and answers sent per system call.
constexpr int SOCKET_BATCH = 32;
// Batches read per readiness callback: a flood is worked through a share at
// a time, so that timers, the console and our own polls keep their turn.
constexpr int BATCHES_PER_CALLBACK = 4;
// Send buffer of the answering socket: answers waiting for a neighbour's
// link address (forged senders on the local link) must not block the rest.
constexpr int ANSWER_SNDBUF = 4 << 20;
// Room for a destination-address cookie in a queued answer.
constexpr size_t QUEUED_COOKIE_LEN = 64;
// Batches of at least this many answers measure what one answer costs to
// send; the figure is believed up to SEND_COST_MAX (NTP fraction units,
// about 20 us: more is a send that was preempted).
// A higher figure is followed SEND_COST_RISE times more slowly than a lower.
constexpr int SEND_COST_BATCH = 8;
constexpr uint64_t SEND_COST_MAX = 20ULL * 4294967296ULL / 1000000ULL;
constexpr uint64_t SEND_COST_RISE = 16;

// Leap indicators.
constexpr uint8_t LEAP_NONE = 0;
constexpr uint8_t LEAP_UNSYNC = 3;
// The highest stratum of a synchronised server.
constexpr int MAX_STRATUM = 15;
// Growth of the dispersion of a clock left to itself, seconds per second.
constexpr double PHI = 15e-6;
// A server whose root distance reaches this is not followed, seconds.
constexpr double MAX_DISTANCE = 1.5;
// How long a coasting clock is served as synchronised, seconds.
constexpr long DEFAULT_HOLDOVER = 86400;
// The longest poll interval a server's kiss-o'-death RATE can get us to.
constexpr int KOD_MAX_POLL = 1 << 17;

// A remote host's address as the partner table keys it: 16 bytes in
// network order, an IPv4 address mapped into IPv6 (::ffff:a.b.c.d).
struct peer_key {
    uint8_t b[16];
};
inline bool operator==(const peer_key &x, const peer_key &y)
{
    return __builtin_memcmp(x.b, y.b, sizeof(x.b)) == 0;
}
inline bool operator!=(const peer_key &x, const peer_key &y) { return !(x == y); }
// The key of an IPv4 address in host order.
peer_key key_ipv4(uint32_t ip);
bool key_is_ipv4(const peer_key &k);
uint32_t key_ipv4_of(const peer_key &k); // host order

// A socket address of either family.
union sockname {
    struct sockaddr sa;
    struct sockaddr_in in;
    struct sockaddr_in6 in6;
};
socklen_t sockname_len(const union sockname &a);
peer_key key_of(const union sockname &a);
union sockname sockname_of(const struct sockaddr_in &a);
union sockname sockname_of(const struct sockaddr_in6 &a);
uint16_t sockname_port(const union sockname &a); // host order
// The reference identifier of a server at `a`: its IPv4 address, or the
// first four bytes of the MD5 digest of its IPv6 address.
void refid_of(const union sockname &a, uint8_t refid[4]);
// The address as text, without the port.
const char *sockname_text(const union sockname &a, char *buf, size_t len);

// The buffers of an instance's socket: one batch of datagrams read with one
// call, and the answers to them, queued while the batch is worked through
// and sent together.  A queued answer has copies of its destination and
// cookie: a later datagram of the batch may change the partner's.
struct socket_batch {
    unsigned char data[SOCKET_BATCH][RECV_BUF_LEN];
    alignas(struct cmsghdr) unsigned char control[SOCKET_BATCH][RECV_CONTROL_LEN];
    union sockname from[SOCKET_BATCH];
    struct iovec iov[SOCKET_BATCH];
    struct mmsghdr msg[SOCKET_BATCH];
    bool draining;  // inside socket_input: answers are queued
    int out_fd;     // the socket being drained, where the answers go
    int nout;       // answers queued
    unsigned char out[SOCKET_BATCH][NTP_HEADER_LEN];
    union sockname to[SOCKET_BATCH];
    alignas(struct cmsghdr) unsigned char outcontrol[SOCKET_BATCH][QUEUED_COOKIE_LEN];
    struct iovec outiov[SOCKET_BATCH];
    struct mmsghdr outmsg[SOCKET_BATCH];
    // The time one answer of a batch takes to go out (NTP fraction units,
    // the low end of what recent batches took): answer k of a batch is stamped that much k times later
    // than the first, near the time it really leaves.
    uint64_t send_cost;
};

struct instance;

// An access rule: clients in the network `net`/`prefix` (bits of the
// 16-byte key; an IPv4 network counts its 96 mapped bits too) are served or
// not.  The most specific rule that holds a client decides.
struct access_rule {
    peer_key net;
    int prefix;
    bool allow;
};

// Rate limiting of a client: an average of one request per `interval`
// seconds, with bursts of up to `burst`.
constexpr double DEFAULT_RATE_INTERVAL = 2.0;
constexpr int DEFAULT_RATE_BURST = 16;
// A client beyond its rate gets a kiss-o'-death RATE for one request in
// this many, otherwise nothing.
constexpr unsigned RATE_KISS_EVERY = 16;

// A further socket of an instance.
struct ntp_socket {
    struct instance *inp;
    int fd = -1;
    evFileID fid;
    int userland_ts = 0; // 1: stamp datagrams with the clock before each read
    bool polls = false;  // ours for polls: only replies to them count
};

// One NTPv4 instance: a UDP socket on the NTP port of each family that
// answers clients, and sockets of their own on ephemeral ports for the
// polls of configured servers and their replies, so that no flood of
// requests or of answers waiting to go out can hold them up.  Heap, never
// freed (except when tests start over).
struct instance {
    TAILQ_ENTRY(instance) next;
    unsigned long unit;
    int socket = -1;     // IPv4; -1 while it has none
    evFileID socket_fid;
    int userland_ts;     // 1: stamp datagrams with the clock before each read
    struct socket_batch *batch; // with the socket
    struct ntp_socket answer6;  // IPv6, the NTP port
    struct ntp_socket poll4;    // -1: polls go out on `socket`
    struct ntp_socket poll6;    // -1: polls go out on `answer6`
    long holdover = DEFAULT_HOLDOVER; // seconds of coasting served as synchronised
    std::vector<struct access_rule> access; // no rule: everybody is served
    bool kod = false;                // a denied client gets a kiss-o'-death DENY
    bool ratelimit = false;
    double rate_interval = DEFAULT_RATE_INTERVAL;
    int rate_burst = DEFAULT_RATE_BURST;
    struct lograte answer_failed = LOGRATE_INIT("failed answers");
    struct lograte poll_failed = LOGRATE_INIT("failed polls");
};
TAILQ_HEAD(instance_list, instance);

struct partner_link;
LIST_HEAD(partner_list, partner_link);

// A configured server: a name from a "server" line, resolved again and again.
struct configured {
    struct instance *inp;
    LIST_ENTRY(configured) next;
    char *name;
    evTimerID tid;            // the one pending resolution timer
    struct partner_list partner;
    int poll;                 // seconds
    double votes;
    bool timer_pending;       // tid is armed
    bool resolving;           // a lookup is in flight
    bool removed;             // removed while in flight: freed when it completes
};
LIST_HEAD(configured_list, configured);

// The process's half of a partner slot: pointers and links, which have no
// place in the file record.  links[i] belongs to partner[i].  What a walk
// of a hash chain reads comes first, in one cache line: the key and the
// receive second are copies of the slot's `ip` and `last`.
struct alignas(64) partner_link {
    LIST_ENTRY(partner_link) hash;   // bucket chain, or the free list
    peer_key key;
    int32_t last;
    struct configured *configured;   // NULL: anonymous
    struct partner *slot;
    struct instance *inp;
    TAILQ_ENTRY(partner_link) lru;   // anonymous partners only
    LIST_ENTRY(partner_link) config; // configured partners only
    union sockname addr;             // where replies go: the latest sender
    union sockname server;           // where polls go: the resolved address
    evTimerID tid;                   // poll timer, configured partners only
    int poll;                        // its interval, seconds
    struct source *sid;              // configured partners only
    unsigned char *cookie;           // destination-address control message
    double tokens;                   // requests it may still make at once
    double tokens_at;                // when they were counted; 0: never
    unsigned limited;                // requests refused for their rate
};
TAILQ_HEAD(partner_tailq, partner_link);

// ---- module state, defined in ntpv4.cpp ----
extern struct instance_list instance_head;
extern struct configlist *ntpv4_cfl;
extern struct logh *lntpv4, *lsocket, *lpacket, *lpartner;
extern struct configured_list chead;

// The partner table: fixed size, none of these three changes at run time.
constexpr int maxpartner = PARTNER_SLOTS;
constexpr int nhash = 53;
constexpr int timeout = 86400;
extern int npartner;
extern struct partner *partner;      // the slots, in the status file
extern struct partner_link *links;   // their companions, on the heap
extern struct partner_list *hash;    // nhash buckets
extern struct partner_list freelist;
extern struct partner_tailq lrulist;
extern int nclients;                 // partners on lrulist: not of a configured server

// The server's counters, in the status file (in memory if it had no room).
extern struct horlo_ntpstat *ntpstat;
inline void ntpstat_table(void)
{
    ntpstat->partners = static_cast<uint32_t>(npartner);
    ntpstat->clients = static_cast<uint32_t>(nclients);
}

// Beside the hash chains, an exact index of the partners in use by address
// (open addressing, linear probing; link -1 marks an empty entry), and per
// bucket a lower bound of `last` over its anonymous partners.  While the
// bound is less than `timeout` old no walk of the chain could release
// anything, and a lookup goes straight to its partner; otherwise it walks.
// Either way the table ends in the same state.
constexpr uint32_t INDEX_SIZE = 32768; // a power of two, over 3 x maxpartner
struct index_entry {
    peer_key key;
    int32_t link;
};
extern struct index_entry *ipindex;
extern int64_t *bucket_oldest;   // nhash bounds; INT64_MAX: no anonymous partner

// The NTP time of the latest update of the clock from the source it
// follows; 0 while there was none.
extern uint64_t reference_time;

// ---- ntpv4.cpp ----
struct instance *mkinstance(evContext ctx, unsigned long u);
int ntpv4_ntpv4(evContext ctx, FILE *f, void *priv, char **tok, int flag);
int ntpv4_server(evContext ctx, FILE *f, void *priv, char **tok, int flag);
int ntpv4_holdover(evContext ctx, FILE *f, void *priv, char **tok, int flag);

// ---- access.cpp ----
// Reads "address" or "address/prefix" of either family into a rule's
// network (host bits cleared) and prefix; false when it is none.
bool parse_network(const char *text, peer_key *net, int *prefix);
// Adds the rule for a network, replacing one for the same network, or
// with `remove` drops it.
void access_set(struct instance *inp, const peer_key &net, int prefix, bool allow, bool remove);
// Whether the instance serves a client at `key`.
bool access_allows(const struct instance *inp, const peer_key &key);
// The rule's network as text: a.b.c.d/n or an IPv6 network.
std::string network_text(const struct access_rule &r);
int ntpv4_allow(evContext ctx, FILE *f, void *priv, char **tok, int flag);
int ntpv4_deny(evContext ctx, FILE *f, void *priv, char **tok, int flag);
int ntpv4_access(evContext ctx, FILE *f, void *priv, char **tok, int flag);
int ntpv4_kod(evContext ctx, FILE *f, void *priv, char **tok, int flag);

// ---- ratelimit.cpp ----
// Whether a request of the partner at local time `now` (seconds) is within
// its instance's rate; counts it.
bool rate_allows(const struct instance *inp, struct partner_link *l, double now);
int ntpv4_ratelimit(evContext ctx, FILE *f, void *priv, char **tok, int flag);

// ---- packet.cpp ----
void RcvPacket(evContext ctx, struct instance *inp, const unsigned char *packet, size_t len,
               const struct sockaddr_in *sa, const struct ts *ts, const void *cookie,
               size_t cookielen);
void RcvPacket(evContext ctx, struct instance *inp, const unsigned char *packet, size_t len,
               const struct sockaddr_in6 *sa, const struct ts *ts, const void *cookie,
               size_t cookielen);
// A datagram on a poll socket: only a configured server's reply counts.
void RcvReply(evContext ctx, struct instance *inp, const unsigned char *packet, size_t len,
              const union sockname *sa, const struct ts *ts);
void ReplyNtp(struct partner *pr);
void SendNtp(evContext ctx, struct partner *pr);
void poll_timer(evContext ctx, void *uap, struct timespec due, struct timespec inter);
void PrintPacket(FILE *f, struct ntp_packet *p);
// Sets the transmit timestamp of a packet to the current time, which it
// returns; the last thing done before a packet is sent.
uint64_t ntp_stamp(unsigned char *b);
// Sets the transmit timestamp of a packet to `t`.
void ntp_stamp_at(unsigned char *b, uint64_t t);

// ---- md5.cpp ----
constexpr size_t MD5_LEN = 16;
void md5(const void *data, size_t len, uint8_t out[MD5_LEN]);

// ---- serve.cpp ----
// Notes the time of the followed source's latest sample while locked; run
// every second by reference_timer and before every packet.
void reference_tick(void);
void reference_timer(evContext ctx, void *uap, struct timespec due, struct timespec inter);
// Seconds since the latest update at NTP time `now`; 0 without one.
double reference_age(uint64_t now);
// The stratum we serve: 1-15, or 16 (unsynchronised).
int served_stratum(void);
// Our root dispersion at NTP time `now`: it grows while nothing updates it.
double served_dispersion(uint64_t now);
// The leap indicator of an answer of instance `inp` at NTP time `now`.
uint8_t served_leap(const struct instance *inp, uint64_t now);

// ---- socket.cpp ----
int OpenSocket(evContext ctx, struct instance *ip, char **tok);
void socket_input(evContext ctx, void *uap, int fd, int eventmask);
// The read callback of the further sockets; `uap` is the ntp_socket.
void further_input(evContext ctx, void *uap, int fd, int eventmask);
struct msghdr *socket_prepare(struct partner *p, void *buf, size_t len);
// Sends one header built by socket_prepare (NULL: none could be built) on
// the socket of the partner's instance, warns when the datagram did not go
// out whole, and frees the header.
void socket_send(struct partner *p, struct msghdr *h);
// Sends a poll of `len` bytes to the configured partner's server address,
// on the poll socket (else the answering one); the routing table picks the
// interface and the source address.
void socket_poll(struct partner *p, const void *buf, size_t len);
// Sends one datagram to `to` from the instance's answering socket of its
// family, with the destination-address cookie of the request it answers.
void socket_answer(struct instance *inp, const union sockname &to, const void *cookie,
                   size_t cookielen, const void *buf, size_t len);
// While its instance works through a batch of datagrams: a queued answer's
// 48 bytes for the partner, to be completed by the caller except for the
// reference and transmit timestamps, which socket_flush sets right before
// the send.  NULL outside a batch, or when the cookie does not fit.
unsigned char *socket_queue(struct partner *p);
// Stamps and sends the queued answers.
void socket_flush(struct instance *inp);

// ---- partner.cpp ----
int InitPartner(evContext ctx);
struct partner *LookupPartner(evContext ctx, time_t sec, uint32_t ip);
// The same for an address of either family.
struct partner *lookup_partner(evContext ctx, time_t sec, const peer_key &key);
// The partner of an address if it has one; changes nothing.
struct partner *find_partner(const peer_key &key);
// Sets the table up if it is not yet (0 once it is); without `now`, an
// attempt that failed is repeated only after a while.
int partner_table(evContext ctx, bool now);
void DeletePartner(evContext ctx, struct partner *pp);
inline struct partner_link *plink(const struct partner *p) { return &links[p - partner]; }
// An anonymous partner silent for longer than `timeout` at time `sec`.
bool partner_expired(const struct partner *p, time_t sec);
// Stores the destination of packets to the partner, in both halves.
void partner_set_addr(struct partner *p, const union sockname &sa);
inline void partner_set_addr(struct partner *p, const struct sockaddr_in *sa)
{
    partner_set_addr(p, sockname_of(*sa));
}
// Forgets the table (the status file it lived in is gone).
void partner_reset(void);

// ---- servers.cpp ----
struct configured *FindConfigured(const char *name, int create);
void DeleteConfigured(evContext ctx, struct configured *cp);
// Starts the server's resolution on the next loop turn.
void config_now(evContext ctx, struct configured *cp);
void config_timer(evContext ctx, void *uap, struct timespec due, struct timespec inter);
void config_resolved(evContext ctx, void *priv, int error, struct addrinfo *ai, FILE *f);
void show_partner(FILE *f, struct partner *p);
int ntpv4_show_partner(evContext ctx, FILE *f, void *priv, char **tok, int flags);

// ntpv4.cpp: undoes ntpv4_init (horlo.h) and everything the module took;
// no lookup may be in flight.
extern "C" void ntpv4_fini(evContext ctx);

} // namespace ntpv4

#endif
