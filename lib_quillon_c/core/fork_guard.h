// fork_guard: the runtime's process-wide locks that a forked child takes
// again (error stacks, the random generators, the huge-page table). Each
// one is held by the forking thread across fork(), so no other thread can
// leave it locked in the child, and is released in parent and child.
//
// Callers may rely on: the guarded locks are taken newest first, so a lock
// added later may be held while an earlier one is taken, never the other
// way round; a lock is added once and removed before it is finalised, and
// never while its caller holds it. Where the system has no fork the calls
// do nothing.
#pragma once

struct mutex_t;

void fork_guard_add(mutex_t *mutex);
void fork_guard_remove(mutex_t *mutex);
