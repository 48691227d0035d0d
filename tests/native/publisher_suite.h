// A test fixture whose suite shares one publisher test server
// (test_server_process.h): started before the suite's first test, stopped
// after its last, so that a suite of many short transfers does not start a
// process for each. Every test starts with the server up (or fails with why
// it did not come up), no faults set and its request log empty.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/native/test_server.h"
#include "tests/native/test_server_process.h"

namespace cvtest {

class PublisherSuite : public ::testing::Test {
 public:
  static const std::string& Url() { return server_->url(); }
  static const std::filesystem::path& Root() { return server_->root(); }

 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<PublisherProcess>();
    std::string error;
    if (!server_->Start(error)) {
      startError_ = error;
      server_.reset();
    }
  }
  static void TearDownTestSuite() { server_.reset(); }

  // A fixture's own SetUp calls this first, and returns when it failed
  // (HasFatalFailure()).
  void SetUp() override {
    ASSERT_TRUE(server_) << startError_;
    ASSERT_TRUE(SetFaults(Url(), "[]"));
    ASSERT_TRUE(ClearLog(Url()));
  }

 private:
  static inline std::unique_ptr<PublisherProcess> server_;
  static inline std::string startError_;
};

}  // namespace cvtest
