// SPDX-License-Identifier: GPL-3.0-or-later
#include "ControlServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

// A client this far behind (bytes queued to it) is dropped: a slow reader
// never holds up the others or the station.
constexpr std::size_t kMaxQueued = 4UL * 1024 * 1024;
constexpr std::size_t kMaxClients = 64;

void logLine(const std::string& text) { std::fprintf(stderr, "zelmprog: %s\n", text.c_str()); }

std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Compares a token sent with the one expected (never empty) in time that
// depends on the sent one's length only: every byte is looked at, whatever
// differs, so that the time tells nothing of the expected token.
bool sameToken(const std::string& sent, const std::string& expected) {
  volatile unsigned char diff = sent.size() != expected.size() ? 1 : 0;
  for (std::size_t i = 0; i < sent.size(); ++i)
    diff = diff | static_cast<unsigned char>(sent[i] ^ expected[i % expected.size()]);
  return diff == 0;
}

bool readToken(const std::string& file, std::string& token, std::string& error) {
  if (file.empty()) {
    error = "--listen needs --token-file FILE (a file of mode 0600 holding the token)";
    return false;
  }
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = "The token file " + file + " cannot be read: " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    error = "The token file " + file + " is not a regular file";
    return false;
  }
  if (st.st_mode & 077) {
    close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error = "The token file " + file + " has mode " + mode +
            ": others may read it; make it 0600 (chmod 600 " + file + ")";
    return false;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, n);
  close(fd);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  if (text.size() < 16) {
    error = "The token in " + file + " is shorter than 16 characters";
    return false;
  }
  token = text;
  return true;
}

}  // namespace

struct ControlServer::Impl : std::enable_shared_from_this<ControlServer::Impl> {
  struct Client {
    int fd = -1;
    bool tcp = false;
    bool authed = false;
    bool subscribed = false;
    bool pending = false;   // a request is with the station; lines wait
    bool skipping = false;  // the rest of an over-long line goes
    bool closing = false;   // closed once its queue is out
    std::string in;
    std::string out;  // under the mutex
    std::string name;
  };

  StationControl& station;
  Post post;
  ControlOptions options;
  std::string token;
  std::string path;
  int unixFd = -1, tcpFd = -1, wake = -1, boundPort = 0;
  std::thread thread;
  // Clients and stopping. Recursive: a line's refusal is queued on the I/O
  // thread while it holds the lock.
  std::recursive_mutex mutex;
  bool stopping = false;
  std::map<long, Client> clients;
  long nextId = 1;

  Impl(StationControl& station, Post post) : station(station), post(std::move(post)) {}

  void signal() {
    const std::uint64_t one = 1;
    if (wake >= 0) (void)!write(wake, &one, sizeof one);
  }

  // Under the mutex.
  void queue(Client& c, const std::string& text) {
    if (c.fd < 0 || c.closing) return;
    if (c.out.size() + text.size() > kMaxQueued) {
      logLine("dropped the remote client " + c.name + ": it fell " + std::to_string(c.out.size()) +
              " bytes behind");
      c.out.clear();
      c.closing = true;
      shutdown(c.fd, SHUT_RDWR);
      return;
    }
    c.out += text;
  }

  void reply(long id, json answer, const json& request) {
    if (request.is_object() && request.contains("id")) answer["id"] = request["id"];
    const std::lock_guard<std::recursive_mutex> lock(mutex);
    auto it = clients.find(id);
    if (it == clients.end()) return;
    queue(it->second, dump(answer));
    it->second.pending = false;
    signal();
  }

  static json refusal(const std::string& reason) { return {{"ok", false}, {"reason", reason}}; }

  // On the I/O thread, one line of a client.
  void handleLine(long id, Client& c, const std::string& line) {
    json request;
    std::string reason;
    if (!parseRequestLine(line, request, reason)) {
      // The id is echoed when the line was an object with one.
      reply(id, refusal(reason), request);
      return;
    }
    const std::string name = request["request"].get<std::string>();
    if (name == "hello") {
      if (c.tcp && !c.authed) {
        const auto t = request.find("token");
        if (t == request.end() || !t->is_string() || !sameToken(t->get<std::string>(), token)) {
          logLine("refused the remote client " + c.name + ": wrong token");
          reply(id, refusal("Wrong token"), request);
          return;
        }
        c.authed = true;
      }
      reply(id,
            {{"ok", true},
             {"protocol", kRemoteProtocol},
             {"program", "zelmprog"},
             {"version", ZELM_REMOTE_VERSION}},
            request);
      return;
    }
    if (c.tcp && !c.authed) {
      reply(id, refusal("Send hello with the token first"), request);
      return;
    }
    if (name == "subscribe") {
      const auto on = request.find("on");
      c.subscribed = on == request.end() || on->get<bool>();
      reply(id, {{"ok", true}, {"subscribed", c.subscribed}}, request);
      return;
    }
    if (name == "open") {
      const auto job = request.find("job");
      if (job == request.end()) {
        reply(id, refusal("open needs \"job\": the job file's name in the jobs folder"), request);
        return;
      }
      std::string resolved, error;
      if (!resolveJobName(options.jobsDir, job->get<std::string>(), resolved, error)) {
        logLine("refused to open " + job->get<std::string>() + " for " + c.name + ": " + error);
        reply(id, refusal(error), request);
        return;
      }
      request["path"] = resolved;
    }
    c.pending = true;
    std::weak_ptr<Impl> weak = shared_from_this();
    post([weak, id, name, request] {
      auto self = weak.lock();
      if (!self) return;
      {
        const std::lock_guard<std::recursive_mutex> lock(self->mutex);
        if (self->stopping) return;
      }
      json answer = self->station.handleRequest(name, request);
      if (!answer.is_object()) answer = refusal("The station gave no answer");
      if (!answer.contains("ok")) answer["ok"] = true;
      self->reply(id, std::move(answer), request);
    });
  }

  void takeLines(long id, Client& c) {
    while (!c.pending) {
      const std::size_t end = c.in.find('\n');
      if (end == std::string::npos) {
        if (c.in.size() > kMaxRequestLine) {
          if (!c.skipping)
            reply(
                id,
                refusal("The request is longer than " + std::to_string(kMaxRequestLine) + " bytes"),
                json());
          c.skipping = true;
          c.in.clear();
        }
        return;
      }
      std::string line = c.in.substr(0, end);
      c.in.erase(0, end + 1);
      if (c.skipping) {
        c.skipping = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      handleLine(id, c, line);
    }
  }

  void accept(int listenFd, bool tcp) {
    for (;;) {
      const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const std::lock_guard<std::recursive_mutex> lock(mutex);
      if (clients.size() >= kMaxClients) {
        const std::string text = dump(refusal("Too many remote clients"));
        (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        close(fd);
        continue;
      }
      Client c;
      c.fd = fd;
      c.tcp = tcp;
      c.authed = !tcp;
      const long id = nextId++;
      c.name = "#" + std::to_string(id);
      if (tcp) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        char host[NI_MAXHOST], port[NI_MAXSERV];
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
            getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host, port,
                        sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) == 0)
          c.name += std::string(" (") + host + ":" + port + ")";
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      clients.emplace(id, std::move(c));
    }
  }

  void loop() {
    std::vector<pollfd> fds;
    std::vector<long> ids;
    for (;;) {
      fds.clear();
      ids.clear();
      fds.push_back({wake, POLLIN, 0});
      if (unixFd >= 0) fds.push_back({unixFd, POLLIN, 0});
      if (tcpFd >= 0) fds.push_back({tcpFd, POLLIN, 0});
      const std::size_t first = fds.size();
      {
        const std::lock_guard<std::recursive_mutex> lock(mutex);
        if (stopping) break;
        for (auto it = clients.begin(); it != clients.end();) {
          Client& c = it->second;
          if (c.closing && c.out.empty()) {
            close(c.fd);
            it = clients.erase(it);
            continue;
          }
          short events = 0;
          if (!c.pending && !c.closing && c.in.size() <= kMaxRequestLine) events |= POLLIN;
          if (!c.out.empty()) events |= POLLOUT;
          fds.push_back({c.fd, events, 0});
          ids.push_back(it->first);
          ++it;
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        logLine(std::string("the remote control stopped: ") + std::strerror(errno));
        break;
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t n;
        (void)!read(wake, &n, sizeof n);
      }
      for (std::size_t i = 1; i < first; ++i)
        if (fds[i].revents & POLLIN) accept(fds[i].fd, fds[i].fd == tcpFd);
      for (std::size_t i = first; i < fds.size(); ++i) {
        const long id = ids[i - first];
        const short revents = fds[i].revents;
        const std::lock_guard<std::recursive_mutex> lock(mutex);
        auto it = clients.find(id);
        if (it == clients.end()) continue;
        Client& c = it->second;
        bool gone = (revents & (POLLERR | POLLNVAL)) != 0;
        if (!gone && (revents & POLLOUT) && !c.out.empty()) {
          const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
          if (n > 0)
            c.out.erase(0, static_cast<std::size_t>(n));
          else if (n < 0 && errno != EAGAIN && errno != EINTR)
            gone = true;
        }
        if (!gone && (revents & (POLLIN | POLLHUP))) {
          char buf[16384];
          const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
          if (n > 0) {
            c.in.append(buf, static_cast<std::size_t>(n));
            takeLines(id, c);
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            gone = true;
          }
        }
        // A line that waited for a reply is taken once it came.
        if (!gone && !c.pending && c.in.find('\n') != std::string::npos) {
          takeLines(id, c);
        }
        if (gone) {
          close(c.fd);
          clients.erase(id);
        }
      }
    }
    const std::lock_guard<std::recursive_mutex> lock(mutex);
    for (auto& entry : clients) close(entry.second.fd);
    clients.clear();
  }

  bool bindUnix(std::string& error) {
    path = options.socketPath;
    if (path.empty()) {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      if (!runtime || !*runtime) {
        error = "No control socket: XDG_RUNTIME_DIR is not set; name one with --control PATH";
        return false;
      }
      path = std::string(runtime) + "/zelmprog-control.sock";
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
      error = "The control socket's path " + path + " is too long";
      return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        error = "The control socket's path " + path + " is taken by a file that is no socket";
        return false;
      }
      // A socket left by a station that ended goes; one that answers stays.
      const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool live =
          probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      const int why = errno;
      if (probe >= 0) close(probe);
      if (live || why != ECONNREFUSED) {
        error = "A station listens on " + path + " already";
        if (!live)
          error = "The control socket " + path + " cannot be checked: " + std::strerror(why);
        return false;
      }
      unlink(path.c_str());
    }
    gid_t group = static_cast<gid_t>(-1);
    if (!options.socketGroup.empty()) {
      const struct group* g = getgrnam(options.socketGroup.c_str());
      if (!g) {
        error = "No group " + options.socketGroup + " for the control socket";
        return false;
      }
      group = g->gr_gid;
    }
    unixFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (unixFd < 0) {
      error = std::string("No control socket: ") + std::strerror(errno);
      return false;
    }
    // Never world-writable, not even between bind and chmod.
    const mode_t old = umask(0117);
    const int bound = bind(unixFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int why = errno;
    umask(old);
    if (bound != 0) {
      error = "The control socket " + path + " cannot be made: " + std::strerror(why);
      return false;
    }
    if ((group != static_cast<gid_t>(-1) &&
         chown(path.c_str(), static_cast<uid_t>(-1), group) != 0)) {
      error = "The control socket cannot be given to the group " + options.socketGroup + ": " +
              std::strerror(errno);
      unlink(path.c_str());
      return false;
    }
    if (chmod(path.c_str(), 0660) != 0 || listen(unixFd, 16) != 0) {
      error = "The control socket " + path + " cannot listen: " + std::strerror(errno);
      unlink(path.c_str());
      return false;
    }
    return true;
  }

  bool bindTcp(std::string& error) {
    const std::string& text = options.listen;
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) {
      error = "--listen takes HOST:PORT, e.g. 127.0.0.1:7820";
      return false;
    }
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
        std::stoi(port) > 65535) {
      error = "--listen: the port " + port + " is not a number from 0 to 65535";
      return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
      error = "--listen: " + host + ": " + gai_strerror(rc);
      return false;
    }
    std::string why = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
      const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 16) == 0) {
        tcpFd = fd;
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        boundPort = addr.ss_family == AF_INET6
                        ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        break;
      }
      why = std::strerror(errno);
      close(fd);
    }
    freeaddrinfo(found);
    if (tcpFd < 0) {
      error = "--listen " + text + ": " + why;
      return false;
    }
    return true;
  }

  void closeAll() {
    if (unixFd >= 0) {
      close(unixFd);
      unixFd = -1;
      unlink(path.c_str());
    }
    if (tcpFd >= 0) close(tcpFd);
    tcpFd = -1;
    if (wake >= 0) close(wake);
    wake = -1;
  }
};

ControlServer::ControlServer(StationControl& station, Post post)
    : impl(std::make_shared<Impl>(station, std::move(post))) {}

ControlServer::~ControlServer() { stop(); }

bool ControlServer::start(const ControlOptions& options, std::string& error) {
  if (impl->thread.joinable()) {
    error = "The remote control runs already";
    return false;
  }
  impl->options = options;
  if (!options.listen.empty()) {
    std::string token;
    if (!readToken(options.tokenFile, token, error)) return false;
    impl->token = token;
  }
  impl->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) {
    error = std::string("No remote control: ") + std::strerror(errno);
    return false;
  }
  if (!impl->bindUnix(error) || (!options.listen.empty() && !impl->bindTcp(error))) {
    impl->closeAll();
    return false;
  }
  impl->stopping = false;
  impl->thread = std::thread([i = impl] { i->loop(); });
  return true;
}

void ControlServer::stop() {
  if (!impl->thread.joinable()) return;
  {
    const std::lock_guard<std::recursive_mutex> lock(impl->mutex);
    impl->stopping = true;
  }
  impl->signal();
  impl->thread.join();
  impl->closeAll();
}

void ControlServer::publish(const json& event) {
  const std::string text = dump(event);
  const std::lock_guard<std::recursive_mutex> lock(impl->mutex);
  bool any = false;
  for (auto& entry : impl->clients) {
    if (!entry.second.subscribed || !entry.second.authed) continue;
    impl->queue(entry.second, text);
    any = true;
  }
  if (any) impl->signal();
}

std::string ControlServer::socketPath() const { return impl->path; }
int ControlServer::tcpPort() const { return impl->boundPort; }
