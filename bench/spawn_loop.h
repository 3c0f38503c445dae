/* The least that running one command takes: see spawn_loop.c. */
#ifndef DROVANE_BENCH_SPAWN_LOOP_H
#define DROVANE_BENCH_SPAWN_LOOP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs `sh -c command` runs times, one after the other, feeding it input and
 * reading its standard output and standard error. Returns the seconds per
 * run, or a negative value when a run failed (a message is on stderr). */
double spawn_loop_seconds_per_run(const char* sh, const char* command, const char* input, size_t input_len,
                                  int runs);

#ifdef __cplusplus
}
#endif

#endif
