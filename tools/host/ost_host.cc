// ost-host: a stand-in for the backup host.  Loads a plug-in build with
// dlopen, calls stspi_init with a master API version and drives the entry
// table it receives, one subcommand after another:
//
//   ost-host [--lib PATH] [--master N] [--config FILE] [--log] CMD [ARGS] [CMD [ARGS]]...
//
// Every subcommand prints one result line "NAME: CODE (TEXT)"; the first
// failed call ends the run with exit status 1.  Commands other than init
// initialise the plug-in first when that has not happened yet.
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tools/host/ost_host_api.h"

#ifndef OST_HOST_PLUGIN_DIR
#define OST_HOST_PLUGIN_DIR "."
#endif

namespace {

struct Host {
  void *dl = nullptr;
  PgnInitFn init = nullptr;
  uint64_t master = PGN_API_V11;
  bool initialised = false;
  PgnApiRecord api = {};
  PgnSession session = {};  // handed to every operation that takes one
};

const char *stsText(int sts) {
  const char *t = pgnStsText(sts);
  return t ? t : "Unknown Error";
}

int report(const char *name, int sts) {
  printf("%s: %d (%s)\n", name, sts, stsText(sts));
  return sts;
}

size_t tableSlots(uint64_t version) {
  switch (version) {
    case PGN_API_V9: return PGN_API_V9_SLOTS;
    case PGN_API_V10: return PGN_API_V10_SLOTS;
    case PGN_API_V11: return PGN_API_V11_SLOTS;
    default: return 0;
  }
}

// The function in a slot of the chosen table, or null when the slot is
// empty or beyond the table.
template <class Fn>
Fn slot(const Host &h, int index) {
  if (!h.initialised || !h.api.entry_table) return nullptr;
  if (index < 0 || static_cast<size_t>(index) >= tableSlots(h.api.operating_version))
    return nullptr;
  return reinterpret_cast<Fn>(h.api.entry_table[index]);
}

void printHostLog(void *, const char *text, int level) {
  const char *name = level == PGN_HOST_LOG_ERROR   ? "ERROR"
                     : level == PGN_HOST_LOG_WARN  ? "WARN"
                     : level == PGN_HOST_LOG_INFO  ? "INFO"
                     : level == PGN_HOST_LOG_DEBUG ? "DEBUG"
                                                   : "?";
  size_t n = strlen(text);
  printf("host log %s: %s%s", name, text, n && text[n - 1] == '\n' ? "" : "\n");
}

void printRecord(const Host &h) {
  const PgnApiRecord &a = h.api;
  size_t slots = tableSlots(a.operating_version), filled = 0;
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
  auto claim = slot<PgnClaimFn>(h, PGN_SLOT_CLAIM);
  return report("claim", claim ? claim(args[0]) : STS_ENOTSUP);
}

int cmdTerminate(Host &h, char **) {
  auto terminate = slot<PgnTerminateFn>(h, PGN_SLOT_TERMINATE);
  return report("terminate", terminate ? terminate() : STS_ENOTSUP);
}

struct Command {
  const char *name;
  int nargs;
  const char *usage;
  int (*run)(Host &h, char **args);
};

const Command kCommands[] = {
    {"init", 0, "init                initialise; print the chosen version and the API record",
     cmdInit},
    {"claim", 1, "claim NAME          claim a server name", cmdClaim},
    {"terminate", 0, "terminate           drop one initialisation", cmdTerminate},
};

const Command *findCommand(const char *name) {
  for (const Command &c : kCommands)
    if (strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

void usage(FILE *out) {
  fprintf(out,
          "usage: ost-host [--lib PATH] [--master N] [--config FILE] [--log] CMD [ARGS]...\n"
          "  --lib PATH     plug-in build to load (default: the multi-threaded build)\n"
          "  --master N     master API version handed to stspi_init (default 11)\n"
          "  --config FILE  configuration file for the plug-in (ORVIK_PLUGIN_CONFIG)\n"
          "  --log          print what the plug-in sends to the host's log\n"
          "commands:\n");
  for (const Command &c : kCommands) fprintf(out, "  %s\n", c.usage);
}

// The multi-threaded build, found from this program's place in the build tree.
std::string defaultLib() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = ".";
  if (n > 0) {
    exe[n] = '\0';
    dir.assign(exe);
    dir.erase(dir.rfind('/'));
  }
  return dir + "/" OST_HOST_PLUGIN_DIR "/libstspiOrvikMT.so";
}

}  // namespace

int main(int argc, char **argv) {
  Host h;
  std::string lib = defaultLib();
  bool hostLog = false;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    const char *opt = argv[i];
    bool hasValue = i + 1 < argc;
    if (strcmp(opt, "--lib") == 0 && hasValue) {
      lib = argv[++i];
    } else if (strcmp(opt, "--master") == 0 && hasValue) {
      char *end = nullptr;
      h.master = strtoull(argv[++i], &end, 10);
      if (!end || *end) {
        fprintf(stderr, "ost-host: bad master version '%s'\n", argv[i]);
        return 2;
      }
    } else if (strcmp(opt, "--config") == 0 && hasValue) {
      setenv("ORVIK_PLUGIN_CONFIG", argv[++i], 1);
    } else if (strcmp(opt, "--log") == 0) {
      hostLog = true;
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
    if (!c || j + c->nargs >= argc) {
      fprintf(stderr, "ost-host: %s '%s'\n", c ? "missing argument for" : "unknown command",
              argv[j]);
      usage(stderr);
      return 2;
    }
    j += 1 + c->nargs;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (hostLog) h.session.log = printHostLog;

  h.dl = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h.dl) {
    fprintf(stderr, "ost-host: dlopen: %s\n", dlerror());
    return 2;
  }
  h.init = reinterpret_cast<PgnInitFn>(dlsym(h.dl, PGN_INIT_SYMBOL));
  if (!h.init) {
    fprintf(stderr, "ost-host: dlsym %s: %s\n", PGN_INIT_SYMBOL, dlerror());
    return 2;
  }

  while (i < argc) {
    const Command *c = findCommand(argv[i]);
    if (c->run != cmdInit && !h.initialised) {
      int sts = doInit(h);
      if (sts != STS_OK) {
        report("init", sts);
        return 1;
      }
    }
    if (c->run(h, argv + i + 1) != STS_OK) return 1;
    i += 1 + c->nargs;
  }
  return 0;
}
