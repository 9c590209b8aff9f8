#include "ppsline.h"

#include "eventlib.h"

#include <stdio.h>

namespace {

bool valid_nsec(long ns) { return ns >= 0 && ns < NS_PER_SEC; }

} // namespace

extern "C" int pps_sim_line_parse(const char *line, pps_info_t *info)
{
    unsigned as, aseq, cs, cseq;
    long an, cn;
    if (sscanf(line, "%u .%ld %u %u .%ld %u", &as, &an, &aseq, &cs, &cn, &cseq) != 6)
        return 0;
    if (!valid_nsec(an) || !valid_nsec(cn))
        return 0;
    *info = pps_info_t{};
    info->assert_sequence = aseq;
    info->assert_timestamp.tv_sec = as;
    info->assert_timestamp.tv_nsec = an;
    info->clear_sequence = cseq;
    info->clear_timestamp.tv_sec = cs;
    info->clear_timestamp.tv_nsec = cn;
    return 1;
}
