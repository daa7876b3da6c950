// Real archives made at test time with GNU tar and GNU cpio from files under
// /usr/share, filtered in random pieces: the tar metadata ranges and content
// boundaries agree with what Python's tarfile reads from the same archive,
// newc headers are found at every member cpio lists, odc and crc archives
// give nothing, and every archive comes back byte for byte once its
// metadata is put back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "filter_test_util.h"

namespace {

// Lists, for a tar archive, each header's metadata range ("M offset length")
// and each content end ("B offset") in stream order, from tarfile's member
// offsets and the headers tarfile reads before each member's own header.
const char kTarReader[] = R"PY(
import sys, tarfile
path = sys.argv[1]
data = open(path, 'rb').read()
out = []
def pad(n): return (512 - n % 512) % 512
with tarfile.open(path) as tf:
    for ti in tf:
        pos = ti.offset
        while pos < ti.offset_data - 512:
            h = tarfile.TarInfo.frombuf(data[pos:pos + 512], tf.encoding, tf.errors)
            ext = h.type in (tarfile.XHDTYPE, tarfile.XGLTYPE)
            out.append('M %d %d' % (pos, 512 + h.size if ext else 512))
            out.append('B %d' % (pos + 512 + h.size))
            if pad(h.size): out.append('M %d %d' % (pos + 512 + h.size, pad(h.size)))
            pos += 512 + h.size + pad(h.size)
        size = ti.size if ti.isreg() else 0
        out.append('M %d 512' % (ti.offset_data - 512))
        out.append('B %d' % (ti.offset_data + size))
        if pad(size): out.append('M %d %d' % (ti.offset_data + size, pad(size)))
print('\n'.join(out))
)PY";

std::string run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

class Archives : public filter_framework {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/filter_archives_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string tree = dir_ + "/tree";
    // Small copyright files, members at the block edges, names past 100
    // characters (split into prefix and name for ustar), one file of 70 KiB.
    const std::string long_dir = std::string(60, 'd') + "/" + std::string(60, 'e');
    const std::string setup =
        "set -e; mkdir -p " + tree + "/docs " + tree + "/" + long_dir + "; cd " + tree +
        "; n=0; for f in /usr/share/doc/*/copyright; do n=$((n+1)); [ $n -le 30 ] || break; "
        "cp \"$f\" docs/$(basename $(dirname \"$f\")).txt; done; "
        ": > zero; printf x > one; head -c 511 /dev/urandom > b511; head -c 512 /dev/urandom > "
        "b512; head -c 513 /dev/urandom > b513; head -c 70000 /dev/urandom > big; "
        "printf long > " +
        long_dir + "/" + std::string(90, 'f') + "; ln -s one link";
    ASSERT_EQ(system(setup.c_str()), 0);
    for (const char *format : {"ustar", "gnu", "pax"}) {
      ASSERT_EQ(system(("tar --format=" + std::string(format) + " -cf " + dir_ + "/" + format +
                        ".tar -C " + tree + " .")
                           .c_str()),
                0);
    }
    for (const char *format : {"newc", "odc", "crc"}) {
      ASSERT_EQ(system(("cd " + tree + " && find . | LC_ALL=C sort | cpio --quiet -o -H " + format +
                        " > " + dir_ + "/" + format + ".cpio")
                           .c_str()),
                0);
    }
    FILE *f = fopen((dir_ + "/tar_reader.py").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(kTarReader, f);
    fclose(f);
  }
  static void TearDownTestSuite() { (void)system(("rm -rf " + dir_).c_str()); }

  static std::vector<stream_location> tarfile_locations(const std::string &archive) {
    std::vector<stream_location> out;
    std::istringstream in(run("python3 " + dir_ + "/tar_reader.py " + archive));
    std::string kind;
    while (in >> kind) {
      int64_t offset = 0;
      uint64_t length = 0;
      in >> offset;
      if (kind == "M") in >> length;
      out.push_back({kind == "M" ? 1u : 0u, offset, length, 10});
    }
    return out;
  }

  static std::string dir_;
};

std::string Archives::dir_;

void expect_round_trip(const std::string &archive, const filter_run &r) {
  EXPECT_EQ(reinsert_metadata(strip_metadata(archive, r.locations)), archive);
}

TEST_F(Archives, TarAgreesWithTarfileForRandomSplits) {
  std::mt19937_64 rng(28);
  for (const char *format : {"ustar", "gnu", "pax"}) {
    SCOPED_TRACE(format);
    const std::string path = dir_ + "/" + format + ".tar";
    const std::string archive = read_file(path);
    const auto expected = merged(tarfile_locations(path));
    ASSERT_GT(expected.size(), 60u);
    for (int round = 0; round < 40; ++round) {
      // The first header needs its magic in the first buffer; after that
      // buffers end anywhere, inside headers too.
      const uint64_t max_piece = round % 3 == 0 ? 300 : round % 3 == 1 ? 3000 : 100000;
      filter_run r = run_filter(archive, random_pieces(rng, archive.size(), 262, max_piece));
      ASSERT_EQ(merged(r.locations), expected) << "round " << round;
      expect_round_trip(archive, r);
    }
  }
}

std::set<std::string> newc_headers_found(const std::string &archive, const filter_run &r) {
  std::set<std::string> names;
  // A header may share its range with the padding before it.
  for (const auto &l : metadata_only(r.locations)) {
    EXPECT_EQ(l.type, BP_FILTER_TYPE_CPIO_NEWC);
    for (uint64_t p = uint64_t(l.offset); p < l.offset + l.length; p += 4 - p % 4) {
      if (archive.compare(p, 6, "070701") != 0) continue;
      const uint64_t name_size = std::stoull(archive.substr(p + 94, 8), nullptr, 16);
      names.insert(archive.substr(p + 110, name_size - 1));
    }
  }
  return names;
}

TEST_F(Archives, NewcHeadersAtEveryMemberCpioLists) {
  const std::string path = dir_ + "/newc.cpio";
  const std::string archive = read_file(path);
  std::set<std::string> listed;
  std::istringstream in(run("cpio --quiet -it < " + path));
  for (std::string line; std::getline(in, line);) listed.insert(line);
  listed.insert("TRAILER!!!");
  ASSERT_GT(listed.size(), 30u);
  std::mt19937_64 rng(20);
  for (int round = 0; round < 40; ++round) {
    filter_run r =
        run_filter(archive, random_pieces(rng, archive.size(), 120, round % 2 ? 200 : 5000));
    EXPECT_EQ(newc_headers_found(archive, r), listed) << "round " << round;
    expect_round_trip(archive, r);
  }
}

TEST_F(Archives, OdcAndCrcCpioNeverMatch) {
  for (const char *format : {"odc", "crc"}) {
    const std::string archive = read_file(dir_ + "/" + format + ".cpio");
    ASSERT_GT(archive.size(), 10000u);
    EXPECT_TRUE(run_filter(archive, {}).locations.empty()) << format;
  }
}

}  // namespace
