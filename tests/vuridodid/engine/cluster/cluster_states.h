// A fresh states table with its defaults for the cluster tests, the fuzz
// target and the benchmark (state 12 unset, fixed from setting 5 on first
// use).
#pragma once

struct bp_states_t;

bp_states_t *cluster_test_states_new(void);
void cluster_test_states_free(bp_states_t *states);
