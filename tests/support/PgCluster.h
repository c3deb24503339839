// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PGCLUSTER_H
#define PGCLUSTER_H

#include <string>

// A throwaway PostgreSQL cluster for the tests: initdb and pg_ctl in a
// temporary folder, listening only on a Unix socket there, run as an
// unprivileged user when the tests run as root. One for the whole test
// program: started by the first test that asks, stopped at the end.
class PgCluster {
 public:
  // The shared cluster, started on first use; nullptr when it could not be
  // (`why` then says so). `absent` is set when the PostgreSQL programs are
  // not installed, which is a reason to skip, not to fail. `durable` starts
  // it as a production server runs, every commit flushed to disk (the tests'
  // own cluster trades that for speed); it counts only for the first caller.
  static PgCluster* shared(std::string& why, bool& absent, bool durable = false);
  // Stops the shared cluster, if one was started.
  static void stopShared();

  // A new, empty database in the cluster, and its postgresql:// URL.
  bool createDatabase(const std::string& name, std::string& url, std::string& error);
  // The URL of database `name` (which need not exist).
  std::string url(const std::string& name) const;
  const std::string& folder() const { return dir; }

  // The server stopped at once (as by a crash: pg_ctl -m immediate) and
  // started again on the same data.
  bool stopServer(std::string& why);
  bool startServer(std::string& why);
  // Ends every other connection to database `name` (pg_terminate_backend);
  // how many, or -1 with `error`.
  int terminateConnections(const std::string& name, std::string& error);

 private:
  bool start(std::string& why);
  void stop();
  std::string dir;
  std::string bin;
  bool running = false;
  bool durable = false;
};

#endif
