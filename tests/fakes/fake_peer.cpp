/*
 * Runs a small HTTP server on a loopback port that gives scripted answers and records what
 * arrives. One thread accepts connections and hands each to a session thread, which parses a
 * request, records it, looks up the newest matching route, calls its handler and writes the
 * answer, ending on purpose in the middle of it when the answer says so. Callers and threads share
 * one state behind a single mutex, and one condition variable announces arrivals, release() and
 * stop(). Stopping ends the accept thread first and then the sessions, so that no session can
 * start unnoticed.
 */
#include "tests/fakes/fake_peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Folds ASCII letters only, whatever the locale: 'E' (69) becomes 'e' (101), so "Expect" equals
// "expect".
bool nameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The result refers to the characters of `text`, so it must not outlive them.
std::string_view view(beast::string_view text) {
  return std::string_view(text.data(), text.size());
}

// Beast names a status it does not know "<unknown-status>"; that placeholder becomes an empty
// phrase instead of going out on the status line.
std::string standardReason(int status) {
  const std::string_view phrase = view(bhttp::obsolete_reason(bhttp::int_to_status(status)));
  return phrase == "<unknown-status>" ? std::string() : std::string(phrase);
}

// The path of an origin-form ("/a?b") or absolute-form ("http://host/a?b") target.
void splitTarget(const std::string& target, std::string& path, std::string& query) {
  // The leading slash is tested first, so a "://" inside the query of an origin-form target is not
  // taken for a scheme.
  std::string_view rest = target;
  if (!rest.starts_with("/")) {
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos) {
      const std::size_t slash = rest.find_first_of("/?", scheme + 3);
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
  }
  const std::size_t question = rest.find('?');
  path = std::string(rest.substr(0, question));
  query =
      question == std::string_view::npos ? std::string() : std::string(rest.substr(question + 1));
  if (path.empty()) path = "/";
}

// Gives the answers in turn and then repeats the last: with two answers, calls get the first, the
// second, the second and so on. An empty list acts as a single 404, which also keeps size() - 1
// from wrapping around.
Handler sequenceHandler(std::vector<Answer> answers) {
  if (answers.empty()) answers.push_back(Answer{404, ""});
  auto shared = std::make_shared<const std::vector<Answer>>(std::move(answers));
  // routeFor() copies the handler for each request, so the position must be shared between copies;
  // otherwise every request would get the first answer. It is atomic because sessions call
  // handlers in parallel.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [shared, next](const RecordedRequest&) {
    const std::size_t index = next->fetch_add(1);
    return (*shared)[std::min(index, shared->size() - 1)];
  };
}

}  // namespace

// The head announces the full body but only `bytesSent` bytes follow: "hello" with 2 goes out as
// Content-Length 5 and "he". A count at or above the body's size sends the whole body.
Answer Answer::stallBody(int status, std::string body, std::size_t bytesSent) {
  Answer answer{status, std::move(body)};
  answer.ending = Ending::StallBody;
  answer.bodyBytesSent = bytesSent;
  return answer;
}

Answer Answer::cutBody(int status, std::string body, std::size_t bytesSent, bool reset) {
  Answer answer{status, std::move(body)};
  answer.ending = reset ? Ending::ResetMidBody : Ending::CloseMidBody;
  answer.bodyBytesSent = bytesSent;
  return answer;
}

Answer Answer::closeWithoutAnswer() {
  Answer answer;
  answer.ending = Ending::CloseWithoutAnswer;
  return answer;
}

Answer Answer::rawBytes(std::string bytes) {
  Answer answer;
  answer.ending = Ending::Raw;
  answer.raw = std::move(bytes);
  return answer;
}

std::vector<std::string> RecordedRequest::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [headerName, value] : headers) {
    if (nameEquals(headerName, name)) values.push_back(value);
  }
  return values;
}

// The first matching value; a missing header and an empty one both give an empty string, and
// headerValues() tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [headerName, value] : headers) {
    if (nameEquals(headerName, name)) return value;
  }
  return {};
}

// The fields declared after `mutex` are read and written under it. `listenFd` and `port` are set
// before the accept thread starts and do not change afterwards, so they are read without the lock.
struct FakePeer::Impl {
  struct Route {
    std::string method;
    std::string path;
    bool prefix;
    Handler handler;
  };

  asio::io_context context;
  tcp::acceptor acceptor{context};
  int listenFd = -1;
  unsigned short port = 0;
  std::thread acceptThread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request arrived, release(), or stop()
  std::vector<Route> routes;
  Answer defaultAnswer{404, ""};
  std::vector<RecordedRequest> recorded;
  // Lets stop() wake sessions blocked on their sockets.
  std::map<std::size_t, int> openSockets;  // connection number -> descriptor, while open
  std::vector<std::thread> sessions;
  std::size_t accepted = 0;
  // Stays true once set, so later holds and stalls pass at once.
  bool released = false;
  bool stopping = false;
  bool stopped = false;

  Impl() {
    // Port 0 lets the system choose a free port, which is why the number is read back after the
    // bind.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    listenFd = acceptor.native_handle();
    port = acceptor.local_endpoint().port();
    // Comes last, when the listener is ready and every field the thread uses exists.
    acceptThread = std::thread([this] { acceptLoop(); });
  }

  void acceptLoop() {
    for (;;) {
      tcp::socket socket(context);
      boost::system::error_code error;
      acceptor.accept(socket, error);
      std::unique_lock lock(mutex);
      // Tested before the error, because stop() makes accept fail on purpose; a connection
      // accepted at that moment is closed by the socket's destructor.
      if (stopping) return;
      if (error) {
        // Out of descriptors or the like: try again a little later.
        changed.wait_for(lock, std::chrono::milliseconds(10), [this] { return stopping; });
        continue;
      }
      socket.set_option(tcp::no_delay(true), error);
      const std::size_t id = ++accepted;
      // Registered before the thread starts, so the session cannot erase its entry before it
      // exists, and read before the socket is moved away.
      openSockets[id] = socket.native_handle();
      sessions.emplace_back(
          [this, id, s = std::move(socket)]() mutable { session(std::move(s), id); });
    }
  }

  void session(tcp::socket socket, std::size_t id) {
    // Outlives the single request: bytes read beyond one request are the start of the next on the
    // same connection.
    beast::flat_buffer buffer;
    boost::system::error_code error;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(1u << 20);
      // Beast 1.74 reads boost::none as a limit that every body exceeds.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      // The header is read by itself because a client that sent "Expect: 100-continue" may hold
      // its body back until the interim answer arrives. The same parser then reads the rest.
      bhttp::read_header(socket, buffer, parser, error);
      if (error) break;
      if (nameEquals(view(parser.get()[bhttp::field::expect]), "100-continue")) {
        asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), error);
        if (error) break;
      }
      bhttp::read(socket, buffer, parser, error);
      if (error) break;
      bhttp::request<bhttp::string_body> request = parser.release();

      RecordedRequest record = makeRecord(request, id);
      const Handler handler = routeFor(record);
      {
        std::lock_guard lock(mutex);
        // Recorded before the handler runs, so waitForRequests() sees a request even while its
        // answer is delayed or held.
        recorded.push_back(record);
      }
      changed.notify_all();
      // Called without the mutex, so a handler may use the peer's own queries such as requests(),
      // and a slow one does not block other connections.
      const Answer answer = handler(record);
      if (!waitBeforeAnswer(answer)) break;
      if (!writeAnswer(socket, request, answer)) break;
    }
    {
      std::lock_guard lock(mutex);
      openSockets.erase(id);
    }
    socket.shutdown(tcp::socket::shutdown_both, error);
    socket.close(error);
  }

  static RecordedRequest makeRecord(const bhttp::request<bhttp::string_body>& request,
                                    std::size_t id) {
    RecordedRequest record;
    record.method = std::string(view(request.method_string()));
    record.target = std::string(view(request.target()));
    splitTarget(record.target, record.path, record.query);
    for (const auto& field : request) {
      record.headers.emplace_back(view(field.name_string()), view(field.value()));
    }
    record.body = request.body();
    record.connection = id;
    return record;
  }

  // Searches from the newest route back, so a later registration overrides an earlier one. A
  // prefix is plain text: "/a" also matches "/ab". The handler is returned as a copy, since
  // `routes` may grow while it runs.
  Handler routeFor(const RecordedRequest& record) const {
    std::lock_guard lock(mutex);
    for (auto route = routes.rbegin(); route != routes.rend(); ++route) {
      if (route->method != "*" && route->method != record.method) continue;
      if (route->prefix ? record.path.starts_with(route->path) : record.path == route->path) {
        return route->handler;
      }
    }
    return [answer = defaultAnswer](const RecordedRequest&) { return answer; };
  }

  // Waits out the answer's delay and hold; false when the peer stops meanwhile.
  bool waitBeforeAnswer(const Answer& answer) {
    // The delay runs out first, and release() does not shorten it; only then does the hold begin.
    // Both waits give up the mutex while they sleep.
    std::unique_lock lock(mutex);
    if (answer.delay.count() > 0) {
      changed.wait_for(lock, answer.delay, [this] { return stopping; });
    }
    if (answer.waitForRelease) changed.wait(lock, [this] { return stopping || released; });
    return !stopping;
  }

  // Writes the answer; false when the connection ends with it.
  bool writeAnswer(tcp::socket& socket, const bhttp::request<bhttp::string_body>& request,
                   const Answer& answer) {
    boost::system::error_code error;
    const std::string reason =
        answer.reason.empty() ? standardReason(answer.status) : answer.reason;
    switch (answer.ending) {
      case Answer::Ending::CloseWithoutAnswer:
        return false;
      case Answer::Ending::Raw: {
        // The bytes and the close leave together: while the socket is corked nothing is sent, so
        // the client never holds the bytes of an answer without the end of the connection behind
        // them (it would take the connection for idle and alive).
        const int fd = socket.native_handle();
        const int on = 1;
        const int off = 0;
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        asio::write(socket, asio::buffer(answer.raw), error);
        ::shutdown(fd, SHUT_WR);
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        return false;
      }
      case Answer::Ending::StallBody:
      case Answer::Ending::CloseMidBody:
      case Answer::Ending::ResetMidBody: {
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
        for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
        // Announces the whole body whatever is really sent, so the client can tell that the answer
        // is incomplete.
        head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
        head += answer.body.substr(0, answer.bodyBytesSent);
        asio::write(socket, asio::buffer(head), error);
        if (answer.ending == Answer::Ending::StallBody) {
          std::unique_lock lock(mutex);
          changed.wait(lock, [this] { return stopping || released; });
        } else if (answer.ending == Answer::Ending::ResetMidBody) {
          socket.set_option(asio::socket_base::linger(true, 0), error);
        }
        return false;
      }
      case Answer::Ending::Complete:
        break;
    }
    bhttp::response<bhttp::string_body> response;
    response.version(request.version());
    response.result(static_cast<unsigned>(answer.status));
    response.reason(reason);
    // insert() keeps repeated names as separate lines, where set() would leave only the last.
    for (const auto& [name, value] : answer.headers) response.insert(name, value);
    response.body() = answer.body;
    // Both sides must agree to keep the connection: a client that asked to close it, or an answer
    // with closeAfter, ends the session after this write.
    const bool keepAlive = request.keep_alive() && !answer.closeAfter;
    response.keep_alive(keepAlive);
    // Derives the length header from the body, so the body must be set before it.
    response.prepare_payload();
    bhttp::write(socket, response, error);
    return keepAlive && !error;
  }

  void addRoute(std::string method, std::string path, bool prefix, Handler handler) {
    std::lock_guard lock(mutex);
    routes.push_back(Route{std::move(method), std::move(path), prefix, std::move(handler)});
  }

  // Ends the threads and returns once they are joined; a repeated call returns at once. A running
  // handler must return first, and must not call this itself, since it would wait for its own
  // thread.
  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
    }
    changed.notify_all();
    // Wakes the blocked accept; the listener's descriptor stays valid until close below.
    ::shutdown(listenFd, SHUT_RDWR);
    // After this join nothing adds to `sessions`, so the swap below takes them all.
    acceptThread.join();
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mutex);
      // A session removes its descriptor here before closing it, so none of these is reused yet.
      for (const auto& [id, fd] : openSockets) ::shutdown(fd, SHUT_RDWR);
      running.swap(sessions);
    }
    // Joined without the mutex, which each session needs once more to remove its descriptor.
    for (std::thread& thread : running) thread.join();
    boost::system::error_code error;
    acceptor.close(error);
  }
};

FakePeer::FakePeer() : impl_(std::make_unique<Impl>()) {}

// The threads use Impl and must be joined before it goes; destroying a joinable std::thread ends
// the program.
FakePeer::~FakePeer() {
  impl_->stop();
}

std::string FakePeer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

unsigned short FakePeer::port() const {
  return impl_->port;
}

void FakePeer::on(std::string method, std::string path, Answer answer) {
  on(std::move(method), std::move(path), std::vector<Answer>{std::move(answer)});
}

void FakePeer::on(std::string method, std::string path, std::vector<Answer> answers) {
  impl_->addRoute(std::move(method), std::move(path), false, sequenceHandler(std::move(answers)));
}

// The handler runs on session threads, possibly several at once, so it must guard any state it
// shares.
void FakePeer::on(std::string method, std::string path, Handler handler) {
  impl_->addRoute(std::move(method), std::move(path), false, std::move(handler));
}

void FakePeer::onPrefix(std::string method, std::string prefix, Answer answer) {
  onPrefix(std::move(method), std::move(prefix), std::vector<Answer>{std::move(answer)});
}

void FakePeer::onPrefix(std::string method, std::string prefix, std::vector<Answer> answers) {
  impl_->addRoute(std::move(method), std::move(prefix), true, sequenceHandler(std::move(answers)));
}

void FakePeer::onPrefix(std::string method, std::string prefix, Handler handler) {
  impl_->addRoute(std::move(method), std::move(prefix), true, std::move(handler));
}

// Applies to requests routed from now on; one already routed holds its own copy of the earlier
// answer.
void FakePeer::setDefault(Answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaultAnswer = std::move(answer);
}

void FakePeer::release() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->released = true;
  }
  impl_->changed.notify_all();
}

std::vector<RecordedRequest> FakePeer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t FakePeer::requestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

// Counts from the peer's start, not from this call: to wait for one more request, pass
// requestCount() + 1 taken beforehand. False when the time runs out; stop() does not end the wait
// early.
bool FakePeer::waitForRequests(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, deadline, [&] { return impl_->recorded.size() >= count; });
}

// Connections accepted so far, closed ones included, so an unchanged number shows that a client
// reused its connection.
std::size_t FakePeer::connectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

void FakePeer::stop() {
  impl_->stop();
}

}  // namespace fakes
