// bp_config_prompt: where the server configuration's prompted arguments
// ("Name/I", "Name/P") are read. The loader calls one operation; the
// terminal reader fills it for a server, and tests script it.
//
// Callers may rely on: with echo false the terminal reader reads from the
// controlling terminal with echo off (and restores it), never from the
// standard input; with echo true it prints the prompt on the standard
// output and reads the standard input. A line is given without its line
// break; false means no line can be read (end of input, no terminal).
#pragma once

#include <string>

struct bp_config_prompt_t {
  bool (*read_line)(void *context, const char *prompt, bool echo, std::string *line);
  void *context;
};

// The process's terminal (bp_config_prompt_posix.cc, platforms/win).
extern const bp_config_prompt_t bp_config_terminal_prompt;
