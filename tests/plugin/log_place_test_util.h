// Two threads logging at once, for the tests of both plug-in logs (POSIX
// and, under wine, Windows): both threads record their places, a's first;
// while b's message is still being formatted, a writes its line.  With one
// place for the whole process a's line would show b's.  Each message names
// the line it was logged from ("from a 41").
#ifndef ORVIK_TESTS_PLUGIN_LOG_PLACE_TEST_UTIL_H
#define ORVIK_TESTS_PLUGIN_LOG_PLACE_TEST_UTIL_H

#include <stdio.h>

#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "plugin/log.h"

// Writes the two ERROR lines; the log must be open.
inline void logPlacesFromTwoThreads() {
  std::promise<void> aPlaced, bPlaced, aDone;
  auto aText = [&] {
    aPlaced.set_value();
    bPlaced.get_future().wait();
    return "from a";
  };
  auto bText = [&] {
    bPlaced.set_value();
    aDone.get_future().wait();
    return "from b";
  };
  std::thread a([&] {
    OST_ERROR(nullptr, "%s %d\n", aText(), __LINE__);
    aDone.set_value();
  });
  std::thread b([&] {
    aPlaced.get_future().wait();
    OST_ERROR(nullptr, "%s %d\n", bText(), __LINE__);
  });
  a.join();
  b.join();
}

// From a log's text: per thread ('a', 'b'), the line its message names and
// the line its prefix shows.
inline std::map<char, std::pair<unsigned long, unsigned long>> loggedPlaces(
    const std::string &text) {
  static const char kName[] = "log_place_test_util.h:";
  std::map<char, std::pair<unsigned long, unsigned long>> out;
  for (size_t at = text.find(kName); at != std::string::npos; at = text.find(kName, at + 1)) {
    unsigned long shown = 0, logged = 0;
    char who = 0;
    if (sscanf(text.c_str() + at + sizeof kName - 1, "%lu from %c %lu", &shown, &who, &logged) == 3)
      out[who] = {logged, shown};
  }
  return out;
}

#endif  // ORVIK_TESTS_PLUGIN_LOG_PLACE_TEST_UTIL_H
