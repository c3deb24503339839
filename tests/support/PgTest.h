// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PGTEST_H
#define PGTEST_H

#include <gtest/gtest.h>

#include <string>

#include "PgCluster.h"

// The shared cluster with a new, empty database `name` in it, its URL in
// `url`. Null when there is none: the test is then skipped (PostgreSQL is
// not installed) or failed (the cluster or the database could not be made),
// and the caller returns:
//   PgCluster* cluster = pgDatabaseOrSkip("lot_1", url);
//   if (!cluster) return;
inline PgCluster* pgDatabaseOrSkip(const std::string& name, std::string& url) {
  std::string why;
  bool absent = false;
  PgCluster* cluster = PgCluster::shared(why, absent);
  if (cluster && !cluster->createDatabase(name, url, why)) cluster = nullptr;
  // GTEST_SKIP and FAIL return from the function they are in: here a lambda.
  if (!cluster && absent) [&why] { GTEST_SKIP() << why; }();
  if (!cluster && !absent) [&why] { FAIL() << why; }();
  return cluster;
}

#endif
