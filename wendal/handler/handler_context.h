#pragma once

#include <any>
#include <memory>

#include "wendal/dto/event.h"
#include "wendal/handler/handler_config.h"
#include "wendal/handler/orvan_context.h"
#include "wendal/orvan/lock.h"

namespace handler {

// The state of one event as it passes through the pipeline.
struct common {
  dto::Event orignal;
  dto::Event current;
  IOrvanHandler* handler = nullptr;
  std::shared_ptr<orvan::Lock> lock;
  bool discard = false;
};

// The per-event context: made for one event, used only by the thread that handles it.
class handlerContext : public IOrvanContext {
 public:
  handlerContext(const dto::Event& event, IOrvanHandler& handler, const HandlerConfig* config);

  bool Discard() const override;
  std::any GetConfig() const override;
  dto::Event GetEvent() const override;
  std::shared_ptr<orvan::Lock> GetLock() const override;
  IOrvanHandler& Handler() const override;
  void Post() override;
  void Pre() override;
  void Process() override;
  void SetLock(std::shared_ptr<orvan::Lock> lock) override;
  void UpdateEvent(const dto::Event& event) override;

 private:
  common state;
  const HandlerConfig* config;
};

}  // namespace handler
