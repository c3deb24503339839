// SPDX-License-Identifier: GPL-3.0-or-later
#include "PgCluster.h"

#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "ProcessHelpers.h"

namespace {

const char* const kBinDir = "/usr/lib/postgresql/15/bin";
const char* const kRole = "zelm";
// Only names the socket file; nothing listens on TCP.
const char* const kPort = "5432";

std::unique_ptr<PgCluster>& sharedSlot() {
  static std::unique_ptr<PgCluster> cluster;
  return cluster;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

PgCluster* PgCluster::shared(std::string& why, bool& absent, bool durable) {
  absent = false;
  std::unique_ptr<PgCluster>& slot = sharedSlot();
  if (slot) return slot->running ? slot.get() : nullptr;
  slot.reset(new PgCluster);
  slot->durable = durable;
  const std::string initdb = std::string(kBinDir) + "/initdb";
  if (access(initdb.c_str(), X_OK) != 0) {
    absent = true;
    why = std::string("PostgreSQL is not installed (no ") + initdb + ")";
    return nullptr;
  }
  if (!slot->start(why)) return nullptr;
  return slot.get();
}

void PgCluster::stopShared() {
  std::unique_ptr<PgCluster>& slot = sharedSlot();
  if (slot) slot->stop();
  slot.reset();
}

bool PgCluster::start(std::string& why) {
  bin = kBinDir;
  char pattern[] = "/tmp/zelm-pg-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) {
    why = "mkdtemp failed";
    return false;
  }
  dir = made;
  chmod(dir.c_str(), 0700);
  if (!giveToUnprivileged(dir)) {
    why = "could not hand " + dir + " to nobody";
    return false;
  }
  const std::string log = dir + "/setup.log";
  const std::string data = dir + "/data";
  if (runProgram({bin + "/initdb", "-D", data, "-U", kRole, "--auth=trust", "-E", "UTF8",
                  "--locale=C", "--no-sync", "--no-instructions"},
                 log) != 0) {
    why = "initdb failed: " + fileText(log);
    return false;
  }
  return startServer(why);
}

bool PgCluster::startServer(std::string& why) {
  const std::string log = dir + "/setup.log";
  const std::string options =
      "-k " + dir + " -c listen_addresses= -p " + kPort +
      (durable ? "" : " -c fsync=off -c synchronous_commit=off -c full_page_writes=off");
  if (runProgram({bin + "/pg_ctl", "-D", dir + "/data", "-l", dir + "/server.log", "-w", "-t",
                  "120", "-o", options, "start"},
                 log) != 0) {
    why = "pg_ctl start failed: " + fileText(log) + fileText(dir + "/server.log");
    return false;
  }
  running = true;
  return true;
}

bool PgCluster::stopServer(std::string& why) {
  if (runProgram({bin + "/pg_ctl", "-D", dir + "/data", "-m", "immediate", "-w", "stop"},
                 dir + "/setup.log") != 0) {
    why = "pg_ctl stop failed: " + fileText(dir + "/setup.log");
    return false;
  }
  running = false;
  return true;
}

int PgCluster::terminateConnections(const std::string& name, std::string& error) {
  PGconn* conn = PQconnectdb(this->url("postgres").c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
    PQfinish(conn);
    return -1;
  }
  const char* values[] = {name.c_str()};
  PGresult* result = PQexecParams(conn,
                                  "SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                  "WHERE datname = $1 AND pid <> pg_backend_pid()",
                                  1, nullptr, values, nullptr, nullptr, 0);
  int count = -1;
  if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1)
    count = std::atoi(PQgetvalue(result, 0, 0));
  else
    error = PQresultErrorMessage(result);
  PQclear(result);
  PQfinish(conn);
  return count;
}

void PgCluster::stop() {
  if (running)
    runProgram({bin + "/pg_ctl", "-D", dir + "/data", "-m", "immediate", "-w", "stop"},
               dir + "/setup.log");
  running = false;
  if (dir.rfind("/tmp/zelm-pg-", 0) == 0) {
    const std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) {
    }
  }
}

std::string PgCluster::url(const std::string& name) const {
  return "postgresql://" + std::string(kRole) + "@/" + name + "?host=" + dir + "&port=" + kPort;
}

bool PgCluster::createDatabase(const std::string& name, std::string& url, std::string& error) {
  PGconn* conn = PQconnectdb(this->url("postgres").c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
    PQfinish(conn);
    return false;
  }
  // Names come from the tests themselves: letters, digits and '_'.
  PGresult* result = PQexec(conn, ("CREATE DATABASE " + name).c_str());
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  if (!ok) error = PQresultErrorMessage(result);
  PQclear(result);
  PQfinish(conn);
  url = this->url(name);
  return ok;
}
