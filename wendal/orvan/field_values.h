#pragma once

#include <cstdint>
#include <string_view>

// The fixed values that fields of the platform records carry: notification ids and the words of
// lock, commission, interface, log-action, transaction and result-code fields.
namespace orvan {

// Notification ids of the platform's event log (Event::NotificationID). A key event is logged
// under its own type; these are the ids the key service sends of its own accord.
inline constexpr std::int32_t kNotificationPossibleLatchReplacement = 18;
inline constexpr std::int32_t kNotificationPossibleLockReplacement = 19;
inline constexpr std::int32_t kNotificationKeyLogin = 24;
inline constexpr std::int32_t kNotificationTransactionsDownloaded = 27;
inline constexpr std::int32_t kNotificationTransactionDownloadFailed = 28;
inline constexpr std::int32_t kNotificationEventsUploaded = 29;
inline constexpr std::int32_t kNotificationEventUploadFailed = 30;

// Lock state words (State of Lock and LockState).
inline constexpr std::string_view kLockStateOpen = "OPEN";
inline constexpr std::string_view kLockStateClosed = "CLOSED";
inline constexpr std::string_view kLockStateUnknown = "UNKNOWN";

// Commission state words (CommissionState of Lock and LockState).
inline constexpr std::string_view kCommissionDiscovered = "DISCOVERED";
inline constexpr std::string_view kCommissionCommissioned = "COMMISSIONED";

// The one communication interface the key service writes (CommsInterface of Lock and Key).
inline constexpr std::string_view kCommsInterfaceBT = "BT";

// Log actions (LogAction of Event).
inline constexpr std::string_view kLogActionNone = "NONE";
inline constexpr std::string_view kLogActionUseLockSerial = "USE_LOCK_SERIAL";

// Transaction status values of the key's status call.
inline constexpr std::string_view kTransactionStatusPending = "PENDING";
inline constexpr std::string_view kTransactionStatusUpdated = "UPDATED";

// The result code word ("src") of a suspended key.
inline constexpr std::string_view kResultCodeKeySuspended = "ZARQ_KEY_SUSPENDED";

}  // namespace orvan
