// The random signature row's shared source: one mutex "sf_random" and one
// seeded generator, made once by the library start-up before any signature
// is created, for the life of the process.
#pragma once

// True when the mutex could be initialised (the generator is then seeded
// from the processor's time-stamp counter); false without seeding.
bool sf_random_init(void);
