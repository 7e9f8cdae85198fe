#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "common/report/report.h"

namespace qv::common::report {
namespace {

namespace fs = std::filesystem;

constexpr zip_uint16_t kExtendedTimestampId = 0x5455;

std::string ZipError(zip_t* za) { return zip_strerror(za); }

class ArchiveWriter {
 public:
  ArchiveWriter(zip_t* za, fs::path root, fs::path skip) : za_(za), root_(std::move(root)), skip_(std::move(skip)) {}

  // Depth-first, each folder's entries in name order.
  Status Walk(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> names;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return Failf("open {}: {}", folder.string(), ec.message());
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      names.push_back(it->path());
    }
    if (ec) return Failf("readdir {}: {}", folder.string(), ec.message());
    std::sort(names.begin(), names.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const auto& path : names) {
      if (path == skip_) continue;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return Failf("lstat {}: {}", path.string(), std::strerror(errno));
      auto name_or = EntryName(path);
      if (!name_or) return WrapFail("failed to get relative path", name_or.error());
      const std::string& name = *name_or;
      if (S_ISDIR(st.st_mode)) {
        zip_int64_t index = zip_dir_add(za_, (name + "/").c_str(), ZIP_FL_ENC_UTF_8);
        if (index < 0) return WrapFail("failed to create zip entry", Error(ZipError(za_)));
        // The folder's own permission bits, and the DOS folder flag.
        zip_uint32_t attrs = (static_cast<zip_uint32_t>(S_IFDIR | (st.st_mode & 07777)) << 16) | 0x10;
        if (zip_file_set_external_attributes(za_, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, attrs) < 0) {
          return WrapFail("failed to create file header", Error(ZipError(za_)));
        }
        if (auto s = Walk(path); !s) return s;
      } else {
        if (auto s = AddFile(path, name, st); !s) return s;
      }
    }
    return Ok();
  }

 private:
  // The path relative to the root with "\\" turned into "/"; a name that
  // would climb out of the folder it is unpacked into is refused.
  Result<std::string> EntryName(const fs::path& path) const {
    std::string name = path.lexically_relative(root_).generic_string();
    if (name.empty() || name.starts_with("..")) {
      return Failf("{} is outside {}", path.string(), root_.string());
    }
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.starts_with('/')) return Failf("entry name {:?} is absolute", name);
    for (size_t begin = 0; begin <= name.size();) {
      size_t end = name.find('/', begin);
      if (end == std::string::npos) end = name.size();
      if (std::string_view(name).substr(begin, end - begin) == "..") {
        return Failf("entry name {:?} has a \"..\" component", name);
      }
      begin = end + 1;
    }
    return name;
  }

  Status AddFile(const fs::path& path, const std::string& name, const struct stat& st) {
    // Added by path: libzip opens the file only while it writes this entry,
    // so an archive of any number of files needs one descriptor at a time.
    // A file that cannot be read then fails the archive when it is written.
    if (::access(path.c_str(), R_OK) != 0) {
      return WrapFail("failed to open file", Error(fmt::format("open {}: {}", path.string(), std::strerror(errno))));
    }
    zip_source_t* src = zip_source_file(za_, path.c_str(), 0, -1);
    if (src == nullptr) return WrapFail("failed to open file", Error(fmt::format("open {}: {}", path.string(), ZipError(za_))));
    zip_int64_t index = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(src);
      return WrapFail("failed to create zip entry", Error(ZipError(za_)));
    }
    auto idx = static_cast<zip_uint64_t>(index);
    // Unix permission bits (with the regular-file type) in the high half of
    // the external attributes; the read-only DOS flag when nobody may write.
    zip_uint32_t attrs = static_cast<zip_uint32_t>(S_IFREG | (st.st_mode & 07777)) << 16;
    if ((st.st_mode & 0200) == 0) attrs |= 0x01;
    // Modification time: DOS time plus the exact UTC seconds in an extended
    // timestamp field.
    unsigned char ut[5] = {0x01};
    auto mtime = static_cast<zip_uint32_t>(st.st_mtime);
    for (int i = 0; i < 4; ++i) ut[1 + i] = static_cast<unsigned char>(mtime >> (8 * i));
    if (zip_set_file_compression(za_, idx, ZIP_CM_DEFLATE, 0) < 0 ||
        zip_file_set_external_attributes(za_, idx, 0, ZIP_OPSYS_UNIX, attrs) < 0 ||
        zip_file_set_mtime(za_, idx, st.st_mtime, 0) < 0 ||
        zip_file_extra_field_set(za_, idx, kExtendedTimestampId, ZIP_EXTRA_FIELD_NEW, ut, sizeof ut,
                                 ZIP_FL_LOCAL | ZIP_FL_CENTRAL) < 0) {
      return WrapFail("failed to create file header", Error(ZipError(za_)));
    }
    return Ok();
  }

  zip_t* za_;
  fs::path root_;
  fs::path skip_;
};

}  // namespace

Status WriteZipArchive(const fs::path& folder, const fs::path& zip_path) {
  int err = 0;
  zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    Error cause(fmt::format("{}: {}", zip_path.string(), zip_error_strerror(&ze)));
    zip_error_fini(&ze);
    return WrapFail("failed to create zip file", cause);
  }
  ArchiveWriter writer(za, folder, zip_path);
  Status walked = writer.Walk(folder);
  // The archive is finished on every way out; a failed walk still leaves a
  // readable archive of what was added, and reports the walk's failure.
  if (zip_close(za) < 0) {
    Error cause(ZipError(za));
    zip_discard(za);
    if (!walked) return walked;
    return WrapFail("failed to write file to zip", cause);
  }
  return walked;
}

}  // namespace qv::common::report
