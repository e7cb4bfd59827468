#pragma once

// ControlMessageType: what a RuntimeData::ControlMessage asks of its receiver.

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "larkspindle/base/json_reader.h"

namespace larkspindle::types {

struct ControlMessageType {
  // Withdraw what was forwarded speculatively between the two positions (in the producer's
  // unit; the speculative VAD gate counts samples of its stream).
  struct CancelSpeculation {
    uint64_t from_timestamp = 0;
    uint64_t to_timestamp = 0;
    friend bool operator==(const CancelSpeculation&, const CancelSpeculation&) = default;
  };
  // A suggested batch size for the receiver.
  struct BatchHint {
    uint64_t suggested_batch_size = 0;
    friend bool operator==(const BatchHint&, const BatchHint&) = default;
  };
  // A deadline the receiver is warned about, in microseconds.
  struct DeadlineWarning {
    uint64_t deadline_us = 0;
    friend bool operator==(const DeadlineWarning&, const DeadlineWarning&) = default;
  };

  enum class Kind : uint8_t { kCancelSpeculation, kBatchHint, kDeadlineWarning };
  using Variant = std::variant<CancelSpeculation, BatchHint, DeadlineWarning>;

  Variant value;

  ControlMessageType() : value(BatchHint{1}) {}
  ControlMessageType(CancelSpeculation v) : value(v) {}  // NOLINT: implicit on purpose
  ControlMessageType(BatchHint v) : value(v) {}          // NOLINT
  ControlMessageType(DeadlineWarning v) : value(v) {}    // NOLINT

  Kind kind() const { return static_cast<Kind>(value.index()); }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  // "CancelSpeculation", "BatchHint", "DeadlineWarning".
  std::string_view name() const;
  // {"suggested_batch_size": 8, "type": "BatchHint"}: the "type" member plus one unsigned
  // member per field; the object keeps its members in byte order, so "type" comes last.
  nlohmann::json to_json() const;
  // Reads the internally tagged form ("type" anywhere in an object, the fields by name, extra
  // members ignored) or the array form ([name, fields...]). Error texts as the JSON reader words
  // them, without position: "missing field `to_timestamp`", "unknown variant `batch_hint`,
  // expected one of `CancelSpeculation`, `BatchHint`, `DeadlineWarning`", "invalid length 0,
  // expected struct variant ControlMessageType::DeadlineWarning with 1 element",
  // "invalid type: null, expected internally tagged enum ControlMessageType", ...
  // (json_form.h has the descriptor for reading it as a record member or from text.)
  static base::JsonResult<ControlMessageType> from_json(const nlohmann::json& j);
  // "BatchHint { suggested_batch_size: 4 }".
  std::string debug() const;

  friend bool operator==(const ControlMessageType&, const ControlMessageType&) = default;
};

inline constexpr std::array<std::string_view, 3> kControlMessageTypeNames = {
    "CancelSpeculation", "BatchHint", "DeadlineWarning"};

}  // namespace larkspindle::types
