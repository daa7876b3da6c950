// A states table for the states the cluster modules read and write (state
// 12 unset, filled from setting 5 on first use), for the cluster tests, the
// fuzz target and the benchmark.
#pragma once

struct bp_states_t;

bp_states_t *cluster_test_states_new(void);
void cluster_test_states_free(bp_states_t *states);
