// shmview: prints one statistics line of selected sources from the status
// file of a running horlod.
#ifndef HORLO_SHMVIEW_H
#define HORLO_SHMVIEW_H

#include <stdio.h>

#include "partner.h"
#include "source.h"

// The statistics line shown: timeline 8, one sample every 256 s.
constexpr int SHMVIEW_TIMELINE = 8;

// shmview_stats.cpp
// Median of the n (0..8) values of x, sorted in place; NaN for none.
double shmview_median(double *x, int n);
// Sample standard deviation from the count, sum and sum of squares.
double shmview_stddev(int count, double sum, double sumsq);
// Writes the line of one source record, unless it has no name or is
// marked deleted.
void shmview_print(FILE *f, const char *file, const struct source *s);

// shmview_partners.cpp
// Writes the line of one partner slot, if it is in use.
void shmview_print_partner(FILE *f, const char *file, const struct partner *p);

#endif
