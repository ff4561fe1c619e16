#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/web/context.h"
#include "core/web/http_error.h"
#include "core/web/server.h"
#include "wendal/controller/records.h"
#include "wendal/controller/transaction_cache.h"
#include "wendal/service/key_service.h"
#include "wendal/service/transaction_service.h"

namespace controller {

// Reads a query number: optionally signed decimal digits that fit in T; nullopt otherwise (absent,
// empty, a fraction, another base, out of range).
std::optional<std::int32_t> parseQueryInt32(std::string_view text);
std::optional<std::int64_t> parseQueryInt64(std::string_view text);

// The transaction routes on the API group: the key downloads its transactions page by page (as a
// list or by lock), asks for the dynamic transaction of one access point and confirms what it
// received. Every delivered page waits in the download cache until it is confirmed or expires.
class transactionController : public std::enable_shared_from_this<transactionController> {
 public:
  // The server, group and services must outlive the controller.
  transactionController(web::Server& e, web::Group& api,
                        service::ITransactionService& transactionService,
                        service::IKeyService& keyService, std::chrono::nanoseconds scheduleGrace,
                        std::string secret, std::shared_ptr<TransactionCache> cache,
                        bool logStateEvents);

  // Registers, in this order: POST "/transactions", GET "/transactions", GET
  // "/transactions/lock/perspective", GET "/transactions/dynamic". The routes keep the controller
  // alive; it must be held by a shared_ptr.
  void createRoutes();

  // POST "/transactions": removes each confirmed entry from the key's pending page; when nothing
  // is left removes the file, sets "UPDATED" and records the download, else rewrites the rest.
  // Answers true; 500 with null, telling the platform nothing, when the file cannot be rewritten
  // or removed.
  web::Result confirmTransactions(web::Context& c);
  // GET "/transactions": one page as a flat list ("offset" 0, "limit" 200 by default). A page that
  // cannot be written to the cache is not handed out: 500 with null.
  web::Result getTransactions(web::Context& c);
  // GET "/transactions/lock/perspective": one page grouped by lock ("limit" 1000 by default).
  web::Result getTransactionsByLock(web::Context& c);
  // GET "/transactions/dynamic": the dynamic transaction of the access point "rfId".
  web::Result getDynamicTransaction(web::Context& c);

 private:
  struct PageStart;
  // Steps shared by both page routes up to the page itself; an answer when they end the request.
  std::optional<web::Result> startPage(web::Context& c, std::int32_t defaultLimit, bool printMaxEnd,
                                       PageStart& start);
  // Replaces the key's pending page by `confirmations` (removes it for an empty page), holding the
  // key's lock. False when a page that the key can have pending was not written: it must not go
  // out, since its confirmation would find nothing to confirm.
  bool replacePendingPage(const TransactionCache::KeyLock& held,
                          const std::vector<transactionConfirmation>& confirmations);

  web::Server& e;  // kept, not used by the routes
  web::Group& api;
  service::ITransactionService& transactionService;
  service::IKeyService& keyService;
  const std::chrono::nanoseconds scheduleGrace;
  const std::string secret;
  const std::shared_ptr<TransactionCache> cache;  // in the directory made from "data-dir"
  const bool logStateEvents;
};

}  // namespace controller
