// orvik-test-mount: stands in for "/bin/mount" inside a test's private mount
// namespace (bind-mounted over it there only).  It takes exactly the
// plug-in's NFS mount
//
//   mount -t nfs -- HOST:/C/shares/NAME MOUNTPOINT
//
// and bind-mounts the appliance's share folder $ORVIK_TEST_SHARE_ROOT/NAME
// on MOUNTPOINT instead.  Each run appends its arguments as one line to
// $ORVIK_TEST_MOUNT_LOG.  ORVIK_TEST_MOUNT_MODE=fail exits 32 without
// mounting; =mount-then-fail mounts and still exits 32 (another process
// mounted meanwhile).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>

#include <string>

int main(int argc, char **argv) {
  if (const char *log = getenv("ORVIK_TEST_MOUNT_LOG")) {
    if (FILE *f = fopen(log, "a")) {
      for (int i = 1; i < argc; i++) fprintf(f, "%s%s", i > 1 ? " " : "", argv[i]);
      fprintf(f, "\n");
      fclose(f);
    }
  }
  if (argc != 6 || strcmp(argv[1], "-t") != 0 || strcmp(argv[2], "nfs") != 0 ||
      strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "orvik-test-mount: expected -t nfs -- HOST:/C/shares/NAME DIR\n");
    return 1;
  }
  const std::string source = argv[4];
  const size_t at = source.find(":/C/shares/");
  const char *root = getenv("ORVIK_TEST_SHARE_ROOT");
  if (at == std::string::npos || !root) return 1;
  const std::string name = source.substr(at + strlen(":/C/shares/"));
  if (name.empty() || name.find('/') != std::string::npos || name == "..") return 1;
  const char *mode = getenv("ORVIK_TEST_MOUNT_MODE");
  const std::string m = mode ? mode : "";
  if (m == "fail") return 32;
  const std::string dir = std::string(root) + "/" + name;
  if (mount(dir.c_str(), argv[5], nullptr, MS_BIND, nullptr) != 0) {
    perror("orvik-test-mount: mount");
    return 32;
  }
  return m == "mount-then-fail" ? 32 : 0;
}
