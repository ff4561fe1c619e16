#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/http/curl_exchange.h"
#include "core/http/url.h"
#include "strell/bounded_queue.h"
#include "strell/http_settings.h"
#include "strell/login_provider.h"
#include "strell/web_request.h"
#include "strell/web_response.h"

namespace strell {

struct CreatedPool;

// A fixed set of worker threads, each with its own keep-alive connection, that send the requests
// of any number of calling threads to one base URL. Every call blocks until its one reply arrives;
// a reply is never null, and its Code tells success from failure.
class HttpServicePool {
 public:
  // The programs keep their pools until exit; tests may destroy one once no call is running:
  // the workers finish their current request and stop.
  ~HttpServicePool();
  HttpServicePool(const HttpServicePool&) = delete;
  HttpServicePool& operator=(const HttpServicePool&) = delete;

  std::shared_ptr<IWebResponse> Get(std::string path, RequestHeaders headers = {});
  std::shared_ptr<IWebResponse> Post(std::string path, std::optional<std::string> data,
                                     RequestHeaders headers = {});
  std::shared_ptr<IWebResponse> Put(std::string path, std::optional<std::string> data,
                                    RequestHeaders headers = {});
  std::shared_ptr<IWebResponse> Delete(std::string path, RequestHeaders headers = {});

  // The settings as given, Max included also when it is below 1.
  const HttpSettings Settings;

  std::size_t WorkerCount() const { return workers_.size(); }
  std::size_t QueueCapacity() const { return work_.capacity(); }
  // Requests waiting for a worker, and callers waiting for room on the queue.
  std::size_t QueuedRequests() const { return work_.size(); }
  std::size_t CallersWaitingToQueue() const { return work_.waitingWriters(); }

 private:
  friend CreatedPool CreateHttpServicePool(HttpSettings settings,
                                           std::shared_ptr<ILoginProvider> loginProvider);
  HttpServicePool(HttpSettings settings, std::shared_ptr<ILoginProvider> loginProvider,
                  std::size_t workers);

  std::shared_ptr<IWebResponse> call(std::shared_ptr<IWebRequest> request);
  void httpServicePoolWorkerRun(std::int64_t worker);
  // What a worker keeps from one request to the next.
  struct WorkerState {
    // Its own keep-alive connection, made by the first request that needs it, so that a failure
    // to make it is that request's failure and not the thread's end.
    std::optional<http::CurlExchange> exchange;
    // The request being sent: its URL and header lines keep their storage for the next one.
    http::Request outgoing;
  };
  // serve, with any exception turned into the call's 514 reply and an error record; null when not
  // even that could be made. Makes the exchange when there is none yet and drops it after a throw.
  std::shared_ptr<IWebResponse> serveCaught(const std::shared_ptr<IWebRequest>& record,
                                            std::int64_t worker, WorkerState& state) noexcept;
  std::shared_ptr<IWebResponse> serve(const std::shared_ptr<IWebRequest>& record,
                                      std::int64_t worker, http::CurlExchange& exchange,
                                      http::Request& outgoing);
  void loginGate(std::int64_t worker);
  // The request builder: makes `outgoing` the request for `request`, every field set anew; the
  // failure when it cannot be built.
  std::optional<std::string> buildRequest(const IWebRequest& request, http::Request& outgoing);
  // The pool's base URL followed directly by the request's path.
  std::string urlOf(const IWebRequest& request) const;

  std::shared_ptr<ILoginProvider> loginProvider_;
  std::mutex authLock_;  // guards every call into the login provider
  // Every URL of the pool is its base URL and a path: the base is judged once, not per request.
  const http::BaseUrlCheck urlCheck_;
  // The caller and the worker share each record: its reply queue must outlive both their calls.
  BoundedQueue<std::shared_ptr<IWebRequest>> work_;
  std::vector<std::thread> workers_;
};

// The result of CreateHttpServicePool: the pool, or no pool and why it could not start.
struct CreatedPool {
  std::shared_ptr<HttpServicePool> pool;
  std::string error;  // empty when the pool runs
};

// Builds a pool of max(Max, 1) workers with a work queue of four times as many places and starts
// its workers. `loginProvider` may be null: requests then go out without a login. When a thread
// or the memory for the pool cannot be had, the workers started so far are stopped and the result
// carries the error instead of a pool; nothing is thrown.
CreatedPool CreateHttpServicePool(HttpSettings settings,
                                  std::shared_ptr<ILoginProvider> loginProvider);

}  // namespace strell
