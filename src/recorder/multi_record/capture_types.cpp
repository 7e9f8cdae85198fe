/*
 * Maps device states and error reasons to string literals, so the returned views never dangle; the
 * fmt formatters of both enums print these texts.
 */
#include "recorder/multi_record/capture_types.h"

namespace qv::recorder::multi_record {

std::string_view DeviceStateText(DeviceState state) {
  switch (state) {
    case DeviceState::Pending:
      return "PENDING";
    case DeviceState::Active:
      return "ACTIVE";
  }
  // Reached only by a value outside the enum, which then reads as pending.
  return "PENDING";
}

std::string_view DeviceErrorReasonText(DeviceErrorReason reason) {
  switch (reason) {
    case DeviceErrorReason::AccessDenied:
      return "ACCESS_DENIED";
    case DeviceErrorReason::ExclusiveMode:
      return "EXCLUSIVE_MODE";
    case DeviceErrorReason::Other:
      return "OTHER";
    case DeviceErrorReason::WriteFailed:
      return "WRITE_FAILED";
  }
  return "OTHER";
}

}  // namespace qv::recorder::multi_record
