// A fresh database with the service's tables, set as the current pool, for the store tests.
#pragma once

#include <gtest/gtest.h>

#include "app/storage_setup.h"
#include "storage/db_init.h"
#include "app/live_values.h"
#include "integration/neighbours.h"

namespace qpm::testing_support {

class StoreTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app::InstallDatabase(db_.Conf()).ok()); }
  void TearDown() override { app::PgSql.Store(nullptr); }

  ScratchDatabase db_;
};

}  // namespace qpm::testing_support
