#include "core/web/recover.h"

#include "core/web/framework_log.h"
#include "core/web/panic_text.h"

namespace web {

Middleware recoverPanics() {
  return [](Context& context, const HandlerFunc& next) -> Result {
    try {
      return next(context);
    } catch (...) {
      context.output().write(
          frameworkLogLine("ERROR", "[PANIC RECOVER] " + currentExceptionText()));
      // Nothing has gone out yet, so a half-built answer is replaced.
      context.discardAnswer();
      context.answerError(internalServerError());
      return std::nullopt;
    }
  };
}

}  // namespace web
