// A fixture for tests of stores on the real file system: a directory of its
// own under /tmp for each test, removed with everything in it when the test
// ends, and the options of a store in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "db/engine/velto_db.h"

namespace session_engine {

class StoreDirTest : public ::testing::Test {
 protected:
  // `prefix` names the directory (/tmp/PREFIX_XXXXXX), so that one a test
  // leaves behind says whose it is.
  explicit StoreDirTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    std::string tmpl = "/tmp/" + prefix_ + "_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/store.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A file named `name` in the test's directory.
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  // The store at path_ on env_.
  db_engine::VeltoDBOptions options() const {
    db_engine::VeltoDBOptions o;
    o.path = path_;
    o.file_env = env_;
    return o;
  }

  std::string prefix_;
  std::string dir_, path_;
  std::shared_ptr<db_engine::FileEnv> env_;  // null: the real file system
};

}  // namespace session_engine
