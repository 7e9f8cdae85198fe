#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "common/logging.h"
#include "common/report/report.h"

namespace qv::common::report {
namespace {

namespace fs = std::filesystem;

Error ErrnoError(std::string_view what, int err) { return Error(fmt::format("{}: {}", what, std::strerror(err))); }

// Writes the bytes to a file created or truncated with `mode` (before umask).
Status WriteWholeFile(const fs::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open " + path.string(), errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = ErrnoError("write " + path.string(), errno);
      ::close(fd);
      return Fail(e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(ErrnoError("close " + path.string(), errno));
  return Ok();
}

// Copies a regular file's bytes into a target created or truncated with 0666.
// The source is opened without following a link and without waiting on a
// pipe; anything but a regular file is refused.
Status CopyFile(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return Fail(ErrnoError("open " + from.string(), errno));
  struct stat info {};
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(in);
    return Failf("open {}: not a regular file", from.string());
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    Error e = ErrnoError("open " + to.string(), errno);
    ::close(in);
    return Fail(e);
  }
  char buf[64 * 1024];
  Status st = Ok();
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Fail(ErrnoError("read " + from.string(), errno));
      break;
    }
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        st = Fail(ErrnoError("write " + to.string(), errno));
        break;
      }
      off += w;
    }
    if (!st) break;
  }
  ::close(in);
  if (::close(out) != 0 && st) st = Fail(ErrnoError("close " + to.string(), errno));
  return st;
}

// Entries of a folder, sorted by name.
Result<std::vector<fs::directory_entry>> ListSorted(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return Failf("open {}: {}", folder.string(), ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  if (ec) return Failf("readdir {}: {}", folder.string(), ec.message());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  return entries;
}

bool IsFolderNoFollow(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec) && !e.is_symlink(ec);
}

bool IsReportLog(const std::string& name) {
  return name.ends_with(".log") && (name.starts_with("quorvane") || name.starts_with("perf"));
}

// The two links the logger keeps to the current run's files.
bool IsKnownLogLink(const std::string& name) { return name == "quorvane.log" || name == "perf.log"; }

// Whether `path` lies below `folder` (both without links).
bool IsInside(const fs::path& path, const fs::path& folder) {
  auto rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += n;
  }
  return true;
}

// The name a copied file or folder gets in the report. The archive turns a
// back slash into a folder separator and takes only UTF-8 names without
// control characters; a name it could not hold that way (bad bytes, or back
// slashes that would make an empty, "." or ".." folder) is stored with "%",
// back slashes, control characters and bad bytes written as %XX.
std::string ReportEntryName(const std::string& name) {
  bool odd = !IsValidUtf8(name);
  for (std::size_t begin = 0; !odd && begin <= name.size();) {
    std::size_t end = name.find('\\', begin);
    if (end == std::string::npos) end = name.size();
    const std::string_view part = std::string_view(name).substr(begin, end - begin);
    odd = part.empty() || part == "." || part == "..";
    begin = end + 1;
  }
  for (unsigned char c : name) odd = odd || c < 0x20 || c == 0x7F;
  if (!odd) return name;
  const bool utf8 = IsValidUtf8(name);
  std::string escaped;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '%' || c == '\\' || (c >= 0x80 && !utf8)) {
      escaped += fmt::format("%{:02X}", c);
    } else {
      escaped += static_cast<char>(c);
    }
  }
  Logf("[Feedback] Stored {} under an escaped name", escaped);
  return escaped;
}

// Log files are copied as they are; of links only the two known ones, and
// only when they lead to a file inside the log folder. A link whose target is
// gone (the run it named was cleaned up) is left out.
Status CopyLogFiles(const fs::path& log_folder, const fs::path& scratch) {
  auto entries = ListSorted(log_folder);
  if (!entries) return WrapFail("failed to read source directory", entries.error());
  std::error_code ec;
  const fs::path real_folder = fs::canonical(log_folder, ec);
  for (const auto& e : *entries) {
    std::string name = e.path().filename().string();
    if (IsFolderNoFollow(e) || !IsReportLog(name)) continue;
    fs::path source = e.path();
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
      return WrapFail(fmt::format("failed to copy {}", name), ErrnoError("lstat " + source.string(), errno));
    }
    if (S_ISLNK(st.st_mode)) {
      if (!IsKnownLogLink(name)) {
        Logf("[Feedback] Skipped {}: a link", name);
        continue;
      }
      fs::path target = fs::canonical(source, ec);
      if (ec) {
        Logf("[Feedback] Skipped {}: its target is missing ({})", name, ec.message());
        continue;
      }
      if (real_folder.empty() || !IsInside(target, real_folder)) {
        Logf("[Feedback] Skipped {}: it leads outside the log folder", name);
        continue;
      }
      source = target;
    }
    struct stat target_st {};
    if (::lstat(source.c_str(), &target_st) != 0 || !S_ISREG(target_st.st_mode)) {
      Logf("[Feedback] Skipped {}: not a regular file", name);
      continue;
    }
    const std::string entry = ReportEntryName(name);
    if (auto st = CopyFile(source, scratch / entry); !st) return WrapFail(fmt::format("failed to copy {}", entry), st.error());
  }
  return Ok();
}

// Go-compatible rendering of a generic JSON value: objects' keys sorted,
// every number a float64.
void WriteGeneric(JsonWriter& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (const auto& [key, item] : v.items()) {
        w.Key(key);
        WriteGeneric(w, item);
      }
      w.EndObject();
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& item : v) WriteGeneric(w, item);
      w.EndArray();
      break;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      w.Float64(v.get<double>());
      break;
    default:
      w.Null();
  }
}

Status CopySettings(const fs::path& settings_file, const fs::path& scratch) {
  std::error_code ec;
  if (!fs::exists(settings_file, ec) && !ec) return Ok();
  auto text = ReadFile(settings_file);
  if (!text) return WrapFail("failed to read settings", text.error());
  auto clean = SanitizeSettings(*text);
  if (!clean) return Fail(clean.error());
  if (auto st = WriteWholeFile(scratch / "settings.json", *clean, 0644); !st) {
    return WrapFail("failed to write sanitized settings", st.error());
  }
  return Ok();
}

Status CopyRecordings(const fs::path& recordings, const fs::path& scratch) {
  std::error_code ec;
  if (!fs::exists(recordings, ec) && !ec) return Ok();
  fs::path target = scratch / "recordings";
  if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) {
    return WrapFail("failed to create recordings folder", ErrnoError("mkdir " + target.string(), errno));
  }
  auto entries = ListSorted(recordings);
  if (!entries) return WrapFail("failed to read recordings directory", entries.error());
  for (const auto& e : *entries) {
    if (!IsFolderNoFollow(e)) continue;
    std::string name = e.path().filename().string();
    fs::path record = e.path() / "recording.json";
    struct stat record_st {};
    if (::lstat(record.c_str(), &record_st) != 0) continue;
    if (!S_ISREG(record_st.st_mode)) {
      Logf("[Feedback] Skipped recording.json of {}: not a regular file", name);
      continue;
    }
    name = ReportEntryName(name);
    fs::path folder = target / name;
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      return WrapFail(fmt::format("failed to create recording folder {}", name),
                      ErrnoError("mkdir " + folder.string(), errno));
    }
    if (auto st = CopyFile(record, folder / "recording.json"); !st) {
      return WrapFail(fmt::format("failed to copy recording.json for {}", name), st.error());
    }
  }
  return Ok();
}

// Scratch folders are named "quorvane-feedback-<pid>-XXXXXX".
constexpr std::string_view kScratchPrefix = "quorvane-feedback-";

fs::path ScratchParent(const ReporterOptions& options) {
  if (!options.scratch_parent.empty()) return options.scratch_parent;
  std::error_code ec;
  fs::path parent = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : parent;
}

// The process that made a scratch folder, when its name says so.
std::optional<pid_t> ScratchOwnerPid(std::string_view name) {
  if (!name.starts_with(kScratchPrefix)) return std::nullopt;
  name.remove_prefix(kScratchPrefix.size());
  size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9' || pid > 100000000) return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Removes the user's scratch folders that no running process made: those of
// earlier runs (and of versions that did not put the process id into the
// name). Another user's folders, links and other names are left alone.
void RemoveStaleScratchFolders(const fs::path& parent) {
  std::error_code ec;
  fs::directory_iterator it(parent, ec), end;
  if (ec) return;
  std::vector<fs::path> stale;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::string name = path.filename().string();
    if (!name.starts_with(kScratchPrefix)) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (auto pid = ScratchOwnerPid(name)) {
      if (*pid == ::getpid()) continue;
      if (*pid > 0 && (::kill(*pid, 0) == 0 || errno == EPERM)) continue;
    }
    stale.push_back(path);
  }
  for (const auto& path : stale) fs::remove_all(path, ec);
}

std::string LocalTimestamp(WallTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

Result<std::string> SanitizeSettings(std::string_view settings_text) {
  // The parser's message quotes the input where it stopped, which in a
  // damaged file can be the account key: only its scrubbed form is returned.
  auto parsed = ParseJson(settings_text);
  if (!parsed) return WrapFail("failed to parse settings", WithoutQuotedInput(parsed.error()));
  // Keys sorted, as a generic map encodes them.
  nlohmann::json doc = *parsed;
  // A null document decodes to an empty (nil) map and encodes back as null.
  if (doc.is_null()) return std::string("null");
  if (!doc.is_object()) {
    return WrapFail("failed to parse settings",
                    Error(fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                                      doc.type_name())));
  }
  // Every spelling the settings reader would take for a secret field.
  for (auto it = doc.begin(); it != doc.end();) {
    const bool secret = JsonKeyMatches(it.key(), "auth_key") || JsonKeyMatches(it.key(), "satellite_data");
    it = secret ? doc.erase(it) : std::next(it);
  }
  JsonWriter w;
  WriteGeneric(w, doc);
  auto text = w.Finish();
  if (!text) return WrapFail("failed to marshal sanitized settings", text.error());
  return text;
}

Result<std::string> EncodeVersionInfo(const VersionInfo& v) {
  JsonWriter w;
  w.BeginObject()
      .StringField("version", v.version)
      .StringField("component", v.component)
      .StringField("build_date", v.build_date)
      .StringField("changeset", v.changeset)
      .IntField("msi_version", v.msi_version)
      .IntField("dmg_version", v.dmg_version)
      .IntField("deb_version", v.deb_version)
      .IntField("package_version", v.package_version)
      .EndObject();
  return w.Finish();
}

Result<ReportPaths> DefaultReportPaths() {
  auto logs = GetLogFolder();
  if (!logs) return WrapFail("failed to get data folder", logs.error());
  auto settings = ConfigFilePath();
  if (!settings) return WrapFail("failed to get data folder", settings.error());
  return ReportPaths{.log_folder = *logs, .settings_file = *settings};
}

FeedbackReporter::FeedbackReporter(ReporterOptions options) : options_(std::move(options)) {
  RemoveStaleScratchFolders(ScratchParent(options_));
}

FeedbackReporter::~FeedbackReporter() = default;

fs::path FeedbackReporter::ScratchFolder() const {
  std::lock_guard lock(mu_);
  return scratch_;
}

Result<FeedbackReport> FeedbackReporter::GatherFeedbackReport(int64_t account_id, std::string_view message) {
  std::lock_guard lock(mu_);
  return Gather(account_id, message);
}

Result<FeedbackReport> FeedbackReporter::Gather(int64_t account_id, std::string_view message) {
  // 1. Sources.
  auto paths = options_.paths();
  if (!paths) return Fail(paths.error());

  // 2. A fresh private scratch folder; the previous report's one goes.
  if (!scratch_.empty()) {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
    if (ec) {
      return WrapFail("failed to prepare feedback folder",
                      Error::Wrap("failed to remove existing folder", Error(fmt::format("remove {}: {}", scratch_.string(), ec.message()))));
    }
    scratch_.clear();
  }
  fs::path parent = ScratchParent(options_);
  std::string templ = (parent / fmt::format("{}{}-XXXXXX", kScratchPrefix, ::getpid())).string();
  {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec || ::mkdtemp(templ.data()) == nullptr) {
      Error cause = ec ? Error(fmt::format("mkdir {}: {}", parent.string(), ec.message()))
                       : ErrnoError("mkdtemp " + templ, errno);
      return WrapFail("failed to prepare feedback folder", Error::Wrap("failed to create folder", cause));
    }
  }
  scratch_ = templ;
  const fs::path scratch = scratch_;

  // 3. Logs.
  if (auto st = CopyLogFiles(paths->log_folder, scratch); !st) return WrapFail("failed to copy log files", st.error());

  // 4. Settings without secrets.
  if (auto st = CopySettings(paths->settings_file, scratch); !st) return WrapFail("failed to copy settings", st.error());

  // 5. The settings record.
  auto settings = options_.load_settings();
  if (!settings) return WrapFail("failed to get settings", settings.error());

  // 6. Recording records.
  if (auto st = CopyRecordings(settings->storage.recordings_folder, scratch); !st) {
    return WrapFail("failed to copy recordings metadata", st.error());
  }

  // 7. The message.
  if (auto st = WriteWholeFile(scratch / "message.txt", message, 0644); !st) {
    return WrapFail("failed to create message file", Error::Wrap("failed to write message file", st.error()));
  }

  // 8. The version.
  auto version = EncodeVersionInfo(options_.version_info());
  if (!version) {
    return WrapFail("failed to create version file", Error::Wrap("failed to marshal version info", version.error()));
  }
  if (auto st = WriteWholeFile(scratch / "version.json", *version, 0644); !st) {
    return WrapFail("failed to create version file", Error::Wrap("failed to write version file", st.error()));
  }

  // 9. The archive's name.
  FeedbackReport report;
  report.AccountID = account_id;
  report.Timestamp = LocalTimestamp(options_.clock->Now());
  fs::path zip = scratch / fmt::format("feedback_{}_{}.zip", account_id, report.Timestamp);

  // 10. The archive.
  if (auto st = WriteZipArchive(scratch, zip); !st) return WrapFail("failed to create zip archive", st.error());

  // 11. Its size.
  struct stat st {};
  if (::stat(zip.c_str(), &st) != 0) return WrapFail("failed to stat zip file", ErrnoError("stat " + zip.string(), errno));
  report.ZipPath = zip.string();
  report.ZipSize = st.st_size;
  return report;
}

FeedbackReporter& DefaultReporter() {
  static FeedbackReporter reporter;
  return reporter;
}

Result<FeedbackReport> GatherFeedbackReport(int64_t account_id, std::string_view message) {
  return DefaultReporter().GatherFeedbackReport(account_id, message);
}

Status SendFeedbackReport(const FeedbackReport& report, std::string_view account_key) {
  return DefaultReporter().SendFeedbackReport(report, account_key);
}

Result<bool> SendAutoCrashReport(int64_t account_id, std::string_view account_key) {
  return DefaultReporter().SendAutoCrashReport(account_id, account_key);
}

}  // namespace qv::common::report
