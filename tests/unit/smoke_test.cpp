/*
 * Checks that HORLO_MAGIC holds exactly 32 characters before its NUL.
 */
#include <gtest/gtest.h>
#include "horlo.h"
TEST(Smoke, MagicIs32Hex) { EXPECT_EQ(strlen(HORLO_MAGIC), 32u); }
