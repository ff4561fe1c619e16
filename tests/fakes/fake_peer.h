#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A scripted HTTP/1.1 server on 127.0.0.1 for tests: it stands in for the platform, Sigfox, Fastnet
// or ThingPark, answers by route, records every request it receives and counts its connections.
namespace fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How the peer answers one request.
struct Answer {
  enum class Ending {
    Complete,            // the whole answer; the connection stays open for keep-alive
    StallBody,           // header and `bodyBytesSent` bytes of the body, then nothing until the
                         // peer is released or stopped; then the connection closes
    CloseMidBody,        // header and `bodyBytesSent` bytes of the body, then an orderly close
    ResetMidBody,        // header and `bodyBytesSent` bytes of the body, then a TCP reset
    CloseWithoutAnswer,  // close the connection without writing anything
    Raw,                 // write `raw` as it is instead of an answer, then close
  };

  int status = 200;
  std::string body;
  HeaderList headers{};  // sent in this order; Content-Length always comes from the body
  std::string reason{};  // the status line's phrase; empty: the standard phrase of `status`
  std::chrono::milliseconds delay{0};  // wait before answering (cut short when the peer stops)
  bool waitForRelease = false;         // hold the answer until release() (or the peer stops)
  Ending ending = Ending::Complete;
  std::size_t bodyBytesSent = 0;
  std::string raw{};
  bool closeAfter = false;  // "Connection: close" and end the connection after the answer

  static Answer stallBody(int status, std::string body, std::size_t bytesSent);
  static Answer cutBody(int status, std::string body, std::size_t bytesSent, bool reset = false);
  static Answer closeWithoutAnswer();
  static Answer rawBytes(std::string bytes);
};

// One request as the peer received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query (the absolute form when sent to a proxy)
  std::string path;    // target without query (and without scheme and host of the absolute form)
  std::string query;   // after the "?", empty when there is none
  HeaderList headers;  // in the order received
  std::string body;
  std::size_t connection = 0;  // number of the TCP connection it came on, counted from 1

  // The values of `name` (matched without regard to case), in order.
  std::vector<std::string> headerValues(std::string_view name) const;
  // The first value of `name`, or the empty text.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const { return !headerValues(name).empty(); }
};

// Builds the answer of a request; runs on the connection's thread, outside the peer's lock.
using Handler = std::function<Answer(const RecordedRequest&)>;

class FakePeer {
 public:
  // Listens at once on 127.0.0.1 on a port chosen by the system.
  FakePeer();
  // Stops: closes the listener and every open connection and joins all threads.
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // "http://127.0.0.1:<port>", without a closing "/".
  std::string url() const;
  unsigned short port() const;

  // Routes: `method` "*" matches every method; `path` matches the request's path (without query)
  // exactly, or as a prefix with onPrefix. The route added last wins where several match.
  void on(std::string method, std::string path, Answer answer);
  // The answers in turn, one per request; the last one repeats.
  void on(std::string method, std::string path, std::vector<Answer> answers);
  void on(std::string method, std::string path, Handler handler);
  void onPrefix(std::string method, std::string prefix, Answer answer);
  void onPrefix(std::string method, std::string prefix, std::vector<Answer> answers);
  void onPrefix(std::string method, std::string prefix, Handler handler);
  // The answer of a request no route matches; 404 with an empty body until set.
  void setDefault(Answer answer);

  // Lets every held answer (waitForRelease, StallBody) go, now and from now on.
  void release();

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Waits until at least `count` requests have arrived; false when `deadline` passed first.
  bool waitForRequests(std::size_t count,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  // TCP connections accepted so far.
  std::size_t connectionCount() const;

  // What the destructor does; afterwards the recorded requests can still be read.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
