// bp_config_prompt (POSIX): prompted arguments from the controlling
// terminal without echo, or from the standard input.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "vuridodid/lib/access/bp_config_prompt.h"

namespace {

// One line from a descriptor, a byte at a time so that nothing past the
// line is consumed; bounded, the rest of an overlong line is dropped.
bool read_fd_line(int fd, std::string *line) {
  line->clear();
  char c;
  bool any = false;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return any;
    any = true;
    if (c == '\n') return true;
    if (c != '\r' && line->size() < 4096) line->push_back(c);
  }
}

bool terminal_line(void *, const char *prompt, bool echo, std::string *line) {
  if (echo) {
    fputs(prompt, stdout);
    fflush(stdout);
    return read_fd_line(STDIN_FILENO, line);
  }
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  termios saved = {};
  bool have_terminal = tcgetattr(fd, &saved) == 0;
  if (have_terminal) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    quiet.c_lflag |= ICANON;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  ssize_t unused = write(fd, prompt, strlen(prompt));
  bool ok = read_fd_line(fd, line);
  if (have_terminal) tcsetattr(fd, TCSAFLUSH, &saved);
  unused = write(fd, "\n", 1);
  (void)unused;
  close(fd);
  return ok;
}

}  // namespace

const bp_config_prompt_t bp_config_terminal_prompt = {terminal_line, nullptr};
