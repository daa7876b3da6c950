// The appliance's image handlers without a connection: an image is complete
// only once a close says so; a read open of one that is not is refused as
// an image in the wrong state (its backup never completed, so a later try
// cannot succeed), with a line saying why; writing it stays possible.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "plugin/ost_xdr.h"
#include "tools/appliance/appliance.h"
#include "tools/appliance/ost_dispatch.h"
#include "tools/appliance/ost_image_handlers.h"

namespace {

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

}  // namespace
