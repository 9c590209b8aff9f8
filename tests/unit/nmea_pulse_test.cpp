// Which pulse a sentence belongs to: the one within the window before it
// ("before", most receivers) or after it ("after").
#include <gtest/gtest.h>

#include "../../nmea/nmea.h"

namespace {

using nmea::PulseOrder;

TEST(NmeaPulse, ASentenceTakesOnlyThePulseWithinTheWindow)
{
    struct Case {
        PulseOrder order;
        double pulse, sentence;
        bool matches;
    } cases[] = {
        {PulseOrder::BEFORE, 100.0, 100.1, true},
        {PulseOrder::BEFORE, 100.0, 100.899, true},
        {PulseOrder::BEFORE, 100.0, 100.901, false},  // too late: a lost pulse's sentence
        {PulseOrder::BEFORE, 100.0, 99.9, false},     // a pulse after the sentence
        {PulseOrder::BEFORE, 100.0, 100.0, false},
        {PulseOrder::BEFORE, 99.0, 101.1, false},     // seconds apart
        {PulseOrder::AFTER, 100.0, 99.7, true},
        {PulseOrder::AFTER, 100.0, 99.15, true},
        {PulseOrder::AFTER, 100.0, 99.05, false},    // ahead by more than the window
        {PulseOrder::AFTER, 100.0, 100.1, false},     // the pulse before: not in this order
        {PulseOrder::AFTER, 100.0, 98.9, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(nmea::pulse_matches(c.order, evSecTime(c.pulse), evSecTime(c.sentence)), c.matches)
            << (c.order == PulseOrder::BEFORE ? "before " : "after ") << c.pulse << " "
            << c.sentence;
}

} // namespace
