#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "strell/reply_slot.h"
#include "strell/web_response.h"

namespace strell {

// Extra request headers of a call: name to value.
using RequestHeaders = std::map<std::string, std::string>;

// A request's own reply queue: room for one reply, written once by the worker, read once by the
// caller.
using ReplyQueue = ReplySlot<std::shared_ptr<IWebResponse>>;

enum class RequestKind { Get, Post, Put, Delete };

// A request waiting on a pool's work queue.
class IWebRequest {
 public:
  virtual ~IWebRequest() = default;
  virtual const RequestHeaders& Headers() const = 0;
  // The path, with any query, appended to the pool's base URL.
  virtual const std::string& Path() const = 0;
  // The request's own reply queue, part of the record: the caller and the worker each hold the
  // record until their side of the hand-off has returned.
  virtual ReplyQueue& Response() const = 0;
  // Chooses the HTTP method and the request builder.
  virtual RequestKind Kind() const = 0;
};

// What all four request kinds hold. The reply queue lives in the record, so that a call makes one
// object, not two; so does the room for an answer the caller judges itself.
class BaseRequest : public IWebRequest {
 public:
  BaseRequest(RequestHeaders headers, std::string path)
      : headers_(std::move(headers)), path_(std::move(path)) {}
  const RequestHeaders& Headers() const override { return headers_; }
  const std::string& Path() const override { return path_; }
  ReplyQueue& Response() const override { return response_; }

  // The record's answer made in the record's own room, once: the reply shares `record` (this
  // record), which then lives as long as the reply does.
  static std::shared_ptr<IWebResponse> Answer(const std::shared_ptr<IWebRequest>& record,
                                              std::string body, std::int64_t code,
                                              HeaderMap header) {
    const BaseRequest& held = static_cast<const BaseRequest&>(*record);
    return std::shared_ptr<IWebResponse>(
        record, &held.answer_.emplace(std::move(body), code, std::move(header)));
  }

 private:
  RequestHeaders headers_;
  std::string path_;
  mutable ReplyQueue response_;                // written by the worker, read by the caller
  mutable std::optional<WebResponse> answer_;  // made by the worker, read by the caller
};

class GetRequest : public BaseRequest {
 public:
  using BaseRequest::BaseRequest;
  RequestKind Kind() const override { return RequestKind::Get; }
};

class DeleteRequest : public BaseRequest {
 public:
  using BaseRequest::BaseRequest;
  RequestKind Kind() const override { return RequestKind::Delete; }
};

// A request with body bytes; absent data sends an empty body.
class PostRequest : public BaseRequest {
 public:
  PostRequest(RequestHeaders headers, std::string path, std::optional<std::string> data)
      : BaseRequest(std::move(headers), std::move(path)), Data(std::move(data)) {}
  RequestKind Kind() const override { return RequestKind::Post; }
  std::optional<std::string> Data;
};

class PutRequest : public BaseRequest {
 public:
  PutRequest(RequestHeaders headers, std::string path, std::optional<std::string> data)
      : BaseRequest(std::move(headers), std::move(path)), Data(std::move(data)) {}
  RequestKind Kind() const override { return RequestKind::Put; }
  std::optional<std::string> Data;
};

}  // namespace strell
