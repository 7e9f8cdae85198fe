#include "grpc/upload_message.h"

#include <array>
#include <utility>

#include <grpcpp/support/slice.h>

#include "grpc/protocol.h"

namespace qv::grpc {
namespace {

using qv_recorder::UploadStreamProto;

constexpr uint8_t kWireVarint = 0;
constexpr uint8_t kWireLengthDelimited = 2;

constexpr uint8_t Tag(int field, uint8_t wire_type) { return static_cast<uint8_t>((field << 3) | wire_type); }

// Appends `value` as a base-128 varint; negative numbers take ten bytes, as
// int64 fields do.
uint8_t* PutVarint(uint8_t* out, uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<uint8_t>(value);
  return out;
}

void ReleaseData(void* holder) { delete static_cast<std::shared_ptr<const std::string>*>(holder); }

}  // namespace

::grpc::ByteBuffer DataMessageBuffer(std::shared_ptr<const std::string> data, int64_t position,
                                     int64_t send_timestamp_ms) {
  // Fields in field-number order, as the message's serialisation writes them.
  static_assert(UploadStreamProto::kDataFieldNumber < UploadStreamProto::kPositionFieldNumber &&
                UploadStreamProto::kPositionFieldNumber < UploadStreamProto::kSendTimestampMsFieldNumber);
  std::array<uint8_t, 11> head;
  uint8_t* h = head.data();
  *h++ = Tag(UploadStreamProto::kDataFieldNumber, kWireLengthDelimited);
  h = PutVarint(h, data->size());
  std::array<uint8_t, 22> tail;
  uint8_t* t = tail.data();
  *t++ = Tag(UploadStreamProto::kPositionFieldNumber, kWireVarint);
  t = PutVarint(t, static_cast<uint64_t>(position));
  *t++ = Tag(UploadStreamProto::kSendTimestampMsFieldNumber, kWireVarint);
  t = PutVarint(t, static_cast<uint64_t>(send_timestamp_ms));

  // The short header and trailer are copied (they fit inside a slice); the
  // bytes between them are lent to the transport with a reference of their
  // own, dropped when the transport lets go of the slice.
  if (data->empty()) {
    const ::grpc::Slice slices[] = {::grpc::Slice(head.data(), static_cast<size_t>(h - head.data())),
                                    ::grpc::Slice(tail.data(), static_cast<size_t>(t - tail.data()))};
    return ::grpc::ByteBuffer(slices, 2);
  }
  char* bytes = const_cast<char*>(data->data());
  const size_t size = data->size();
  auto* holder = new std::shared_ptr<const std::string>(std::move(data));
  const ::grpc::Slice slices[] = {::grpc::Slice(head.data(), static_cast<size_t>(h - head.data())),
                                  ::grpc::Slice(bytes, size, &ReleaseData, holder),
                                  ::grpc::Slice(tail.data(), static_cast<size_t>(t - tail.data()))};
  return ::grpc::ByteBuffer(slices, 3);
}

}  // namespace qv::grpc
