// A server gone silent, for the tests and benches of a line: a relay
// that stops forwarding, and the server's process stopped.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// A TCP relay on 127.0.0.1 to the server's Unix socket that can go
// silent: it then neither accepts nor forwards and keeps every socket
// open, as a paused host or a network black hole does.
class SilentRelay {
 public:
  explicit SilentRelay(const std::string& target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::listen(listener_, 64) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~SilentRelay() {
    stopping_ = true;
    thread_.join();
    for (const auto& [client, server] : pairs_) {
      ::close(client);
      ::close(server);
    }
    ::close(listener_);
  }
  SilentRelay(const SilentRelay&) = delete;
  SilentRelay& operator=(const SilentRelay&) = delete;

  int Port() const { return port_; }
  void Silent(bool silent) { silent_ = silent; }

 private:
  void Run() {
    while (!stopping_) {
      if (silent_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      std::vector<pollfd> watched{{listener_, POLLIN, 0}};
      for (const auto& [client, server] : pairs_) {
        watched.push_back({client, POLLIN, 0});
        watched.push_back({server, POLLIN, 0});
      }
      if (::poll(watched.data(), watched.size(), 10) <= 0) continue;
      std::vector<bool> ended(pairs_.size());
      for (std::size_t i = 1; i < watched.size(); ++i) {
        if (watched[i].revents == 0) continue;
        const auto& [client, server] = pairs_[(i - 1) / 2];
        const int to = watched[i].fd == client ? server : client;
        char buffer[65536];
        const ssize_t got = ::read(watched[i].fd, buffer, sizeof buffer);
        ended[(i - 1) / 2] = ended[(i - 1) / 2] || got <= 0 || !WriteAll(to, buffer, got);
      }
      for (std::size_t i = ended.size(); i-- > 0;) {
        if (!ended[i]) continue;
        ::close(pairs_[i].first);
        ::close(pairs_[i].second);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (watched[0].revents & POLLIN) Accept();
    }
  }

  void Accept() {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, target_.c_str(), sizeof address.sun_path - 1);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
    pairs_.emplace_back(client, server);
  }

  static bool WriteAll(int fd, const char* bytes, ssize_t size) {
    while (size > 0) {
      const ssize_t written = ::write(fd, bytes, static_cast<std::size_t>(size));
      if (written <= 0) return false;
      bytes += written;
      size -= written;
    }
    return true;
  }

  const std::string target_;
  int listener_ = -1, port_ = 0;
  std::vector<std::pair<int, int>> pairs_;  // the relay thread's
  std::atomic<bool> silent_{false}, stopping_{false};
  std::thread thread_;
};

// A stopped server process goes on at the end of the test, whatever
// happened.
class Paused {
 public:
  explicit Paused(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Paused() { Resume(); }
  void Resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

}  // namespace testing_support
