#pragma once

// Internal to the server: the connection socket as Beast's synchronous reads and writes use it,
// with the deadlines that keep a slow or silent client from holding its thread for ever.

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

namespace server::detail {

// Blocking reads and writes on a connected socket that wait with poll() and give up with
// beast::error::timeout. A read waits at most `readStall` for its bytes and never past the
// deadline; a write waits at most `writeStall` for room. Synchronous Asio reads have no time limit
// of their own, hence this wrapper.
class TimedSocket {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TimedSocket(int fd) : fd_(fd) {}

  // Reads from now on end at `deadline` and wait at most `stall` between two reads.
  void limitReads(Clock::time_point deadline, std::chrono::milliseconds stall) {
    readDeadline_ = deadline;
    readStall_ = stall;
  }
  void limitWrites(std::chrono::milliseconds stall) { writeStall_ = stall; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
    return transfer(buffers, ec, /*reading=*/true);
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
    return transfer(buffers, ec, /*reading=*/false);
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  static constexpr std::size_t kMaxBuffers = 16;
  static constexpr long long kLongestPoll = 3600 * 1000;  // poll() takes an int of milliseconds

  template <class BufferSequence>
  static std::size_t gather(const BufferSequence& buffers, std::array<iovec, kMaxBuffers>& pieces) {
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMaxBuffers; ++it) {
      const auto buffer = *it;
      if (buffer.size() == 0) continue;
      pieces[count].iov_base = const_cast<void*>(static_cast<const void*>(buffer.data()));
      pieces[count].iov_len = buffer.size();
      ++count;
    }
    return count;
  }

  // One read or write of as much as the socket takes now, waiting for it within the limits.
  template <class BufferSequence>
  std::size_t transfer(const BufferSequence& buffers, boost::beast::error_code& ec, bool reading) {
    std::array<iovec, kMaxBuffers> pieces;
    const std::size_t count = gather(buffers, pieces);
    ec = {};
    if (count == 0) return 0;
    for (;;) {
      msghdr message{};
      message.msg_iov = pieces.data();
      message.msg_iovlen = count;
      // MSG_NOSIGNAL: a client that went away is an error here, not a SIGPIPE.
      const ssize_t n = reading ? ::recvmsg(fd_, &message, MSG_DONTWAIT)
                                : ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0 || (n == 0 && !reading)) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (!wait(reading ? POLLIN : POLLOUT, reading ? readWait() : writeStall_, ec)) return 0;
    }
  }

  std::chrono::milliseconds readWait() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(readDeadline_ - Clock::now());
    return std::max(std::chrono::milliseconds(0), std::min(left, readStall_));
  }

  // Waits until the socket is ready for `events`; false with ec set when the time ran out.
  bool wait(short events, std::chrono::milliseconds limit, boost::beast::error_code& ec) {
    const auto end = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) {
        ec = boost::beast::error::timeout;
        return false;
      }
      pollfd waiting{fd_, events, 0};
      const int ready =
          ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), kLongestPoll)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return false;
      }
    }
  }

  int fd_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  std::chrono::milliseconds readStall_ = std::chrono::hours(24 * 365);
  std::chrono::milliseconds writeStall_ = std::chrono::hours(24 * 365);
};

}  // namespace server::detail
