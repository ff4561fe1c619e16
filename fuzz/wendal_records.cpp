// Every record the key service reads: the platform's replies (both envelopes and their results),
// the key's request bodies, the session record and the transaction cache file.

#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "wendal/controller/records.h"
#include "wendal/dto/download_responses.h"
#include "wendal/dto/event.h"
#include "wendal/dto/key.h"
#include "wendal/dto/transaction.h"
#include "wendal/orvan/envelope.h"
#include "wendal/orvan/event.h"
#include "wendal/orvan/key.h"
#include "wendal/orvan/lock.h"
#include "wendal/orvan/reply.h"
#include "wendal/orvan/schedule.h"
#include "wendal/shared/login_response.h"

namespace {

// A platform reply read in both steps, as the platform client reads it.
template <class T>
void readReply(std::string_view body) {
  // The same body is read as both envelope kinds, whichever it resembles, so one input covers both
  // readings. The view is not consumed, and the second round starts from the same bytes.
  for (const auto kind :
       {orvan::EnvelopeKind::OrvanResult, orvan::EnvelopeKind::OrvanServiceResult}) {
    // Nothing here asks whether the read succeeded: message, printing and encoding are run in
    // either case. They therefore have to cope with the value a failed read leaves behind.
    const orvan::ReplyResult<T> reply = orvan::readResult<T>(body, kind);
    (void)reply.message();
    (void)json::printV(reply.value);
    (void)json::encode(reply.value);
  }
}

using fuzz::decodeAndRewrite;

}  // namespace

// Takes a selector off the input and hands the rest to one record type. Most cases decode the text
// directly as the record, while cases 11 to 14 treat it as a whole platform reply with the record
// as its result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::textOf(data, size);
  // The count has to match the cases below, numbered 0 to 27. A new record needs both a case and a
  // higher count.
  switch (fuzz::takeSelector(text, 28)) {
    case 0:
      // This case and the next read the two envelopes as plain records. The reply cases further
      // down go through `readResult` instead, which is told the envelope kind.
      decodeAndRewrite<orvan::OrvanResult>(text);
      break;
    case 1:
      decodeAndRewrite<orvan::OrvanServiceResult>(text);
      break;
    case 2:
      decodeAndRewrite<orvan::Pagination>(text);
      break;
    case 3:
      decodeAndRewrite<orvan::MaxTimeResponse>(text);
      break;
    case 4:
      decodeAndRewrite<orvan::OrvanLoginResponse>(text);
      break;
    case 5:
      decodeAndRewrite<orvan::Event>(text);
      break;
    case 6:
      decodeAndRewrite<orvan::Key>(text);
      break;
    case 7:
      decodeAndRewrite<orvan::Lock>(text);
      break;
    case 8:
      decodeAndRewrite<orvan::LockState>(text);
      break;
    case 9:
      decodeAndRewrite<orvan::Schedule>(text);
      break;
    case 10:
      // The same record as in case 9, now as the element of a list, so the text has to be an array
      // of schedules rather than one.
      decodeAndRewrite<std::vector<orvan::Schedule>>(text);
      break;
    case 11:
      // From here to case 14 the types of cases 6, 5, 2 and 4 return as results inside an
      // envelope. A bare key object that suits case 6 is here taken for the envelope itself.
      readReply<orvan::Key>(text);
      break;
    case 12:
      readReply<orvan::Event>(text);
      break;
    case 13:
      readReply<orvan::Pagination>(text);
      break;
    case 14:
      readReply<orvan::OrvanLoginResponse>(text);
      break;
    case 15:
      decodeAndRewrite<dto::Event>(text);
      break;
    case 16:
      decodeAndRewrite<std::vector<dto::Event>>(text);
      break;
    case 17:
      decodeAndRewrite<dto::Key>(text);
      break;
    case 18:
      decodeAndRewrite<dto::KeyConfig>(text);
      break;
    case 19:
      decodeAndRewrite<dto::Transaction>(text);
      break;
    case 20:
      decodeAndRewrite<dto::Lock>(text);
      break;
    case 21:
      decodeAndRewrite<dto::TransactionResponse>(text);
      break;
    case 22:
      decodeAndRewrite<dto::LockTransactionResponse>(text);
      break;
    case 23:
      decodeAndRewrite<dto::DynamicResponse>(text);
      break;
    case 24:
      decodeAndRewrite<shared::LoginResponse>(text);
      break;
    case 25:
      decodeAndRewrite<controller::UserLogin>(text);
      break;
    case 26:
      decodeAndRewrite<controller::buildInfo>(text);
      break;
    case 27:
      // This record is covered as a list and has no case of its own for a single object.
      decodeAndRewrite<std::vector<controller::transactionConfirmation>>(text);
      break;
  }
  // Zero is returned whatever the input was, so libFuzzer may keep refused texts in its corpus
  // too. A failed check is reported through the helpers, not through this value.
  return 0;
}
