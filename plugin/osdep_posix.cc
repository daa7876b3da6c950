// NAS share mount (see osdep.h).  POSIX only; the Windows build connects the
// share through its platform layer.
#include "plugin/osdep.h"

#include <errno.h>
#include <fcntl.h>
#include <mntent.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plugin/log.h"
#include "plugin/pgn_mutex.h"
#include "plugin/pgnserver.h"
#include "plugin/util.h"

#include "lib/eintr.h"

// Mounts a server's NFS export below the mount root unless the mount table already lists it, then
// opens a lock file inside the mount and hands the descriptor to the caller. ostMountServerShare
// passes the handle's fields to ostMountShare, which checks the names and then, under mountMutex,
// creates the directory, asks ostIsMounted and starts the mount program through runProgram. The
// mutex orders the threads of this process alone, so another process may still mount the same
// share in between.
extern char **environ;

namespace {

PgnMutex mountMutex = PGN_MUTEX_INIT;

// Runs argv without a shell, output and errors discarded: the exit code, or
// the errno when it could not be started.
int runProgram(char *const argv[]) {
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return errno ? errno : ENOMEM;
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Must follow the open of descriptor 1, which it duplicates.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return rc;
  int status = 0;
  if (lib_retry_eintr([&] { return waitpid(pid, &status, 0); }) < 0) return errno;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by a signal maps above 128, as shells do it: signal 9 gives 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int ostIsMounted(const char *dir) {
  FILE *f = setmntent(OST_MTAB, "r");
  // An unreadable mount table counts as not mounted, so ostMountShare goes on to try the mount.
  if (!f) return 1;
  struct mntent ent;
  char buf[4096];
  int found = 1;
  while (getmntent_r(f, &ent, buf, sizeof buf)) {
    if (strcmp(ent.mnt_dir, dir) == 0) {
      found = 0;
      break;
    }
  }
  endmntent(f);
  return found;
}

int ostMountShare(PgnSession *session, const char *serverName, const char *host, int *fd) {
  int bad = ostCheckShare(session, serverName, host);
  if (bad != STS_OK) return bad;
  char mountPoint[1100], source[1100], command[2400];
  snprintf(mountPoint, sizeof mountPoint, "%s/%s:%s", OST_MOUNT_ROOT, serverName, host);
  snprintf(source, sizeof source, "%s:%s%s", host, OST_NFS_EXPORT, serverName);
  // Used for log lines only; the program gets argv below, where no text is split into words.
  snprintf(command, sizeof command, "%s -t nfs -- %s %s", OST_MOUNT_PROGRAM, source, mountPoint);

  int rc = pgnMutexLock(&mountMutex);
  if (rc != 0) {
    OST_ERROR(session, "pthread lock failed:%s\n", strerror(rc));
    return STS_ESOFTWARE;
  }
  if (mkdir(mountPoint, 0700) != 0 && errno != EEXIST) {
    int err = errno;
    OST_ERROR(session, "Unable to create Mount directory\n");
    pgnMutexUnlock(&mountMutex);
    return errnoToStsErr(err);
  }
  if (ostIsMounted(mountPoint) != 0) {
    char *argv[] = {const_cast<char *>(OST_MOUNT_PROGRAM), const_cast<char *>("-t"),
                    const_cast<char *>("nfs"), const_cast<char *>("--"), source, mountPoint,
                    nullptr};
    OST_DEBUG(session, "%s\n", command);
    int result = runProgram(argv);
    if (result != 0) {
      // Another process may have mounted the share since the first look, which makes our mount
      // fail; only a mount point still absent is an error.
      if (ostIsMounted(mountPoint) != 0) {
        OST_ERROR(session, "Mounting failed for %s, ret=%d\n", command, result);
        pgnMutexUnlock(&mountMutex);
        return STS_ESYSCALL;
      }
      OST_DEBUG(session, "%s is already mounted\n", mountPoint);
    }
  } else {
    OST_DEBUG(session, "%s already mounted\n", mountPoint);
  }
  char lockPath[1200];
  snprintf(lockPath, sizeof lockPath, "%s/%s", mountPoint, OST_MOUNT_LOCK_FILE);
  int lockFd = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0700);
  // Saved before the unlock and the logging can change errno.
  int err = errno;
  pgnMutexUnlock(&mountMutex);
  if (lockFd < 0) {
    OST_ERROR(session, "Open of mount lock file failed: %s\n", strerror(err));
    return errnoToStsErr(err);
  }
  *fd = lockFd;
  return STS_OK;
}

int ostMountServerShare(OstServerHandle *sh, int *fd) {
  return ostMountShare(sh->session, sh->server_name, sh->host, fd);
}
