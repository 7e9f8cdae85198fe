// The API document the client was generated from, carried as base64 text of
// its gzip form and decoded once when the program starts.
#include <zlib.h>

#include "rest/runtime.h"

namespace qv::rest {

const std::vector<std::string_view>& swaggerSpec() {
  static const std::vector<std::string_view> chunks = {
#include "rest/api_spec.inc"
  };
  return chunks;
}

Result<std::string> decodeSpec(const std::vector<std::string_view>& chunks) {
  std::string joined;
  for (auto c : chunks) joined += c;
  auto gz = Base64Decode(joined);
  if (!gz) return WrapFail("error base64 decoding spec", gz.error());
  z_stream zs{};
  // 15 + 16: a gzip wrapper only.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    return WrapFail("error decompressing spec", Error("zlib: cannot start inflating"));
  }
  zs.next_in = reinterpret_cast<Bytef*>(gz->data());
  zs.avail_in = static_cast<uInt>(gz->size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  const std::string msg = zs.msg != nullptr ? zs.msg : "";
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    std::string cause = rc == Z_DATA_ERROR && !msg.empty() ? "gzip: " + msg
                        : rc == Z_BUF_ERROR                  ? "unexpected EOF"
                                                             : "gzip: invalid header";
    return WrapFail("error decompressing spec", Error(cause));
  }
  return out;
}

SpecFunc decodeSpecCached(const std::vector<std::string_view>& chunks) {
  auto result = std::make_shared<const Result<std::string>>(decodeSpec(chunks));
  return [result]() -> const Result<std::string>& { return *result; };
}

const SpecFunc& rawSpec() {
  static const SpecFunc spec = decodeSpecCached(swaggerSpec());
  return spec;
}

namespace {
// Decoded when the program starts, as the client package's initialisation.
[[maybe_unused]] const bool kSpecDecodedAtStart = (rawSpec(), true);
}  // namespace

}  // namespace qv::rest
