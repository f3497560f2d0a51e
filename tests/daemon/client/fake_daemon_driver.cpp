// A stand-in daemon for the tests of finding, starting and stopping one. It is started as
//   fake_daemon_driver MODE serve --data-dir DIR --port 0 --idle-timeout N
// and behaves by MODE:
//   serve       takes the directory, listens, publishes its port and token, answers
//               POST /shutdown (200, or 401 for a wrong token) by leaving; idles out after N s
//   hold-12     as serve, but keeps the directory 12 s after answering /shutdown
//   port-later  takes the directory, publishes no port for a second (FAKE_PORT_LATER_MS), then
//               serves
//   reject      as serve, but answers every request with 401, the right token or not
//   slow-start  waits four seconds before taking the directory, then serves
//   hold        takes the directory and never serves (until killed or 30 s pass)
//   stopping    a daemon caught in its stop: takes the directory and publishes its record with
//               a token and no port, as a daemon withdraws it; then puts its process id in the
//               file FAKE_READY names and keeps the directory until someone has read its record (with
//               FAKE_LET_GO=on-read), or until killed or 60 s pass
//   exit1       writes 20 lines (blank ones among them) to stderr and exits 1
//   script      as serve, but every other request is read whole, recorded and answered from
//               a script: FAKE_RECORD names a file that gets one line per request, the path,
//               a space and the body as sent; FAKE_REPLIES names a file of answers, one line
//               each, used in order: the status, a space and the body (once they run out:
//               200 {"text":[],"json":null})
//   not-run     as script, but every such request is refused as a stopping daemon refuses one
//               it did not run (503 with the "lorimet-not-run" header), while the endpoint
//               stays published
// FAKE_VERSION sets the version it claims ("none": no version at all). Serving, it answers an
// authorised GET /events with one hello line, then the bytes of FAKE_EVENTS_FILE when set, and
// ends the stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/persist/lock.hpp"

using namespace std::chrono_literals;
namespace lock = lorimet::persist::lock;

namespace {

// The scripted answers, in order.
std::vector<std::string> replies() {
  std::vector<std::string> out;
  const char* path = std::getenv("FAKE_REPLIES");
  if (path == nullptr) return out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The request's path and whole body, read after its head (Content-Length only).
std::pair<std::string, std::string> path_and_body(int c, std::string& head) {
  const auto end = head.find("\r\n\r\n");
  std::string body = head.substr(end + 4);
  head.resize(end + 2);
  std::size_t length = 0;
  if (auto at = head.find("Content-Length: "); at != std::string::npos)
    length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
  char buf[4096];
  while (body.size() < length) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  const auto sp = head.find(' ');
  return {head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1), body};
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 401: return "Unauthorized";
    case 422: return "Unprocessable Entity";
    default: return "Status";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  std::string dir;
  long idle = 600;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--data-dir") == 0) dir = argv[i + 1];
    if (std::strcmp(argv[i], "--idle-timeout") == 0) idle = std::atol(argv[i + 1]);
  }
  if (mode == "exit1") {
    for (int i = 0; i < 20; ++i) std::fprintf(stderr, i % 3 == 0 ? "   \n" : "line %d  \n", i);
    return 1;
  }
  if (mode == "slow-start") std::this_thread::sleep_for(4s);
  auto held = lock::DirLock::acquire(dir);
  if (!held) {
    std::fprintf(stderr, "lorimet: %s\n", held.error().message().c_str());
    return 1;
  }
  lock::Endpoint e = lock::Endpoint::for_this_process();
  if (const char* v = std::getenv("FAKE_VERSION")) {
    if (std::string(v) == "none")
      e.lorimet_version.reset();
    else
      e.lorimet_version = v;
  }
  if (mode == "stopping") {
    e.token = *lock::new_token();
    if (!held->publish(e)) return 1;
    // Watched before it says it is ready, so that no read of the record is missed.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CLOSE_NOWRITE) < 0) return 1;
    if (const char* ready = std::getenv("FAKE_READY")) {
      const std::string temp = std::string(ready) + ".tmp";
      std::ofstream(temp) << ::getpid() << '\n';
      if (std::rename(temp.c_str(), ready) != 0) return 1;
    }
    const char* let_go = std::getenv("FAKE_LET_GO");
    const bool on_read = let_go != nullptr && std::string(let_go) == "on-read";
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{watch, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) return 0;
      alignas(inotify_event) char events[4096];
      const ssize_t n = ::read(watch, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(events + at);
        if (on_read && ev->len > 0 && std::string(ev->name) == lock::kEndpointFile) return 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
  if (mode == "hold" || mode == "port-later") {
    if (!held->publish(e)) return 1;
    if (mode == "hold") {
      std::this_thread::sleep_for(30s);
      return 0;
    }
    const char* later = std::getenv("FAKE_PORT_LATER_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(later ? std::atol(later) : 1000));
  }
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 16) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 1;
  e.port = ntohs(addr.sin_port);
  e.token = *lock::new_token();
  e.read_token = *lock::new_token();
  const std::string token = *e.token;
  std::string events = "{\"schema\":1,\"kind\":\"hello\",\"version\":\"" +
                       e.lorimet_version.value_or("?") + "\",\"port\":" +
                       std::to_string(*e.port) + ",\"clients\":[]}\n";
  if (const char* file = std::getenv("FAKE_EVENTS_FILE")) {
    std::ifstream in(file, std::ios::binary);
    events.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (!held->publish(e)) return 1;
  const std::vector<std::string> script = mode == "script" ? replies() : std::vector<std::string>{};
  std::size_t next_reply = 0;
  for (;;) {
    pollfd p{ls, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(idle * 1000)) <= 0) return 0;  // idled out
    const int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string head;
    char buf[2048];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const bool shutdown = head.starts_with("POST /shutdown ");
    const bool authorised =
        mode != "reject" &&
        (head.find("Authorization: Bearer " + token + "\r\n") != std::string::npos ||
         head.find("authorization: Bearer " + token + "\r\n") != std::string::npos);
    const bool scripted = mode == "script" || mode == "not-run";
    if (scripted && !shutdown && head.find("\r\n\r\n") != std::string::npos) {
      auto [path, body] = path_and_body(c, head);
      if (const char* record = std::getenv("FAKE_RECORD")) {
        std::ofstream(record, std::ios::app) << path << ' ' << body << '\n';
      }
      if (mode == "not-run") {
        const std::string text = "the daemon is stopping; nothing of this request was done\n";
        const std::string answer =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "lorimet-not-run: stopping\r\nContent-Length: " + std::to_string(text.size()) +
            "\r\nConnection: close\r\n\r\n" + text;
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
        continue;
      }
      std::string reply = next_reply < script.size() ? script[next_reply++]
                                                     : std::string("200 {\"text\":[],\"json\":null}");
      const int status = std::atoi(reply.c_str());
      const std::string payload = reply.substr(std::min(reply.size(), reply.find(' ') + 1));
      const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload;
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
      continue;
    }
    const std::string answer =
        !authorised ? "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
        : head.starts_with("GET /events ")
            ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(events.size()) +
                  "\r\nConnection: close\r\n\r\n" + events
            : "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nstopping\n";
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
    if (shutdown && authorised) {
      if (mode == "hold-12") std::this_thread::sleep_for(12s);
      return 0;
    }
  }
}
