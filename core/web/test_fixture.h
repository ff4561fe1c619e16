#pragma once

// A web::Server on 127.0.0.1 with its output captured, for the tests of this directory.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/server/test_client.h"
#include "core/web/server.h"

namespace web::testing {

using server::testing::RawConnection;
using server::testing::RawResponse;

class CapturedOutput {
 public:
  Output output(bool colour = false) {
    return Output{[this](std::string_view line) {
                    std::lock_guard lock(mutex_);
                    lines_.emplace_back(line);
                  },
                  colour};
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class WebServerTest : public ::testing::Test {
 protected:
  WebServerTest() : web_(ServerOptions{captured_.output(), {}}) {}

  // Starts serving the routes registered so far (and any registered later).
  void serve() {
    http_ = web_.listen("127.0.0.1:0");
    http_->start();
  }
  std::uint16_t port() const { return http_->port(); }

  // One request on a fresh connection: `method`, `target`, extra header lines and a body.
  RawResponse send(std::string_view method, std::string_view target,
                   std::string_view headerLines = "", std::string_view body = "") {
    RawConnection connection(port());
    connection.send(requestText(method, target, headerLines, body));
    auto response = connection.readResponse(method == "HEAD");
    EXPECT_TRUE(response) << method << " " << target;
    return response ? *response : RawResponse{};
  }

  static std::string requestText(std::string_view method, std::string_view target,
                                 std::string_view headerLines = "", std::string_view body = "") {
    std::string text =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
    text += headerLines;
    if (!body.empty() || method == "POST" || method == "PUT") {
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n";
    text += body;
    return text;
  }

  CapturedOutput captured_;
  Server web_;
  std::unique_ptr<server::HttpServer> http_;  // stopped before web_ goes
};

}  // namespace web::testing
