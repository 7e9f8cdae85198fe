// The upload stream's data message as handed to the transport: the same
// bytes as the message's own serialisation, with the file's bytes lent, not
// copied.
#include "grpc/upload_message.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "grpc/protocol.h"

namespace qv::grpc {
namespace {

std::string Flatten(const ::grpc::ByteBuffer& buffer) {
  std::vector<::grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

std::string Serialised(const std::string& data, int64_t position, int64_t timestamp) {
  qv_recorder::UploadStreamProto m;
  m.set_data(data);
  m.set_position(position);
  m.set_send_timestamp_ms(timestamp);
  return m.SerializeAsString();
}

TEST(DataMessageBufferTest, SameBytesAsTheMessageSerialisation) {
  struct Case {
    size_t size;
    int64_t position;
    int64_t timestamp;
  };
  // Sizes and numbers around the varint length steps, zeros (still present
  // on the wire), negatives (ten bytes) and the largest values.
  const Case cases[] = {
      {1, 0, 0},
      {127, 127, 128},
      {128, 128, 1767225600123},
      {16383, 16384, -1},
      {131072, 1LL << 35, 1767225600123},
      {1 << 20, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()},
      {0, 5, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " position " << c.position << " ts " << c.timestamp);
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    const auto shared = std::make_shared<const std::string>(data);
    EXPECT_EQ(Flatten(DataMessageBuffer(shared, c.position, c.timestamp)), Serialised(data, c.position, c.timestamp));

    qv_recorder::UploadStreamProto parsed;
    ASSERT_TRUE(parsed.ParseFromString(Flatten(DataMessageBuffer(shared, c.position, c.timestamp))));
    EXPECT_EQ(parsed.data(), data);
    EXPECT_EQ(parsed.position(), c.position);
    EXPECT_EQ(parsed.send_timestamp_ms(), c.timestamp);
  }
}

TEST(DataMessageBufferTest, LendsTheBytesAndHoldsThemUntilReleased) {
  auto data = std::make_shared<const std::string>(4096, 'x');
  const char* bytes = data->data();
  std::weak_ptr<const std::string> watch = data;
  {
    ::grpc::ByteBuffer buffer = DataMessageBuffer(std::move(data), 10, 20);
    std::vector<::grpc::Slice> slices;
    ASSERT_TRUE(buffer.Dump(&slices).ok());
    bool lent = false;
    for (const auto& s : slices) lent = lent || reinterpret_cast<const char*>(s.begin()) == bytes;
    EXPECT_TRUE(lent) << "the file's bytes were copied";
    // The buffer (and the slices taken from it) keep the bytes alive.
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(DataMessageBufferTest, UploadMethodPathNamesTheServiceMethod) {
  const auto* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("qv_recorder.Recorder");
  ASSERT_NE(service, nullptr);
  const auto* method = service->FindMethodByName("upload");
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(std::string(kUploadMethod), "/" + service->full_name() + "/" + method->name());
  EXPECT_TRUE(method->client_streaming() && method->server_streaming());
}

}  // namespace
}  // namespace qv::grpc
