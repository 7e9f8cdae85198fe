/*
 * Writes real bytes to a file on disk and reports its progress to a shared RecordingInfoManager
 * under the file's name. Register comes first, since it adds the entry that Append and Close then
 * update.
 */
#include "testing/fake_writer/fake_writer.h"

#include <fstream>
#include <stdexcept>

namespace qv::testing {

FakeWriter::FakeWriter(std::shared_ptr<recorder::info::RecordingInfoManager> rim, std::filesystem::path folder,
                       recorder::info::UploaderFileInfo info)
    : rim_(std::move(rim)), info_(std::move(info)), path_(folder / info_.filename) {}

void FakeWriter::Register(bool create_file) {
  if (create_file) std::ofstream(path_, std::ios::binary | std::ios::trunc).flush();
  rim_->AddFile(info_);
}

void FakeWriter::Append(std::string_view bytes) {
  std::ofstream out(path_, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  // The stream remembers a failed open, write or flush, so one check covers the three, and a
  // failure leaves written_ and the record unchanged.
  if (!out) throw std::runtime_error("fake writer: cannot append to " + path_.string());
  out.close();
  written_.append(bytes);
  rim_->UpdateFileSize(info_.filename, static_cast<int64_t>(std::filesystem::file_size(path_)));
}

void FakeWriter::Close(int64_t frame_count) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  // A file that cannot be measured is reported as 0 bytes.
  rim_->UpdateFileSize(info_.filename, ec ? 0 : static_cast<int64_t>(size));
  rim_->UpdateFrameCount(info_.filename, frame_count);
  rim_->SetFileRecordingInProgress(info_.filename, false);
}

std::string PatternBytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  // A xorshift state of 0 would stay 0 for ever; the added constant gives seed 0 a usable start of
  // 12345.
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

}  // namespace qv::testing
