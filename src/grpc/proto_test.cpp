// Field presence on the wire: which fields the recorder's messages carry.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "grpc/protocol.h"

namespace qv::grpc {
namespace {

// Pins the recorder protocol's wire format by serialising small messages and comparing them with
// hand-written bytes, so a changed field number, type or presence rule fails here. A last test
// checks the service's methods through the descriptors linked into the binary.
std::string Wire(const google::protobuf::Message& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

// Built from a range, not a C string, so zero bytes are kept.
std::string Bytes(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(ProtoWireTest, RecordingStartedWithoutLabelAndFolderCarriesOnlyField1) {
  qv_recorder::RecordingStartedProto m;
  m.set_on_device_start_time_ms(1);
  // A tag is (field << 3) | wire type: 0x08 is field 1 as a varint, 0x1a is field 3 with a length.
  EXPECT_EQ(Wire(m), Bytes({0x08, 0x01}));
  m.set_folder("");  // a chosen but empty folder is still sent
  EXPECT_EQ(Wire(m), Bytes({0x08, 0x01, 0x1a, 0x00}));
}

TEST(ProtoWireTest, ClosingMarkerWithAndWithoutFrameCount) {
  qv_recorder::UploadStreamProto marker;
  marker.set_complete(true);
  EXPECT_EQ(Wire(marker), Bytes({0x28, 0x01}));
  marker.set_frame_count(0);
  // Tag 0x30 is field 6; a zero count that was set differs on the wire from one never set.
  EXPECT_EQ(Wire(marker), Bytes({0x28, 0x01, 0x30, 0x00}));
}

TEST(ProtoWireTest, ClientInfoAlwaysCarriesVersionAndParamsCarryEmptyDeviceName) {
  qv_recorder::ClientInfoProto info;
  info.mutable_version();  // build strings all empty
  EXPECT_EQ(Wire(info), Bytes({0x1a, 0x00}));

  qv_recorder::UploadStreamParamsProto params;
  params.set_device_name("");
  params.set_file_type(qv_recorder::AUDIO);
  // AUDIO adds no bytes: it is the enum's zero value and the field doesn't track presence.
  EXPECT_EQ(Wire(params), Bytes({0x32, 0x00}));
  params.set_recognition_mode_for_audio(qv_recorder::single_source);
  // This enum is also zero but is written once set, ahead of field 6 although set later.
  EXPECT_EQ(Wire(params), Bytes({0x28, 0x00, 0x32, 0x00}));
}

TEST(ProtoWireTest, ServiceMethodsAndKinds) {
  const auto* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("qv_recorder.Recorder");
  ASSERT_NE(service, nullptr);
  struct Method {
    const char* name;
    bool client_streaming;
    bool server_streaming;
  };
  const Method expected[] = {
      {"check", false, false},    {"recordingStarted", false, false}, {"recordingComplete", false, false},
      {"upload", true, true},     {"progress", false, false},         {"uploadingComplete", false, false},
      {"results", false, true},   {"ping", false, false},             {"sendLogs", false, false},
  };
  // Stops before the loop could index past either list; methods are matched by declaration order.
  ASSERT_EQ(service->method_count(), 9);
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(service->method(i)->name(), expected[i].name);
    EXPECT_EQ(service->method(i)->client_streaming(), expected[i].client_streaming);
    EXPECT_EQ(service->method(i)->server_streaming(), expected[i].server_streaming);
  }
}

}  // namespace
}  // namespace qv::grpc
