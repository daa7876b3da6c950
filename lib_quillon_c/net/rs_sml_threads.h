// rs_sml_threads: the two threads that serve every SML bundle of the
// process. The control thread ("SML_control") owns the SML listeners, the
// provisional data strands (HELLO, ECHO_REQ, ECHO_RSP, GO), all control
// strands and the periodic rate, smoothing, slug and penalty timers; the
// writer thread ("SML_writer") finishes data writes that did not complete
// at once and sends each strand's end.
//
// Other threads wake them through poke channels: socket pairs private to
// the process, so no other local process can reach or take them. Due
// timers run in every control cycle, also under traffic.
//
// Callers may rely on: start before accepting SML connections, stop (by
// rs_sml_destroy) after; stop is a flag, a poke and a join.
#pragma once

#include <atomic>
#include <cstdint>

struct rs_sml_t;
struct rs_socket_t;
struct thread_t;

struct sml_threads_t {
  rs_sml_t *sml;
  std::atomic<uint8_t> stop;
  thread_t *control;
  thread_t *writer;
  rs_socket_t *control_poke;  // our ends
  rs_socket_t *writer_poke;
  rs_socket_t *control_poke_peer;  // the threads' ends
  rs_socket_t *writer_poke_peer;
  rs_socket_t *listener6;
  rs_socket_t *listener4;
};

sml_threads_t *sml_threads_new(rs_sml_t *sml);
// Starts both threads; false (nothing running) when the listeners or
// threads cannot be made.
bool sml_threads_start(sml_threads_t *threads);
// Stops the threads (when running) and frees the object.
void sml_threads_stop(sml_threads_t *threads);
bool sml_threads_running(const sml_threads_t *threads);
void sml_poke_control_thread(sml_threads_t *threads, bool check);
void sml_poke_writer_thread(sml_threads_t *threads, bool check);
