// A fresh database with the service's tables, and a pool on it that the test's stores take, for
// the store tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "integration/neighbours.h"
#include "storage/db_init.h"
#include "storage/postgres.h"

namespace qpm::testing_support {

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::OpenDatabase(db_.Conf());
    ASSERT_TRUE(db.ok()) << db.status().message();
    pool_ = *db;
  }
  void TearDown() override { pool_.reset(); }

  // The pool as the test holds it when an operation starts (none once the test drops it).
  storage::PoolSource Pool() {
    return [this] { return pool_; };
  }

  ScratchDatabase db_;
  std::shared_ptr<storage::Database> pool_;
};

}  // namespace qpm::testing_support
