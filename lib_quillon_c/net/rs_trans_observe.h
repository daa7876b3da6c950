// Observation tables over transaction channels: one observe object's records
// on a channel, or a list of objects on channels 2 (length), 3 (records) and
// 4 (one flag byte per object).
#pragma once

#include <cstdint>

#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/rs_observe.h"

struct transact_t;

error_stack_t *rs_observe_write_channel(observe_t *observe, transact_t *tr, uint32_t channel);
// Replaces the values by the whole records available on the channel.
error_stack_t *rs_observe_read_channel(observe_t *observe, transact_t *tr, uint32_t channel);
// Channels 2, 3 and 4 unbuffered, 1024 bytes reserved.
void rs_observe_trans_setup(transact_t *tr);
// list: array_t of observe_t pointers.
error_stack_t *rs_observe_send_list(array_t *list, transact_t *tr);
// Appends a new observe object to list for every object received; the caller
// destroys them.
error_stack_t *rs_observe_receive_list(array_t *list, transact_t *tr);
