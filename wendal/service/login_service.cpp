#include "wendal/service/login_service.h"

#include <chrono>

#include <fmt/format.h>

#include "core/json/codec.h"
#include "core/text/md5.h"
#include "core/text/percent.h"
#include "wendal/orvan/envelope.h"
#include "wendal/orvan/reply.h"

namespace service {

namespace {

LoginResult unauthorized() {
  return {shared::LoginResponse{}, NewError("unauthorized access")};
}

// The login form: its fields in key order, escaped as query values.
std::string loginForm(const std::string& username, const std::string& password) {
  return "password=" + text::escapeQueryValue(password) +
         "&username=" + text::escapeQueryValue(username);
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

OrvanLoginService::OrvanLoginService(strell::HttpServicePool& httpService, bool md5Password)
    : httpService(httpService), md5Password(md5Password) {}

LoginResult OrvanLoginService::Login(const std::string& username, const std::string& password) {
  const std::string form = loginForm(username, md5Password ? text::md5Hex(password) : password);
  const strell::RequestHeaders headers{
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"Content-Length", std::to_string(form.size())},
  };
  const auto reply = httpService.Post("/orvanservice/login", form, headers);
  if (!reply || reply->Code() != 200) return unauthorized();

  orvan::OrvanResult envelope;
  (void)json::decode(reply->Body(), envelope);  // a body that is not JSON leaves rc at 0
  if (envelope.Code != 200) return unauthorized();
  orvan::OrvanLoginResponse login;
  (void)orvan::decodeResult(envelope.Result, login);  // what decoded is used

  shared::LoginResponse answer;
  answer.UserID = login.UserID;
  answer.Token = login.Token;

  // The keyholder call only fetches the session cookie; its failure does not fail the login.
  const auto keyholder = httpService.Get(fmt::format(
      "/orvanservice/keyholder/find/by/id/{}?_token={}&_ts={}",
      text::escapePathSegment(answer.UserID), text::escapeQueryValue(answer.Token), nowSeconds()));
  if (keyholder && keyholder->Code() >= 200 && keyholder->Code() <= 210) {
    answer.SessionCookie = keyholder->Header().first("Set-Cookie");
  }
  return {std::move(answer), nullptr};
}

}  // namespace service
