#include "tests/fakes/loopback_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fakes {
namespace {

// The inodes of the sockets among the descriptors of `pid` ("socket:[12345]" links).
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator entry(fds, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code unreadable;  // the descriptor closed meanwhile
    const std::string target = std::filesystem::read_symlink(entry->path(), unreadable).string();
    if (!unreadable && target.starts_with("socket:[") && target.ends_with("]")) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// Adds the local ports of the listening entries of a /proc/net/tcp or tcp6 table whose inode is
// one of `inodes`. A line reads "sl local_address rem_address st tx:rx tr:when retrnsmt uid
// timeout inode ...", the local address as hex "0100007F:1F90" and state 0A for listening.
void addListening(const std::string& table, const std::set<std::string>& inodes,
                  std::set<unsigned short>& ports) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const auto colon = local.rfind(':');
    if (state != "0A" || colon == std::string::npos || !inodes.contains(inode)) continue;
    ports.insert(static_cast<unsigned short>(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
}

}  // namespace

RefusingPort::RefusingPort() {
  // No SO_REUSEADDR: with it another socket could bind the port beside this one.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("RefusingPort: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd_);
    throw std::runtime_error("RefusingPort: cannot bind a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
  ::close(fd_);
}

std::string RefusingPort::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<unsigned short> listeningPorts(pid_t pid) {
  const std::set<std::string> inodes = socketInodes(pid);
  std::set<unsigned short> ports;
  if (!inodes.empty()) {
    const std::string net = "/proc/" + std::to_string(pid) + "/net/";
    addListening(net + "tcp", inodes, ports);
    addListening(net + "tcp6", inodes, ports);
  }
  return {ports.begin(), ports.end()};
}

std::optional<unsigned short> waitForListeningPort(pid_t pid, std::chrono::milliseconds deadline,
                                                   const std::vector<unsigned short>& known) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    for (const unsigned short port : listeningPorts(pid)) {
      if (std::find(known.begin(), known.end(), port) == known.end()) return port;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace fakes
