#pragma once

#include <memory>
#include <string>

#include "core/web/server.h"
#include "wendal/common/config.h"
#include "wendal/controller/transaction_cache.h"
#include "wendal/handler/orvan_handler.h"
#include "wendal/service/event_service.h"
#include "wendal/service/key_service.h"
#include "wendal/service/login_service.h"
#include "wendal/service/transaction_service.h"

// The set-up functions of the key-facing controllers. Each makes its controller once at start and
// registers its routes; the program calls them in the order of its route table.
namespace controller {

void SetupLoginController(web::Server& e, service::ILoginService& loginService,
                          service::IKeyService& keyService, const common::Config& config,
                          const std::string& version, const std::string& buildDate);
void SetupRefreshController(web::Server& e, web::Group& api, const common::Config& config);
void SetupBuildController(web::Server& e, web::Group& api, const std::string& version,
                          const std::string& build);
// Gives the transaction cache, whose expiry task the program stops on its orderly stop.
std::shared_ptr<TransactionCache> SetupTransactionController(
    web::Server& e, web::Group& api, const common::Config& config,
    service::ITransactionService& transactionService, service::IKeyService& keyService);
void SetupEventController(web::Server& e, web::Group& api, const common::Config& config,
                          service::IEventService& eventService, service::IKeyService& keyService,
                          handler::IOrvanHandler& orvanHandler);
void SetupConfigController(web::Server& e, web::Group& api, const common::Config& config,
                           service::IKeyService& keyService);

}  // namespace controller
