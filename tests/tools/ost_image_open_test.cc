// The appliance's image handlers without a connection: an image is complete
// only once a close says so; a read open of one that is not is refused as
// an image in the wrong state (its backup never completed, so a later try
// cannot succeed), with a line saying why; writing it stays possible.  A
// create under the name of an image whose backup never completed replaces
// it (a host retries a failed job under the same name), unless it is still
// being written; a start removes the temporaries a cut write left, and
// refuses a folder of other files than a store's.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plugin/ost_xdr.h"
#include "tools/appliance/appliance.h"
#include "tools/appliance/ost_dispatch.h"
#include "tools/appliance/ost_image_handlers.h"

namespace {

void write_leftover(const std::string &path) {
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fputs("base 78\n", f);
  fclose(f);
}

struct Images : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/orvik-image-open-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    opts.store = tmpl;
    opts.listen = "127.0.0.250";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + opts.store + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  // Create (mode 0) or open (1 read, 2 write) of image "x": status and handle.
  ost_image_v3_rep call(int mode) {
    ost_image_def d = {};
    d.base_name = const_cast<char *>("x");
    d.date = const_cast<char *>("20000101");
    ost_image_v3_req req = {const_cast<char *>("L1"), d, mode == 0 ? 2 : mode, 0};
    ost_image_v3_rep rep = {};
    ost_call c = {&opts, nullptr, &req, &rep};
    EXPECT_EQ(0, mode == 0 ? ost_on_create_image_v3(&c) : ost_on_open_image_v3(&c));
    return rep;
  }
  int close(uint64_t handle, bool complete) {
    ost_close_image_req req = {handle, complete ? 1 : 0};
    ost_status_reply rep = {};
    ost_call c = {&opts, nullptr, &req, &rep};
    EXPECT_EQ(0, ost_on_close_image(&c));
    return rep.status;
  }
  appliance_opts opts;
};

TEST_F(Images, AReadOpenOfAnIncompleteImageIsRefusedAndSaysWhy) {
  const int incomplete = OST_APPL_STATUS(39);  // the plug-in's 2060039
  ost_image_v3_rep made = call(0);
  ASSERT_EQ(0, made.status);
  testing::internal::CaptureStderr();
  EXPECT_EQ(incomplete, call(1).status) << "still being written";
  EXPECT_EQ(0, close(made.handle, false));
  EXPECT_EQ(incomplete, call(1).status) << "closed incomplete";
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("image L1/x_20000101 closed incomplete"), std::string::npos) << said;
  EXPECT_NE(said.find("image L1/x_20000101 is incomplete (its backup never completed): "
                      "refusing to open it for read"),
            std::string::npos)
      << said;
  // Written again and closed complete, it reads.
  ost_image_v3_rep again = call(2);
  ASSERT_EQ(0, again.status);
  EXPECT_EQ(0, close(again.handle, true));
  ost_image_v3_rep read = call(1);
  EXPECT_EQ(0, read.status);
  EXPECT_EQ(0, close(read.handle, false));
  EXPECT_EQ(0, call(1).status) << "a read's close leaves it complete";
}

TEST_F(Images, ACreateReplacesAnIncompleteImageUnlessItIsBeingWritten) {
  const int exists = OST_APPL_STATUS(6);
  ost_image_v3_rep first = call(0);
  ASSERT_EQ(0, first.status);
  EXPECT_EQ(exists, call(0).status) << "still being written";
  EXPECT_EQ(0, close(first.handle, false));
  testing::internal::CaptureStderr();
  ost_image_v3_rep second = call(0);
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_EQ(0, second.status) << "a failed job's image keeps its name";
  EXPECT_NE(said.find("image L1/x_20000101: an incomplete backup is replaced"), std::string::npos)
      << said;
  EXPECT_EQ(0, close(second.handle, true));
  EXPECT_EQ(exists, call(0).status) << "a complete image is never replaced";
  EXPECT_EQ(0, call(1).status);
}

TEST_F(Images, AStartRemovesTheLeftoversOfACutWrite) {
  ost_image_v3_rep made = call(0);
  ASSERT_EQ(0, made.status);
  const std::string dir = opts.store + "/images/L1/";
  for (const char *f : {"x_20000101.meta.tmp", "x_20000101.meta.copy.tmp", "y_1.meta.tmp"})
    write_leftover(dir + f);
  std::string why;
  ASSERT_TRUE(ost_images_open_store(opts, &why)) << why;
  for (const char *f : {"x_20000101.meta.tmp", "x_20000101.meta.copy.tmp", "y_1.meta.tmp"})
    EXPECT_NE(0, access((dir + f).c_str(), F_OK)) << f;
  for (const char *f : {"x_20000101.meta", "x_20000101.meta.copy"})
    EXPECT_EQ(0, access((dir + f).c_str(), F_OK)) << f;
}

TEST_F(Images, AStartRefusesAFolderOfOtherFiles) {
  const struct {
    std::vector<const char *> files;  // a trailing "/" makes a folder
    bool taken;
  } cases[] = {
      {{}, true},
      {{"lost+found/"}, true},
      {{"notes.txt"}, false},
      {{"photos/", "notes.txt"}, false},
      {{"settings.dat"}, false},
      {{"vd/"}, true},
      {{"images/", "notes.txt"}, true},  // a store with a file beside it stays one
  };
  for (const auto &c : cases) {
    std::string cmd = "rm -rf '" + opts.store + "'/* && true";
    ASSERT_EQ(0, system(cmd.c_str()));
    std::string names;
    for (const char *f : c.files) {
      const std::string p = opts.store + "/" + f;
      if (p.back() == '/') ASSERT_EQ(0, mkdir(p.c_str(), 0755));
      else write_leftover(p);
      names += std::string(f) + " ";
    }
    std::string why;
    EXPECT_EQ(c.taken, ost_images_open_store(opts, &why)) << names << why;
    if (!c.taken) {
      EXPECT_NE(why.find("but no store"), std::string::npos) << why;
    }
  }
}

}  // namespace
