#pragma once

#include "core/web/server.h"

namespace web {

// Catches any exception of the rest of the chain, writes an ERROR record with its text through the
// framework's logger and answers 500 {"message":"Internal Server Error"}; the server goes on.
Middleware recoverPanics();

}  // namespace web
