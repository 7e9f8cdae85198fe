// Names of a recording's audio files.
//
// The mixed file is "merged.<ext>"; every other file is named after when its
// device joined, its kind and its name: "00-00-03-500_mic_USB_Audio_Device.ogg".
// A device name never contributes anything but letters, digits, '_' and '-',
// so no name can leave the session folder.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "recorder/multi_record/capture_types.h"

namespace qv::recorder::writer {

// "m4a" for "aac", "ogg" for "opus", the codec word itself otherwise.
std::string getFileExtension(std::string_view codec);

// Every character outside a-z, A-Z, 0-9, '_' and '-' (a whole UTF-8
// sequence counting as one) becomes '_', runs of '_' become one, '_' is
// trimmed from both ends; "device" when nothing is left.
std::string sanitizeDeviceName(std::string_view name);

// "%02d-%02d-%02d-%03d": hours (more digits past 99), minutes, seconds,
// milliseconds of the whole milliseconds of `elapsed` (negative counts as 0).
std::string formatRelativeTime(Duration elapsed);

// "merged.<ext>" for the device id "merged"; otherwise
// "<elapsed>_<mic|monitor>_<sanitised name>.<ext>".
std::string generateFilename(Duration elapsed, std::string_view codec, const multi_record::DeviceInfo& device);

// `name` with "_2", "_3", ... before its extension: the n-th name of a file
// that would otherwise share its name with another (n >= 2).
std::string WithSuffix(std::string_view name, int n);

}  // namespace qv::recorder::writer
