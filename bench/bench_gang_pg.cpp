// SPDX-License-Identifier: GPL-3.0-or-later
// A production gang on PostgreSQL: eight paced simulated adapters, each in a
// process of its own, and one zelmprog writing and verifying 8 KiB on all
// eight, once plain and once with a serial number per board and its record in
// a throwaway PostgreSQL cluster that commits as a production server does
// (fsync and synchronous commit on). The production run's wall time is
// compared with the plain run's, and zelmprog's CPU with its wall time, per
// board. The server's own CPU and its transactions are shown beside them.
//
//   bench_gang_pg [--size N] [--rounds N] [--fast-server] [--sim PATH]
//
// --rounds runs the pair N times, plain and production in turn, and takes the
// medians; --fast-server starts the cluster as the tests do (no fsync).
#include <dirent.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "BenchSupport.h"
#include "PgCluster.h"
#include "RecordsStore.h"

#ifndef ZELMPROG_BINARY
#error "ZELMPROG_BINARY must name the zelmprog of this build"
#endif

extern char** environ;

namespace {

constexpr int kBoards = 8;
constexpr std::size_t kImageSize = 8192;
constexpr uint32_t kImageSeed = 0x6A46;
constexpr double kWallTarget = 1.05;
constexpr double kCpuPerBoardTarget = 0.02;
const char* const kDatabase = "bench_gang";

struct Gang {
  bool ok = false;
  std::string why;
  double wall = 0;
  double cpu = 0;
  double oneBoard = 0;  // the median board's own time
};

// The CSV report: slot,port,serial,chip,result,code,bytes,seconds,error,...
bool readReport(const std::string& path, std::vector<double>& seconds, std::string& why) {
  const std::vector<unsigned char> bytes = readBytes(path);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream fieldsIn(line);
    for (std::string f; std::getline(fieldsIn, f, ',');) fields.push_back(f);
    if (fields.size() < 8) continue;
    if (fields[4] != "ok") {
      why = "board " + fields[0] + " failed: " + (fields.size() > 8 ? fields[8] : fields[4]);
      return false;
    }
    seconds.push_back(std::atof(fields[7].c_str()));
  }
  if (static_cast<int>(seconds.size()) != kBoards) {
    why = bench::format("%zu boards reported", seconds.size());
    return false;
  }
  return true;
}

// One zelmprog gang on eight fresh paced adapters; `production` adds the
// serial numbers and the records at `url`.
Gang runGang(int argc, char** argv, bool production, const std::string& url,
             std::uint64_t firstNumber) {
  Gang gang;
  ScopedWorkDir work;
  if (!work.ok()) {
    gang.why = "no work folder";
    return gang;
  }
  const std::size_t size = bench::sizeArgument(argc, argv, kImageSize);
  const std::string imagePath = work.file("image.bin");
  writeBytes(imagePath, randomBytes(size, kImageSeed));

  std::unique_ptr<SimProgram> sims[kBoards];
  std::vector<std::string> words = {ZELMPROG_BINARY, "write", imagePath, "--report",
                                    work.file("gang.csv")};
  // The number in the image's last 16 bytes (0x1FF0 of 8 KiB): the image
  // written is as large as the plain run's.
  if (production)
    words.insert(words.end(),
                 {"--serial", std::to_string(firstNumber), "--serial-at", std::to_string(size - 16),
                  "--serial-size", "4", "--serial-overwrite", "--records", url});
  for (auto& sim : sims) {
    sim = std::make_unique<SimProgram>();
    if (!sim->startProgram(bench::simProgram(argc, argv), {"--chip", "89S52", "--paced"}, {},
                           &gang.why)) {
      return gang;
    }
    words.push_back("-P");
    words.push_back(sim->portName());
  }

  // No records unless asked, and any local journal in the work folder.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("ZELMPROG_RECORDS=", 0) == 0 || entry.rfind("XDG_DATA_HOME=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("XDG_DATA_HOME=" + work.path());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  // zelmprog as a user runs it in a script: progress lines, here into /dev/null.
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(&w[0]);
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, work.file("stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const double start = bench::wallSeconds();
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    gang.why = std::string("could not start zelmprog: ") + std::strerror(rc);
    return gang;
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  gang.wall = bench::wallSeconds() - start;
  gang.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
             usage.ru_stime.tv_usec / 1e6;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

  std::vector<double> seconds;
  if (!readReport(work.file("gang.csv"), seconds, gang.why) || code != 0) {
    const std::vector<unsigned char> err = readBytes(work.file("stderr"));
    gang.why = bench::format("zelmprog ended with %d; %s; %s", code, gang.why.c_str(),
                             std::string(err.begin(), err.end()).c_str());
    return gang;
  }
  gang.oneBoard = bench::median(seconds);
  gang.ok = true;
  return gang;
}

// CPU seconds of the server: the postmaster, the backends it has reaped and
// the processes it still runs.
double serverCpuSeconds(const std::string& folder) {
  std::ifstream pidFile(folder + "/data/postmaster.pid");
  long postmaster = 0;
  pidFile >> postmaster;
  if (postmaster <= 0) return -1;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  while (dirent* entry = readdir(proc)) {
    const long pid = std::atol(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream statFile(std::string("/proc/") + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state ppid ... utime(14) stime(15) cutime(16) cstime(17).
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w && f.size() < 16;) f.push_back(w);
    if (f.size() < 16) continue;
    const long ppid = std::atol(f[1].c_str());
    if (pid == postmaster)
      total += (std::atof(f[11].c_str()) + std::atof(f[12].c_str()) + std::atof(f[13].c_str()) +
                std::atof(f[14].c_str())) /
               tick;
    else if (ppid == postmaster)
      total += (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
  }
  closedir(proc);
  return total;
}

// The database's committed transactions and rows written, and the server's
// WAL flushes, asked on a connection of their own to another database.
struct ServerCounts {
  bool ok = false;
  double commits = 0, rows = 0, walSyncs = 0;
};

ServerCounts serverCounts(PgCluster& cluster) {
  ServerCounts counts;
  PGconn* conn = PQconnectdb(cluster.url("postgres").c_str());
  if (PQstatus(conn) == CONNECTION_OK) {
    const std::string sql =
        std::string(
            "SELECT d.xact_commit, d.tup_inserted + d.tup_updated + d.tup_deleted, "
            "w.wal_sync FROM pg_stat_database d, pg_stat_wal w WHERE d.datname = '") +
        kDatabase + "'";
    PGresult* r = PQexec(conn, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
      counts.ok = true;
      counts.commits = std::atof(PQgetvalue(r, 0, 0));
      counts.rows = std::atof(PQgetvalue(r, 0, 1));
      counts.walSyncs = std::atof(PQgetvalue(r, 0, 2));
    }
    PQclear(r);
  }
  PQfinish(conn);
  return counts;
}

void failAll(const std::string& why) {
  std::printf("%s\n", why.c_str());
  bench::printResult(
      "gang of 8, 8 KiB write+verify, --serial and --records on PostgreSQL: wall / plain gang's",
      "not run", "<= 1.05", false);
  bench::printResult(
      "gang of 8 with --serial and --records on PostgreSQL: zelmprog CPU / wall, "
      "per board",
      "not run", "<= 0.02", false);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 1;
  bool durable = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    if (a == "--fast-server") durable = false;
  }
  std::string error;
  bool absent = false;
  PgCluster* cluster = PgCluster::shared(error, absent, durable);
  if (!cluster) {
    std::printf("PostgreSQL: %s\n", error.c_str());
    if (absent) {
      bench::printInfo("gang of 8 with --records on PostgreSQL", "not installed, not measured");
      return 0;
    }
    failAll("no PostgreSQL cluster");
    return 0;
  }
  std::string url;
  if (!cluster->createDatabase(kDatabase, url, error)) {
    PgCluster::stopShared();
    failAll("PostgreSQL: " + error);
    return 0;
  }
  // A line's database has its tables already: made here, outside the figures.
  {
    OpenedStore made = openRecordsStore(url);
    if (!made) {
      PgCluster::stopShared();
      failAll("PostgreSQL: " + made.error);
      return 0;
    }
  }
  std::printf("PostgreSQL cluster in %s (%s)\n", cluster->folder().c_str(),
              durable ? "fsync and synchronous commit on" : "fsync off");

  std::vector<double> plainWalls, pgWalls, pgCpus, plainCpus, pgOneBoard, ratios;
  double serverCpu = 0, commits = 0, rows = 0, walSyncs = 0;
  bool countsOk = true;
  for (int round = 0; round < rounds; ++round) {
    const Gang plain = runGang(argc, argv, false, url, 0);
    if (!plain.ok) {
      PgCluster::stopShared();
      failAll("plain gang: " + plain.why);
      return 0;
    }
    std::printf("plain gang: %.2f s, boards median %.2f s, zelmprog CPU %.2f s\n", plain.wall,
                plain.oneBoard, plain.cpu);

    const ServerCounts before = serverCounts(*cluster);
    const double cpuBefore = serverCpuSeconds(cluster->folder());
    const Gang pg = runGang(argc, argv, true, url, 1000 + 100 * round);
    // The backend's figures reach the statistics when it has gone.
    usleep(1500 * 1000);
    const double cpuAfter = serverCpuSeconds(cluster->folder());
    const ServerCounts after = serverCounts(*cluster);
    if (!pg.ok) {
      PgCluster::stopShared();
      failAll("gang with --serial and --records: " + pg.why);
      return 0;
    }
    std::printf(
        "gang with --serial and --records: %.2f s, boards median %.2f s, "
        "zelmprog CPU %.2f s\n",
        pg.wall, pg.oneBoard, pg.cpu);
    plainWalls.push_back(plain.wall);
    plainCpus.push_back(plain.cpu);
    pgWalls.push_back(pg.wall);
    pgCpus.push_back(pg.cpu);
    pgOneBoard.push_back(pg.oneBoard);
    ratios.push_back(pg.wall / plain.wall);
    serverCpu += cpuAfter - cpuBefore;
    countsOk = countsOk && before.ok && after.ok;
    commits += after.commits - before.commits;
    rows += after.rows - before.rows;
    walSyncs += after.walSyncs - before.walSyncs;
  }
  PgCluster::stopShared();

  const double ratio = bench::median(ratios);
  const double pgWall = bench::median(pgWalls);
  const double plainWall = bench::median(plainWalls);
  const double pgCpu = bench::median(pgCpus);
  const double cpuPerBoard = pgCpu / pgWall / kBoards;
  const double boards = static_cast<double>(kBoards) * rounds;
  bench::printResult(
      "gang of 8, 8 KiB write+verify, --serial and --records on PostgreSQL: wall / plain gang's",
      bench::format("%.3f (%.2f s / %.2f s)", ratio, pgWall, plainWall), "<= 1.05",
      ratio <= kWallTarget);
  bench::printResult(
      "gang of 8 with --serial and --records on PostgreSQL: zelmprog CPU / wall, per board",
      bench::format("%.4f (%.2f s CPU / %.2f s / 8)", cpuPerBoard, pgCpu, pgWall), "<= 0.02",
      cpuPerBoard <= kCpuPerBoardTarget);
  bench::printInfo(
      "gang of 8, plain: zelmprog CPU / wall, per board",
      bench::format("%.4f (%.2f s CPU)", bench::median(plainCpus) / plainWall / kBoards,
                    bench::median(plainCpus)));
  bench::printInfo("gang of 8 on PostgreSQL: run wall / one board's wall",
                   bench::format("%.3f", pgWall / bench::median(pgOneBoard)));
  bench::printInfo("gang of 8 on PostgreSQL: server CPU per board",
                   bench::format("%.1f ms", serverCpu / boards * 1000));
  if (countsOk)
    bench::printInfo(
        "gang of 8 on PostgreSQL: per board, transactions / rows / WAL flushes",
        bench::format("%.1f / %.1f / %.1f", commits / boards, rows / boards, walSyncs / boards));
  return 0;
}
