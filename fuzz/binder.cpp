// Request bodies bound to the key service's records through the web framework, as a handler binds
// them: content types, empty and chunked bodies, the error answers and the record written back.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/web/binder.h"
#include "core/web/server.h"
#include "fuzz/fuzz_support.h"
#include "wendal/controller/records.h"
#include "wendal/dto/event.h"
#include "wendal/dto/key.h"

namespace {

// Builds a handler for one record type. A Result that tests true from bind is the refusal and is
// returned as it stands; otherwise the bound record is written back with status 200, so both
// reading and writing of T are exercised.
template <class T>
web::HandlerFunc binding() {
  return [](web::Context& context) -> web::Result {
    T record{};
    if (web::Result refused = web::bind(context, record)) return refused;
    return context.json(200, record);
  };
}

web::Server& framework() {
  // Built on the first call and reused for every later input, so routes are registered once. The
  // pointer is never deleted, so no destructor runs at exit. The server never listens: requests go
  // straight to handle().
  static web::Server* server = [] {
    auto* created =
        new web::Server(web::ServerOptions{web::Output{[](std::string_view) {}, false}, {}});
    created->post("/event", binding<dto::Event>());
    created->post("/events", binding<std::vector<dto::Event>>());
    created->post("/login", binding<controller::UserLogin>());
    created->post("/key", binding<dto::Key>());
    created->post("/config", binding<dto::KeyConfig>());
    created->post("/confirm", binding<std::vector<controller::transactionConfirmation>>());
    return created;
  }();
  return *server;
}

// Each of the six routes appears once; the two query variants reach the same handlers with a
// pretty parameter set.
constexpr std::string_view kTargets[] = {"/event",        "/events",          "/login",
                                         "/key",          "/config",          "/confirm",
                                         "/event?pretty", "/confirm?pretty=1"};
constexpr std::string_view kContentTypes[] = {
    "application/json", "application/json; charset=UTF-8",   "APPLICATION/JSON", "text/plain", "",
    "application/xml",  "application/x-www-form-urlencoded", "application/jsonp"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::textOf(data, size);
  // The first input byte picks the target, the second the shape, and the rest is the body, so the
  // order of these two calls fixes how saved inputs are read. An empty input selects 0 twice: an
  // empty JSON post to /event.
  const std::size_t target = fuzz::takeSelector(body, std::size(kTargets));
  // Twice the number of content types, so one byte carries both the type and the chunked flag.
  // With 8 types, a byte of 11 gives type 11 % 8 = 3, text/plain, and chunked because 11 >= 8.
  const std::size_t shape = fuzz::takeSelector(body, std::size(kContentTypes) * 2);

  server::Request request;
  request.method = "POST";
  request.target = std::string(kTargets[target]);
  const std::string_view contentType = kContentTypes[shape % std::size(kContentTypes)];
  // The empty entry stands for a request with no Content-Type header at all.
  if (!contentType.empty()) request.headers.add("Content-Type", std::string(contentType));
  request.body = std::string(body);
  request.chunked = shape >= std::size(kContentTypes);
  // A chunked request has no length known in advance, so contentLength keeps its default there.
  if (!request.chunked) request.contentLength = body.size();
  const server::ConnectionInfo connection{"127.0.0.1", 40000, "127.0.0.1", 8080};

  const server::Response response = framework().handle(request, connection);
  if (response.status != 200 && response.status != 400 && response.status != 415) {
    fuzz::fail("unexpected status " + std::to_string(response.status), response.body);
  }
  // With exceptions off, a parse failure yields a discarded value. Error answers must be JSON too,
  // and an empty body counts as a failure.
  if (nlohmann::json::parse(response.body, nullptr, false).is_discarded()) {
    fuzz::fail("the answer is not JSON", response.body);
  }
  return 0;
}
