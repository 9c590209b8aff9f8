// Motorola Oncore M12 timing receiver: the instance record, the message
// catalogue and the functions of the module, grouped by the file that
// defines them.  Private to the module (and its tests).
#ifndef HORLO_ONCORE_M12_H
#define HORLO_ONCORE_M12_H

#include <pthread.h>
#include <sys/queue.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "horlo.h"

// Everything of the module lives in this namespace, so that the built-in
// copy and a loaded plug-in copy keep their names apart.
namespace oncore_m12 {

enum oncore_state {
    ST_UNCONF = 0,
    ST_CONFIG = 1,
    ST_START = 2,
    ST_LISTEN = 3,
    ST_CONTACT = 4,
    ST_POLL_STATUS = 5,
    ST_RESET = 6,
    ST_RESET_WAIT = 7,
    ST_TEST = 8,
    ST_TEST_WAIT = 9,
    ST_SICK = 10,
    ST_INIT = 11,
    ST_SYNC_WAIT = 12,
    ST_SYNC = 13,
};

// Who may touch the almanac fields: the event loop in COLLECT, LOADED and
// DONE, the worker thread in LOAD and SAVE.  The worker writes the state
// last, with release order; the loop reads it with acquire order.
enum almanac_state {
    ALMANAC_COLLECT = 0,
    ALMANAC_LOAD = 1,
    ALMANAC_LOADED = 2,
    ALMANAC_SAVE = 3,
    ALMANAC_DONE = 4,
};

constexpr int SERIAL_BUF_SIZE = 1024;
constexpr int NSAT = 33;                 // indexed by satellite number 1-32
constexpr int ALMANAC_PAGE_LEN = 33;     // one Cb message on the wire
constexpr int ALMANAC_PAGES = 34;
constexpr int ALMANAC_SIZE = ALMANAC_PAGE_LEN * ALMANAC_PAGES;
constexpr int ALMANAC_UPLOAD_PER_HA = 17;
constexpr const char *ALMANAC_DEFAULT_PATH = "/var/tmp/oncore_m12_almanac.bin";
constexpr int MSG_INDEX_SIZE = 65536;

struct persat {
    int doppler;
    int elevation;
    int azimuth;
    int health;
    int mode;
    int signal_strength;
    int iode;
    int status;
    int offset;
};

struct instance;
struct oncore_msg;

typedef void msgin_t(evContext ctx, struct instance *ip, struct oncore_msg *mp);

struct oncore_msg {
    int rq_len;
    int rs_len;
    const char *rq_format;
    const char *rs_format;
    msgin_t *handler;
};

struct instance {
    TAILQ_ENTRY(instance) next;
    u_int unit;
    enum oncore_state state;
    evTimerID reset_timer;
    struct source *sid;

    char *serial;
    int serial_fd;
    evFileID serial_fid;
    unsigned char serial_buf[SERIAL_BUF_SIZE];
    int serial_idx;

    struct ppsdev *pps;
    struct persat persat[NSAT];
    // A receiver gone wrong repeats its bad satellite numbers at every Bb.
    struct lograte svid_rate = LOGRATE_INIT("bad satellite numbers in @@Bb");

    struct tm tm;
    time_t t;
    int fraction, flat, flon, fht, lat, lon, ht, dop, vsat, tsat;
    u_int rcv_status;
    int clock_bias, osc_offset, osc_temp, utc_status, lutc_status, utc_sign, utc_hour, utc_min;
    char serno[7];
    struct ts ts;
    double delta;

    std::atomic<int> almanac_work;
    pthread_t almanac_thread;
    char *almanac_file;
    char *almanac_job;       // the worker's own copy of almanac_file
    unsigned char *almanac;
    unsigned char *almanac_ptr;
    int almanac_n;
};

TAILQ_HEAD(instance_list, instance);

// ---- module globals (oncore_m12.cpp) ----
extern struct instance_list instance_head;
extern struct configlist *m12_cfl;
extern struct logh *lm12_debug;
extern struct logh *lm12_serial;
extern struct logh *lm12_msg;
extern struct oncore_msg **oncore_msgs;

// ---- oncore_m12.cpp: initialisation, commands, instances ----
extern "C" const char *oncore_m12_init(evContext ctx);
struct instance *m12_instance(evContext ctx, u_int unit, int create);
int m12_m12(evContext ctx, FILE *f, void *priv, char **tok, int flag);
int m12_pps(evContext ctx, FILE *f, void *priv, char **tok, int flag);
// Undoes oncore_m12_init (horlo.h) and everything the instances took.
extern "C" void oncore_m12_fini(evContext ctx);

// ---- oncore_m12_msgs.cpp: the message catalogue ----
extern const char *const oncore_m12_request[];
extern const char *const oncore_m12_response[];
int init_oncore_tables(void);
// The catalogue entry of the identifier in bytes 0-1 of `id`, or NULL.
struct oncore_msg *oncore_lookup(const unsigned char *id);
void free_oncore_tables(void);

// ---- oncore_m12_serial.cpp: the serial port and framing ----
int m12_serial(evContext ctx, FILE *f, void *priv, char **tok, int flag);
void serial_input(evContext ctx, void *uap, int fd, int eventmask);
void m12_sendmsg(struct instance *ip, const void *p, int len);
// Unwatches and closes the port, if one is open.
void m12_serial_close(evContext ctx, struct instance *ip);
// XOR of len bytes: the message checksum, 0 over identifier to checksum.
unsigned char xor_of(const unsigned char *p, int len);

// ---- oncore_m12_state.cpp: the receiver state machine ----
void oncore_state(evContext ctx, struct instance *ip, enum oncore_state state);
void oncore_reset_timer(evContext ctx, struct instance *ip);
void timer_reset(evContext ctx, void *uap, struct timespec due, struct timespec inter);
const char *state_str(int state);
void oncore_initialize(struct instance *ip);

// ---- oncore_m12_handlers.cpp: received messages ----
void handle_Bb(evContext ctx, struct instance *ip, struct oncore_msg *mp);
void handle_Cf(evContext ctx, struct instance *ip, struct oncore_msg *mp);
void handle_Ha(evContext ctx, struct instance *ip, struct oncore_msg *mp);
void handle_Hn(evContext ctx, struct instance *ip, struct oncore_msg *mp);
void handle_Ia(evContext ctx, struct instance *ip, struct oncore_msg *mp);
void handle_Gj(evContext ctx, struct instance *ip, struct oncore_msg *mp);
void handle_NOOP(evContext ctx, struct instance *ip, struct oncore_msg *mp);

// ---- oncore_m12_almanac.cpp: the almanac cache ----
int m12_almanac(evContext ctx, FILE *f, void *priv, char **tok, int flag);
void handle_Cb(evContext ctx, struct instance *ip, struct oncore_msg *mp);
void *Cb_thread(void *p);
// The almanac step of every Ha: uploads stored pages, finishes a cycle.
void almanac_on_Ha(struct instance *ip);
// Waits for a running worker (tests, reset).
void almanac_join(struct instance *ip);

} // namespace oncore_m12

#endif
