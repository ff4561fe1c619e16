/*
 * Value records that together form one update frame: ResultFrameStruct joins the measured content
 * with the meta information, and the content holds lists of sensor records. The tables returned by
 * jsonMembers() fix the key names, their order and what is left out, so editing one changes what
 * the platform receives, even if no C++ member changes. Sensor readings and their alerts are
 * optionals, which keeps a reading of 0 or an alert of false apart from one that was not given.
 * Equality is defaulted, so a new member is compared without further work, but it reaches the JSON
 * only once it is added to the table.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/codec.h"

// The update frames posted to the platform. Each record's JSON form is its member table: members
// in table order; omitEmpty leaves out 0, "", an empty list and an absent optional.
namespace gateway {

// Each axis is optional by itself: a record with ID 1 and only Y set to 5 is written as
// {"id":1,"y":5}.
struct AccelerometerStruct {
  // Has no omitEmpty in the table, so it is written even when 0.
  std::int64_t ID = 0;
  std::optional<std::int64_t> X;
  std::optional<std::int64_t> Y;
  std::optional<std::int64_t> Z;
  // Three states: absent leaves the key out, while false and true are both written.
  std::optional<bool> Alert;

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("id", &AccelerometerStruct::ID),
                      json::member("x", &AccelerometerStruct::X, json::omitEmpty),
                      json::member("y", &AccelerometerStruct::Y, json::omitEmpty),
                      json::member("z", &AccelerometerStruct::Z, json::omitEmpty),
                      json::member("alert", &AccelerometerStruct::Alert, json::omitEmpty)};
  }
  friend bool operator==(const AccelerometerStruct&, const AccelerometerStruct&) = default;
};

struct GPSStruct {
  std::int64_t ID = 0;
  // Single precision, written as the shortest text that gives the same float back, such as
  // 33.8782.
  std::optional<float> Latitude;
  std::optional<float> Longitude;
  std::optional<bool> Alert;

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("id", &GPSStruct::ID),
                      json::member("latitude", &GPSStruct::Latitude, json::omitEmpty),
                      json::member("longitude", &GPSStruct::Longitude, json::omitEmpty),
                      json::member("alert", &GPSStruct::Alert, json::omitEmpty)};
  }
  // Floats compare by value: 0 and -0 are equal although their JSON texts differ, and a record
  // holding NaN is not equal to itself.
  friend bool operator==(const GPSStruct&, const GPSStruct&) = default;
};

// One single-value measurement; temperature, humidity, air pressure and ambient light share it.
struct MeasurementStruct {
  std::int64_t ID = 0;
  // Whole numbers only; a fraction has to be scaled or rounded before it is stored here.
  std::optional<std::int64_t> Measurement;
  std::optional<bool> Alert;

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("id", &MeasurementStruct::ID),
                      json::member("measurement", &MeasurementStruct::Measurement, json::omitEmpty),
                      json::member("alert", &MeasurementStruct::Alert, json::omitEmpty)};
  }
  friend bool operator==(const MeasurementStruct&, const MeasurementStruct&) = default;
};
using TemperatureStruct = MeasurementStruct;
using HumidityStruct = MeasurementStruct;
using AirPressureStruct = MeasurementStruct;
using AmbientLightStruct = MeasurementStruct;

// One digital input's state, labelled as configured.
struct DigitalEventStruct {
  std::int64_t ID = 0;
  std::string Label;
  // A plain bool has no absent state, so an input whose state is unknown cannot be expressed other
  // than by leaving out its record.
  bool Status = false;

  // No member is optional here, so a default record still gives
  // {"id":0,"label":"","status":false}.
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("id", &DigitalEventStruct::ID),
                      json::member("label", &DigitalEventStruct::Label),
                      json::member("status", &DigitalEventStruct::Status)};
  }
  friend bool operator==(const DigitalEventStruct&, const DigitalEventStruct&) = default;
};

// A frame's content.
struct UpdateFrameStruct {
  // Written in every frame, so a level that was not set cannot be told from a level of 0.
  std::int64_t BatteryLevel = 0;
  std::vector<AccelerometerStruct> Accelerometer;
  std::vector<GPSStruct> GPS;
  // These four lists have the same element type, so the compiler accepts a record in the wrong
  // one; only the list decides which key it is sent under.
  std::vector<TemperatureStruct> Temperature;
  std::vector<HumidityStruct> Humidity;
  std::vector<AirPressureStruct> AirPressure;
  std::vector<AmbientLightStruct> AmbientLight;
  // Left out only when absent: a present empty list is written as [].
  std::optional<std::vector<DigitalEventStruct>> DigitalInputs;

  // The keys do not follow from the member names: "GPS" is in capitals and DigitalInputs is sent
  // as "digital_event".
  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("battery_level", &UpdateFrameStruct::BatteryLevel),
        json::member("accelerometer", &UpdateFrameStruct::Accelerometer, json::omitEmpty),
        json::member("GPS", &UpdateFrameStruct::GPS, json::omitEmpty),
        json::member("temperature", &UpdateFrameStruct::Temperature, json::omitEmpty),
        json::member("humidity", &UpdateFrameStruct::Humidity, json::omitEmpty),
        json::member("air_pressure", &UpdateFrameStruct::AirPressure, json::omitEmpty),
        json::member("ambient_light", &UpdateFrameStruct::AmbientLight, json::omitEmpty),
        json::member("digital_event", &UpdateFrameStruct::DigitalInputs, json::omitEmpty)};
  }
  // An absent DigitalInputs and a present empty list are unequal, in line with their different
  // JSON.
  friend bool operator==(const UpdateFrameStruct&, const UpdateFrameStruct&) = default;
};

// A frame's meta information. Decoding sets only MessageType; the sender fills in the rest.
struct MetaInfoStruct {
  // The only member of this record that is written even when empty.
  std::string Serial;
  std::string DeviceType;
  std::string MessageType;
  std::string MoteEui;
  std::string AppEui;
  std::string GatewayEui;
  // A sequence number of 0 is left out, so in the JSON it looks the same as one that was not set.
  std::int64_t SequenceNo = 0;
  std::string Received;
  // A value of exactly 0 is left out. NaN or infinity makes the encoding of the whole frame fail,
  // not just of this member.
  float Snr = 0;
  float Rssi = 0;

  static constexpr auto jsonMembers() {
    return std::tuple{json::member("serial", &MetaInfoStruct::Serial),
                      json::member("device_type", &MetaInfoStruct::DeviceType, json::omitEmpty),
                      json::member("message_type", &MetaInfoStruct::MessageType, json::omitEmpty),
                      json::member("mote_eui", &MetaInfoStruct::MoteEui, json::omitEmpty),
                      json::member("app_eui", &MetaInfoStruct::AppEui, json::omitEmpty),
                      json::member("gateway_eui", &MetaInfoStruct::GatewayEui, json::omitEmpty),
                      json::member("sequence_no", &MetaInfoStruct::SequenceNo, json::omitEmpty),
                      json::member("received", &MetaInfoStruct::Received, json::omitEmpty),
                      json::member("snr", &MetaInfoStruct::Snr, json::omitEmpty),
                      json::member("rssi", &MetaInfoStruct::Rssi, json::omitEmpty)};
  }
  friend bool operator==(const MetaInfoStruct&, const MetaInfoStruct&) = default;
};

// One frame as posted to the platform's update path.
struct ResultFrameStruct {
  UpdateFrameStruct Update;
  MetaInfoStruct MetaInfo;

  // Neither part may be omitted, so even an empty frame carries both objects:
  // {"update":{"battery_level":0},"meta_info":{"serial":""}}.
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("update", &ResultFrameStruct::Update),
                      json::member("meta_info", &ResultFrameStruct::MetaInfo)};
  }
  friend bool operator==(const ResultFrameStruct&, const ResultFrameStruct&) = default;
};

}  // namespace gateway
