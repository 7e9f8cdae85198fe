/*
 * Keeps the recorder settings in one JSON file and supplies the defaults. Get finds the path,
 * writes a default file if none exists, or else decodes the text on top of fresh defaults; either
 * way it also creates the recordings folder. Saving runs from EncodeSettings to WriteSettingsText,
 * which replaces the file as a whole. EncodeSettings and ReadSettings spell out the same keys by
 * hand, so a new field has to be added to both. Nothing is cached, so each Get reads the disk
 * again.
 */
#include "common/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "common/system/data_folder.h"

namespace qv::common {

// Fields not set here, such as enabled and device_name, keep the defaults of the struct itself.
RecorderDeviceConfig NewDeviceEntry(const std::string& device_id) {
  RecorderDeviceConfig e;
  e.device_id = device_id;
  e.channels_mode = ChannelsModeMono;
  e.gain = 1.0f;
  return e;
}

// Automatic connection is enough on its own, even with an empty device list. With it off, two
// listed devices that are both disabled give false, and so does an empty list.
bool CanRecordAnyDevice(const ChannelSettings& channels) {
  if (channels.auto_connect_new_devices) return true;
  for (const auto& d : channels.devices) {
    if (d.enabled) return true;
  }
  return false;
}

// This cannot report an error: without a data folder it falls back to the relative path
// "recordings", which depends on the working directory. DecodeSettings gets the result as its base
// when Get loads a file.
RecorderSettings NewRecorderSettings() {
  RecorderSettings s;
  auto folder = system::GetLocalDataFolder();
  s.storage.recordings_folder =
      folder ? (std::filesystem::path(*folder) / "recordings").string() : std::string("recordings");
  return s;
}

// CONFIG_FILE wins over the data folder and is used as it stands, while a variable that is set but
// empty counts as unset. The environment is looked up on each call, so reads and writes follow a
// change made while the program runs.
Result<std::string> ConfigFilePath() {
  if (const char* env = std::getenv("CONFIG_FILE"); env != nullptr && *env != '\0') return std::string(env);
  auto folder = system::GetLocalDataFolder();
  if (!folder) return WrapFail("failed to get local data folder", folder.error());
  return (std::filesystem::path(*folder) / "settings.json").string();
}

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Each missing component of `dir` is created with 0755.
Status MkdirAll(const fs::path& dir) {
  // The parent of a bare file name such as "settings.json" is empty and means the current
  // directory, so there is nothing to create.
  if (dir.empty()) return Ok();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Ok();
  fs::path partial;
  // For "/a/b" this tries "/", "/a" and "/a/b" in turn. EEXIST is accepted because the leading
  // parts usually exist already, and because another process may create one between the check and
  // the call.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error(fmt::format("mkdir {}: {}", partial.string(), std::strerror(errno))));
    }
  }
  // mkdir also answers EEXIST when a plain file has the name, so only this check shows that the
  // last component really is a directory.
  if (!fs::is_directory(dir, ec)) return Fail(Error(fmt::format("mkdir {}: not a directory", dir.string())));
  return Ok();
}

// An absent value leaves the key out instead of writing null. A present but empty string is still
// written, so the two states stay apart in the file.
void WriteOptional(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.StringField(key, *v);
}

void WriteDevice(JsonWriter& w, const RecorderDeviceConfig& d) {
  w.BeginObject();
  w.BoolField("enabled", d.enabled);
  w.StringField("device_id", d.device_id);
  w.StringField("device_name", d.device_name, true);
  w.BoolField("is_loopback", d.is_loopback, true);
  w.StringField("channels_mode", d.channels_mode);
  w.Float32Field("gain", d.gain);
  w.Float32Field("activation_threshold", d.activation_threshold);
  w.BoolField("activation_enabled", d.activation_enabled);
  w.Float32Field("max_level", d.max_level, true);
  w.EndObject();
}

// Optional strings: null makes them absent again, a string makes them present.
Status ReadOptional(const JsonFields& f, std::string_view key, std::optional<std::string>& target) {
  // The values found are applied in order, so the last one decides: a string followed by null ends
  // up absent. If the key is not found, target keeps what it had.
  for (const Json* v : f.Find(key)) {
    if (v->is_null()) {
      target.reset();
      continue;
    }
    // Decoding goes into a local string first, so a value of the wrong type leaves target as it
    // was.
    std::string s;
    if (auto st = DecodeString(*v, f.Place(key), s, "*string"); !st) return st;
    target = std::move(s);
  }
  return Ok();
}

// Returns from the nearest enclosing function, which inside the lambdas below is the lambda, so
// the failure first goes to ReadObject or ReadArray and the outer QV_TRY checks what they return.
// Commas in the argument must stay inside parentheses, as they do in those calls, or the
// preprocessor would split it.
#define QV_TRY(expr)                  \
  do {                                \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

Status ReadDevice(const JsonFields& f, RecorderDeviceConfig& d) {
  QV_TRY(f.ReadBool("enabled", d.enabled));
  QV_TRY(f.ReadString("device_id", d.device_id));
  QV_TRY(f.ReadString("device_name", d.device_name));
  QV_TRY(f.ReadBool("is_loopback", d.is_loopback));
  QV_TRY(f.ReadString("channels_mode", d.channels_mode));
  QV_TRY(f.ReadFloat32("gain", d.gain));
  QV_TRY(f.ReadFloat32("activation_threshold", d.activation_threshold));
  QV_TRY(f.ReadBool("activation_enabled", d.activation_enabled));
  QV_TRY(f.ReadFloat32("max_level", d.max_level));
  return Ok();
}

// Fields are written straight into s, so an error halfway leaves it partly updated. DecodeSettings
// therefore reads into its own copy and gives that out only on success.
Status ReadSettings(const JsonFields& f, RecorderSettings& s) {
  QV_TRY(f.ReadInt64("mver", s.mver));
  QV_TRY(ReadOptional(f, "auth_key", s.auth_key));
  QV_TRY(ReadOptional(f, "satellite_data", s.satellite_data));
  QV_TRY(ReadOptional(f, "client_name", s.client_name));
  QV_TRY(f.ReadString("grpc_url", s.grpc_url));
  QV_TRY(f.ReadString("app_url", s.app_url));
  QV_TRY(f.ReadObject("app_settings", "settings.AppSettings", [&](const JsonFields& g) -> Status {
    QV_TRY(g.ReadBool("start_app_on_boot", s.app_settings.start_app_on_boot));
    QV_TRY(g.ReadBool("show_control_panel_on_recording_start", s.app_settings.show_control_panel_on_recording_start));
    QV_TRY(g.ReadBool("first_launch", s.app_settings.first_launch));
    return Ok();
  }));
  QV_TRY(f.ReadObject("auto_recording", "settings.AutoRecordingSettings", [&](const JsonFields& g) -> Status {
    auto& a = s.auto_recording;
    QV_TRY(g.ReadBool("prompt_on_mic_activation", a.prompt_on_mic_activation));
    QV_TRY(g.ReadInt64("suspend_detection_timeout_sec", a.suspend_detection_timeout_sec));
    QV_TRY(g.ReadBool("inactivity_detection_enabled", a.inactivity_detection_enabled));
    QV_TRY(g.ReadInt64("inactivity_detection_window_sec", a.inactivity_detection_window_sec));
    QV_TRY(g.ReadInt64("inactivity_threshold_percent", a.inactivity_threshold_percent));
    QV_TRY(g.ReadInt64("inactivity_confirmation_timeout_sec", a.inactivity_confirmation_timeout_sec));
    return Ok();
  }));
  QV_TRY(f.ReadObject("storage", "settings.StorageSettings", [&](const JsonFields& g) -> Status {
    QV_TRY(g.ReadString("recordings_folder", s.storage.recordings_folder));
    QV_TRY(g.ReadInt64("limit_by_days", s.storage.limit_by_days));
    return Ok();
  }));
  QV_TRY(f.ReadObject("channels", "settings.ChannelSettings", [&](const JsonFields& g) -> Status {
    auto& c = s.channels;
    QV_TRY(g.ReadBool("auto_connect_new_devices", c.auto_connect_new_devices));
    QV_TRY(g.ReadArray("devices", "[]settings.RecorderDeviceConfig", [&](const Json& list) -> Status {
      // The list in the file replaces the one in the base settings; without the clear, its devices
      // would be added after those already there.
      c.devices.clear();
      // Null and an empty list both leave no devices, so the difference is kept in a flag for
      // EncodeSettings to write back.
      c.devices_null = list.is_null();
      if (list.is_null()) return Ok();
      for (const Json& item : list) {
        auto dev = g.Nested(item, "devices", "settings.RecorderDeviceConfig");
        if (!dev) return Fail(dev.error());
        // A new entry for each item, so a key missing from one device cannot pick up the value of
        // the device before it.
        RecorderDeviceConfig d;
        QV_TRY(ReadDevice(*dev, d));
        c.devices.push_back(std::move(d));
      }
      return Ok();
    }));
    QV_TRY(g.ReadString("mode", c.mode));
    QV_TRY(g.ReadBool("record_per_device", c.record_per_device));
    QV_TRY(g.ReadBool("mic_noise_suppression", c.mic_noise_suppression));
    return Ok();
  }));
  QV_TRY(f.ReadObject("recording_caution", "settings.RecordingCautionSettings", [&](const JsonFields& g) -> Status {
    auto& r = s.recording_caution;
    QV_TRY(g.ReadString("sound_type", r.sound_type));
    QV_TRY(g.ReadInt64("initial_interval_sec", r.initial_interval_sec));
    QV_TRY(g.ReadInt64("repeat_interval_sec", r.repeat_interval_sec));
    return Ok();
  }));
  QV_TRY(f.ReadObject("video_recording", "settings.VideoRecordingSettings", [&](const JsonFields& g) -> Status {
    auto& v = s.video_recording;
    QV_TRY(g.ReadBool("start_by_default", v.start_by_default));
    QV_TRY(g.ReadInt64("selected_monitor", v.selected_monitor));
    QV_TRY(g.ReadString("codecs", v.codecs));
    return Ok();
  }));
  QV_TRY(f.ReadObject("upload", "settings.UploadSettings", [&](const JsonFields& g) -> Status {
    auto& u = s.upload;
    QV_TRY(g.ReadBool("uploader_enabled", u.uploader_enabled));
    QV_TRY(g.ReadBool("background_uploader_enabled", u.background_uploader_enabled));
    QV_TRY(g.ReadInt64("chunk_size", u.chunk_size));
    QV_TRY(g.ReadInt64("in_flight_queue_size", u.in_flight_queue_size));
    QV_TRY(g.ReadInt64("latency_threshold_ms", u.latency_threshold_ms));
    return Ok();
  }));
  QV_TRY(f.ReadObject("update", "settings.UpdateSettings", [&](const JsonFields& g) -> Status {
    auto& u = s.update;
    QV_TRY(g.ReadString("available_version", u.available_version));
    QV_TRY(g.ReadString("downloaded_version", u.downloaded_version));
    QV_TRY(g.ReadBool("is_downloaded", u.is_downloaded));
    return Ok();
  }));
  return Ok();
}

#undef QV_TRY

// The folder comes from the settings and may be nested, so missing parents are created too. An
// empty path succeeds without creating anything.
Status EnsureRecordingsFolder(const RecorderSettings& s) {
  if (auto st = MkdirAll(s.storage.recordings_folder); !st) {
    return WrapFail("failed to ensure local folder", Error::Wrap("failed to create local folder", st.error()));
  }
  return Ok();
}

}  // namespace

// The single write calls are not checked; the result of Finish is the outcome, and
// WriteSettingsFile tests it before it touches the disk. Each BeginObject needs its EndObject, and
// Key must come right before the value it names.
Result<std::string> EncodeSettings(const RecorderSettings& s) {
  JsonWriter w;
  w.BeginObject();
  w.IntField("mver", s.mver);
  WriteOptional(w, "auth_key", s.auth_key);
  WriteOptional(w, "satellite_data", s.satellite_data);
  WriteOptional(w, "client_name", s.client_name);
  w.StringField("grpc_url", s.grpc_url);
  w.StringField("app_url", s.app_url);

  w.Key("app_settings").BeginObject();
  w.BoolField("start_app_on_boot", s.app_settings.start_app_on_boot);
  w.BoolField("show_control_panel_on_recording_start", s.app_settings.show_control_panel_on_recording_start);
  w.BoolField("first_launch", s.app_settings.first_launch);
  w.EndObject();

  const auto& a = s.auto_recording;
  w.Key("auto_recording").BeginObject();
  w.BoolField("prompt_on_mic_activation", a.prompt_on_mic_activation);
  w.IntField("suspend_detection_timeout_sec", a.suspend_detection_timeout_sec);
  w.BoolField("inactivity_detection_enabled", a.inactivity_detection_enabled);
  w.IntField("inactivity_detection_window_sec", a.inactivity_detection_window_sec);
  w.IntField("inactivity_threshold_percent", a.inactivity_threshold_percent);
  w.IntField("inactivity_confirmation_timeout_sec", a.inactivity_confirmation_timeout_sec);
  w.EndObject();

  w.Key("storage").BeginObject();
  w.StringField("recordings_folder", s.storage.recordings_folder);
  w.IntField("limit_by_days", s.storage.limit_by_days);
  w.EndObject();

  const auto& c = s.channels;
  w.Key("channels").BeginObject();
  w.BoolField("auto_connect_new_devices", c.auto_connect_new_devices);
  w.Key("devices");
  // The flag counts only while the list is empty, because devices may have been added since null
  // was read. Flag set and no devices gives null, flag set and one device gives an array of one,
  // and flag clear with no devices gives an empty array.
  if (c.devices_null && c.devices.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& d : c.devices) WriteDevice(w, d);
    w.EndArray();
  }
  w.StringField("mode", c.mode);
  w.BoolField("record_per_device", c.record_per_device);
  w.BoolField("mic_noise_suppression", c.mic_noise_suppression);
  w.EndObject();

  const auto& r = s.recording_caution;
  w.Key("recording_caution").BeginObject();
  w.StringField("sound_type", r.sound_type);
  w.IntField("initial_interval_sec", r.initial_interval_sec);
  w.IntField("repeat_interval_sec", r.repeat_interval_sec);
  w.EndObject();

  const auto& v = s.video_recording;
  w.Key("video_recording").BeginObject();
  w.BoolField("start_by_default", v.start_by_default);
  w.IntField("selected_monitor", v.selected_monitor);
  w.StringField("codecs", v.codecs);
  w.EndObject();

  const auto& u = s.upload;
  w.Key("upload").BeginObject();
  w.BoolField("uploader_enabled", u.uploader_enabled);
  w.BoolField("background_uploader_enabled", u.background_uploader_enabled);
  w.IntField("chunk_size", u.chunk_size);
  w.IntField("in_flight_queue_size", u.in_flight_queue_size);
  w.IntField("latency_threshold_ms", u.latency_threshold_ms);
  w.EndObject();

  w.Key("update").BeginObject();
  w.StringField("available_version", s.update.available_version, true);
  w.StringField("downloaded_version", s.update.downloaded_version, true);
  w.BoolField("is_downloaded", s.update.is_downloaded);
  w.EndObject();

  w.EndObject();
  return w.Finish();
}

// Removes the piece of input that the JSON parser quotes in its message, since in this file it may
// be part of the account key. "bad value; last read: 'abc'; expected end of input" becomes "bad
// value; expected end of input". Messages without such a quote are returned unchanged.
Error WithoutQuotedInput(const Error& e) {
  const std::string& msg = e.Message();
  constexpr std::string_view kLastRead = "; last read: '";
  // The first match is the one to cut at: the quoted input may contain the same words, and a later
  // match would leave part of it in the message.
  size_t at = msg.find(kLastRead);
  if (at == std::string::npos) return e;
  std::string clean = msg.substr(0, at);
  // The quoted text runs to the end of the message, or to the parser's own
  // "; expected <token>" tail. The tail is kept only when it is one of the
  // parser's fixed token names, so quoted input that merely looks like a tail
  // is never copied.
  static constexpr std::string_view kTokens[] = {
      "<uninitialized>", "true literal", "false literal", "null literal", "string literal",
      "number literal",  "'['",          "'{'",           "']'",          "'}'",
      "':'",             "','",          "<parse error>", "end of input", "'[', '{', or a literal",
      "unknown token",
  };
  std::string_view rest = std::string_view(msg).substr(at + kLastRead.size());
  for (std::string_view token : kTokens) {
    // The tail is built from the table and compared with the end of the message. It begins with
    // the quote mark that closes the input, which substr(1) drops again before appending. If no
    // token matches, the message simply ends at the cut.
    std::string tail = "'; expected " + std::string(token);
    if (rest.size() >= tail.size() && rest.ends_with(tail)) {
      clean += tail.substr(1);
      break;
    }
  }
  return Error(clean);
}

// base is taken by value: the caller's settings stay untouched, and whatever decoding does not set
// keeps its value from base. Only syntax errors go through WithoutQuotedInput, as theirs are the
// messages that end in a quote from the file.
Result<RecorderSettings> DecodeSettings(std::string_view text, RecorderSettings base) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(WithoutQuotedInput(doc.error()));
  auto fields = JsonFields::Open(*doc, "settings.RecorderSettings");
  if (!fields) return Fail(fields.error());
  if (auto st = ReadSettings(*fields, base); !st) return Fail(st.error());
  return base;
}

// The text is stored as given, with no check that DecodeSettings can read it, so that is up to the
// caller. The folder is created first because a file cannot be written into a missing one.
Status WriteSettingsText(const std::string& text) {
  auto path = ConfigFilePath();
  if (!path) return Fail(path.error());
  if (auto st = MkdirAll(fs::path(*path).parent_path()); !st) {
    return WrapFail("failed to create config directory", st.error());
  }
  // The file holds the account key: owner-only, and replaced atomically so a
  // crash mid-write never leaves a file that cannot be loaded.
  if (auto st = WriteFileAtomic(*path, text, 0600); !st) return WrapFail("failed to write config file", st.error());
  return Ok();
}

// Encoding is complete before anything is written, so settings that cannot be encoded leave the
// existing file as it was.
Status WriteSettingsFile(const RecorderSettings& settings) {
  auto text = EncodeSettings(settings);
  if (!text) return WrapFail("failed to marshal settings", text.error());
  return WriteSettingsText(*text);
}

// More than a read: the first call creates the settings file, and every successful call has made
// sure that the recordings folder exists.
Result<RecorderSettings> Get() {
  auto path = ConfigFilePath();
  if (!path) return Fail(path.error());

  struct stat st;
  // Only a missing file leads to defaults. Other stat errors, such as a denied permission, go on
  // to ReadFile, since writing defaults then could replace settings that do exist. errno is
  // meaningful only after stat has failed, hence the order of the tests.
  if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) {
    RecorderSettings defaults = NewRecorderSettings();
    if (auto w = WriteSettingsFile(defaults); !w) return WrapFail("failed to create default config file", w.error());
    if (auto d = MkdirAll(fs::path(*path).parent_path()); !d) {
      return WrapFail("failed to ensure local folder", Error::Wrap("failed to create config directory", d.error()));
    }
    // If this fails, the default file is already on disk, so the next Get takes the reading path
    // below.
    if (auto r = EnsureRecordingsFolder(defaults); !r) return Fail(r.error());
    return defaults;
  }

  auto text = ReadFile(*path);
  if (!text) return WrapFail("failed to read config file", text.error());
  auto settings = DecodeSettings(*text, NewRecorderSettings());
  if (!settings) return WrapFail("failed to parse config file", settings.error());
  // The folder may have been removed or changed since the last load, so it is checked each time.
  // Settings that parsed well are still not returned if it cannot be created.
  if (auto r = EnsureRecordingsFolder(*settings); !r) return Fail(r.error());
  return settings;
}

// Runs a full Get, so it can create the file and folders, and can fail over the recordings folder
// even when the address itself is fine.
Result<std::string> GetAppURL() {
  auto s = Get();
  if (!s) return Fail(s.error());
  return s->app_url;
}

// A host called "desk" gives "desk - " followed by the local date as year, month and day. The name
// is not unique: two calls on one host on the same day return the same text.
std::string GenerateDefaultClientName() {
  char host[HOST_NAME_MAX + 1] = {};
  std::string name = "unknown-host";
  // gethostname may leave a cut-off name without its ending zero. The buffer starts zeroed and its
  // last byte is kept out of the call, so host is terminated in any case.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') name = host;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own tm, whereas localtime uses a shared buffer that another
  // thread could overwrite.
  localtime_r(&now, &tm);
  // A date with a four-digit year takes 10 characters and the ending zero, 11 of the 16 bytes.
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  return fmt::format("{} - {}", name, date);
}

}  // namespace qv::common
