#pragma once

#include <cstdint>
#include <string_view>

#include "gateway/gateway_context.h"
#include "gateway/platform_records.h"

// The third step of every poll pass: the platform's devices waiting to be deleted. LoRa devices
// are deleted at Fastnet and confirmed when Fastnet agrees; Sigfox deletions are confirmed at
// once; PellWick and Comsol devices stay pending.
namespace gateway {

inline constexpr std::string_view kPendingDeletionPath = "/orvanservice/iot/device/deletepanding";
inline constexpr std::string_view kDeletedPath = "/orvanservice/iot/device/deleted";

// One deletion step of the poll pass. The first form deletes below the Fastnet base of
// processDeviceNetworks().
void getDeviceDeleteList(const GatewayContext& context);
void getDeviceDeleteList(const GatewayContext& context, std::string_view fastnetBase);

// Posts {"DeviceId": id} to the platform's deletion confirmation through a client with default
// settings.
void sendSuccessfulDeletion(const GatewayContext& context, std::int64_t deviceId);

// Deletes the device's mote at Fastnet below `fastnetBase`; confirmed when Fastnet answers 200.
// An EUID that cannot name one mote (empty, "." or "..") is refused with an error record, since
// the path would then name the application or all of its motes.
void deleteLoRaDevice(const GatewayContext& context, std::string_view fastnetBase,
                      const DeviceRegisterStruct& device);

}  // namespace gateway
