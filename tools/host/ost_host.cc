// ost-host: a stand-in for the backup host.  Loads a plug-in build with
// dlopen, calls stspi_init with a master API version and drives the entry
// table it receives, one subcommand after another:
//
//   ost-host [--lib PATH] [--master N] [--config FILE] [--log] [--user NAME]
//            [--password TEXT] CMD [ARGS] [CMD [ARGS]]...
//
// Every subcommand prints one result line "NAME: CODE (TEXT)"; the first
// failed call ends the run with exit status 1.  Commands other than init
// initialise the plug-in first when that has not happened yet.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tools/host/host_dl.h"
#include "tools/host/ost_host_internal.h"
#include "plugin/stspi_api.h"

#ifndef OST_HOST_PLUGIN_DIR
#define OST_HOST_PLUGIN_DIR "."
#endif

namespace ost_host {

// Falls back to a fixed text when pgnStsText has none, so the result is never null and can go
// straight to a %s.
const char *stsText(int sts) {
  const char *t = pgnStsText(sts);
  return t ? t : "Unknown Error";
}

// Hands sts back unchanged, so a command can print its result line and return the code to main in
// one statement.
int report(const char *name, int sts) {
  printf("%s: %d (%s)\n", name, sts, stsText(sts));
  return sts;
}

// An unknown version gives 0 slots, which keeps printRecord from reading a table whose length it
// can't tell.
size_t tableSlots(uint64_t version) {
  switch (version) {
    case PGN_API_V9: return PGN_API_V9_SLOTS;
    case PGN_API_V10: return PGN_API_V10_SLOTS;
    case PGN_API_V11: return PGN_API_V11_SLOTS;
    default: return 0;
  }
}

// Running totals taken from the plug-in's log lines by noteWireBytes; seen tells a total of zero
// from no such line at all.
WireBytes g_wire;

}  // namespace ost_host

using namespace ost_host;

namespace {

// Gates only the printing in printHostLog; the byte counts are collected with or without --log.
bool g_printHostLog = false;

// Adds up the link bytes from lines that start with "Image Name: " and carry both counts; other
// lines leave g_wire alone. For example, "Image Name: x, link bytes virtual_tx=4096,
// actual_tx=1024" adds 4096 and 1024.
void noteWireBytes(const char *text) {
  const char *p = strstr(text, ", link bytes virtual_tx=");
  unsigned long long v = 0, a = 0;
  // The test of p has to come before sscanf, which would otherwise read from null when the marker
  // is absent.
  if (strncmp(text, "Image Name: ", 12) != 0 || !p ||
      sscanf(p, ", link bytes virtual_tx=%llu, actual_tx=%llu", &v, &a) != 2)
    return;
  g_wire.seen = true;
  g_wire.virtual_tx += v;
  g_wire.actual_tx += a;
}

// The log callback that main puts into the session. Counting comes first, because the function
// returns early when printing is off.
void printHostLog(void *, const char *text, int level) {
  noteWireBytes(text);
  if (!g_printHostLog) return;
  const char *name = level == PGN_HOST_LOG_ERROR   ? "ERROR"
                     : level == PGN_HOST_LOG_WARN  ? "WARN"
                     : level == PGN_HOST_LOG_INFO  ? "INFO"
                     : level == PGN_HOST_LOG_DEBUG ? "DEBUG"
                                                   : "?";
  size_t n = strlen(text);
  // Ends the line only where the text doesn't do so itself; an empty text also gets its newline,
  // since n is tested before text[n - 1].
  printf("host log %s: %s%s", name, text, n && text[n - 1] == '\n' ? "" : "\n");
}

void printRecord(const Host &h) {
  const PgnApiRecord &a = h.api;
  size_t slots = tableSlots(a.operating_version), filled = 0;
  // A null table ends the loop at once, so it shows as 0 filled instead of being read.
  for (size_t i = 0; a.entry_table && i < slots; ++i)
    if (a.entry_table[i]) ++filled;
  printf("PGN Operating Version             = %llu\n", (unsigned long long)a.operating_version);
  printf("PGN Major Build Version           = %llu\n", (unsigned long long)a.major_build_version);
  printf("PGN Minor Build Version           = %llu\n", (unsigned long long)a.minor_build_version);
  printf("PGN Flags                         = 0x%08X\n", (unsigned)a.flags);
  printf("PGN NPFX                          = %d\n", a.npfx);
  printf("PGN Version of API Table returned = %llu\n", (unsigned long long)a.table_version);
  printf("PGN Vendor Version                = %s\n", a.vendor_version);
  printf("PGN Vendor Prefix                 = %s\n", a.vendor_prefix);
  printf("PGN Vendor Prefix Label           = %s\n", a.prefix_label);
  printf("entry table                       = %zu slots, %zu filled\n", slots, filled);
}

// Fills a local record and copies it into h only on success, so a failed call leaves the earlier
// record and the initialised flag as they were.
int doInit(Host &h) {
  PgnApiRecord api = {};
  int sts = h.init(h.master, "", &api);
  if (sts == STS_OK) {
    h.api = api;
    h.initialised = true;
  }
  return sts;
}

// ---- commands ----------------------------------------------------------------

int cmdInit(Host &h, char **) {
  int sts = report("init", doInit(h));
  if (sts == STS_OK) printRecord(h);
  return sts;
}

int cmdClaim(Host &h, char **args) {
  // A null entry turns into STS_ENOTSUP without a call, so a plug-in lacking it fails the command
  // in the normal way.
  auto claim = slot<PgnClaimFn>(h, PGN_SLOT_CLAIM);
  return report("claim", claim ? claim(args[0]) : STS_ENOTSUP);
}

int cmdTerminate(Host &h, char **) {
  auto terminate = slot<PgnTerminateFn>(h, PGN_SLOT_TERMINATE);
  return report("terminate", terminate ? terminate() : STS_ENOTSUP);
}

struct Command {
  const char *name;
  // Counts the required arguments only; main refuses the command line when fewer follow the name.
  int nargs;
  const char *usage;
  // args points into argv just behind the command's name, so an optional argument is args[nargs],
  // there only when h.optionalGiven is set.
  int (*run)(Host &h, char **args);
  int optional = 0;  // 1: one more argument may follow (not a command name)
};

// Lookup, argument counting and the usage text all work from this table, so a new command needs
// just its row and its function. Each name added is also a word that can no longer be given as an
// optional FILE.
const Command kCommands[] = {
    {"init", 0, "init                initialise; print the chosen version and the API record",
     cmdInit},
    {"claim", 1, "claim NAME          claim a server name", cmdClaim},
    {"terminate", 0, "terminate           drop one initialisation", cmdTerminate},
    {"server-info", 1, "server-info SERVER  open SERVER (Orvik:NAME:HOST), print its properties",
     cmdServerInfo},
    {"lsus", 1, "lsus SERVER         list the LSUs with properties and replication partners",
     cmdLsus},
    {"label", 3, "label SERVER LSU TEXT  label an LSU", cmdLabel},
    {"events", 1, "events SERVER       pull every event, fetch detached payloads, delete",
     cmdEvents},
    {"add-event", 2, "add-event SERVER N  add a detached image-duplication event of N fragments",
     cmdAddEvent},
    {"backup", 3, "backup SERVER LSU IMAGE [FILE]  write FILE (or standard input) as IMAGE",
     cmdBackup, 1},
    {"restore", 3, "restore SERVER LSU IMAGE [FILE]  read IMAGE into FILE (or standard output)",
     cmdRestore, 1},
    {"images", 2, "images SERVER LSU   list the images of an LSU", cmdImages},
    {"image-info", 3, "image-info SERVER LSU IMAGE  print an image's size and state",
     cmdImageInfo},
    {"delete", 3, "delete SERVER LSU IMAGE  delete an image", cmdDelete},
    {"dup", 4, "dup SRC_SERVER DST_SERVER LSU IMAGE  copy IMAGE server to server by copy-extent",
     cmdDup},
    {"async-copy", 4,
     "async-copy SRC_SERVER DST_SERVER LSU IMAGE  start the server's own copy of IMAGE",
     cmdAsyncCopy},
    {"wait", 0, "wait                follow the asynchronous copy to its end", cmdWait},
    {"cancel", 0, "cancel              cancel the asynchronous copy", cmdCancel},
    {"synth", 4,
     "synth SERVER LSU NEW_IMAGE PIECES  build NEW_IMAGE from PIECES: IMAGE:OFFSET:LENGTH ranges "
     "of older images and file=PATH data, comma-separated",
     cmdSynth},
};

const Command *findCommand(const char *name) {
  for (const Command &c : kCommands)
    if (strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

// 1 when the command's optional argument is at argv[at].
int takesOptional(const Command *c, int at, int argc, char **argv) {
  return c->optional && at < argc && !findCommand(argv[at]) ? 1 : 0;
}

void usage(FILE *out) {
  fprintf(out,
          "usage: ost-host [--lib PATH] [--master N] [--config FILE] [--log] CMD [ARGS]...\n"
          "  --lib PATH     plug-in build to load (default: the multi-threaded build)\n"
          "  --master N     master API version handed to stspi_init (default 11)\n"
          "  --config FILE  configuration file for the plug-in (ORVIK_PLUGIN_CONFIG)\n"
          "  --log          print what the plug-in sends to the host's log\n"
          "  --user NAME    user name handed to the plug-in when opening a server\n"
          "  --password TEXT  password handed with it\n"
          "  --buffer-kib N  size of the host's image writes and reads (default 256)\n"
          "  --date TEXT    date of the images named (default 20000101)\n"
          "commands:\n");
  for (const Command &c : kCommands) fprintf(out, "  %s\n", c.usage);
}

}  // namespace


// Works in three passes: options, a check of all commands, then the run. Exit status 2 means a bad
// command line or a plug-in that could not be loaded, 1 a failed command.
int main(int argc, char **argv) {
  Host h;
  std::string lib = hostDefaultLib(OST_HOST_PLUGIN_DIR);
  bool hostLog = false;
  std::string user, password;
  int i = 1;
  // Options end at the first argument without a leading "--", so they must stand before the first
  // command.
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    const char *opt = argv[i];
    // An option that needs a value but stands last matches no branch and ends up in the final else
    // as incomplete.
    bool hasValue = i + 1 < argc;
    if (strcmp(opt, "--lib") == 0 && hasValue) {
      lib = argv[++i];
    } else if (strcmp(opt, "--master") == 0 && hasValue) {
      char *end = nullptr;
      h.master = strtoull(argv[++i], &end, 10);
      // Anything left after the digits is refused: "11x" stops with end at the x.
      if (!end || *end) {
        fprintf(stderr, "ost-host: bad master version '%s'\n", argv[i]);
        return 2;
      }
    } else if (strcmp(opt, "--config") == 0 && hasValue) {
      // Set before the library is loaded, so the plug-in finds it however early it looks.
      hostSetEnv("ORVIK_PLUGIN_CONFIG", hostConfigPath(argv[++i]).c_str());
    } else if (strcmp(opt, "--log") == 0) {
      hostLog = true;
    } else if (strcmp(opt, "--user") == 0 && hasValue) {
      user = argv[++i];
    } else if (strcmp(opt, "--password") == 0 && hasValue) {
      password = argv[++i];
    } else if (strcmp(opt, "--buffer-kib") == 0 && hasValue) {
      char *end = nullptr;
      unsigned long long kib = strtoull(argv[++i], &end, 10);
      // Zero must be refused: cmdSynth would ask for pieces of 0 bytes and never advance. The
      // upper limit of 1048576 KiB is 1 GiB.
      if (!end || *end || kib == 0 || kib > 1048576) {
        fprintf(stderr, "ost-host: bad buffer size '%s'\n", argv[i]);
        return 2;
      }
      h.bufferBytes = static_cast<size_t>(kib) * 1024;
    } else if (strcmp(opt, "--date") == 0 && hasValue) {
      h.date = argv[++i];
    } else if (strcmp(opt, "--help") == 0) {
      usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "ost-host: unknown or incomplete option '%s'\n", opt);
      usage(stderr);
      return 2;
    }
  }
  if (i >= argc) {
    usage(stderr);
    return 2;
  }
  // Check the whole command line before anything runs.
  for (int j = i; j < argc;) {
    const Command *c = findCommand(argv[j]);
    // The last required argument sits at j + nargs and must lie below argc: label at 3 with nargs
    // 3 needs argv[6], so argc must be at least 7.
    if (!c || j + c->nargs >= argc) {
      fprintf(stderr, "ost-host: %s '%s'\n", c ? "missing argument for" : "unknown command",
              argv[j]);
      usage(stderr);
      return 2;
    }
    // Must step exactly as the run loop below does; that loop uses findCommand's result without a
    // null test because this pass has seen the same words.
    j += 1 + c->nargs + takesOptional(c, j + 1 + c->nargs, argc, argv);
  }
  if (!setCredential(h, user, password)) {
    fprintf(stderr, "ost-host: user name and password too long\n");
    return 2;
  }
  // Has to precede the first output, as setvbuf works only on a stream not yet used; --help prints
  // earlier but returns.
  hostStdioInit();
  g_printHostLog = hostLog;
  h.session.log = printHostLog;

  std::string err;
  h.dl = hostLoadLibrary(lib.c_str(), &err);
  if (!h.dl) {
    fprintf(stderr, "ost-host: %s\n", err.c_str());
    return 2;
  }
  // The one function main looks up by name; the commands reach the others through the entry table
  // that it fills in.
  h.init = reinterpret_cast<PgnInitFn>(hostFindSymbol(h.dl, PGN_INIT_SYMBOL, &err));
  if (!h.init) {
    fprintf(stderr, "ost-host: %s\n", err.c_str());
    return 2;
  }

  while (i < argc) {
    const Command *c = findCommand(argv[i]);
    // The init command is left out because it calls doInit itself and would otherwise initialise
    // twice.
    if (c->run != cmdInit && !h.initialised) {
      int sts = doInit(h);
      if (sts != STS_OK) {
        report("init", sts);
        return 1;
      }
    }
    int extra = takesOptional(c, i + 1 + c->nargs, argc, argv);
    // Set anew for each command, so a FILE given to an earlier one isn't taken as given here.
    h.optionalGiven = extra != 0;
    if (c->run(h, argv + i + 1) != STS_OK) return 1;
    // Skips the name, the required arguments and the optional one: backup with a FILE moves on by
    // 1 + 3 + 1 = 5.
    i += 1 + c->nargs + extra;
  }
  return 0;
}
