// Models, URLs, the embedded document and the answer parsers, without a
// network.
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "rest/api.h"

namespace qv::rest {
namespace {

// A failed marshal is recorded without stopping the test and gives an empty string, so the
// caller's comparison fails as well instead of reading a result that holds no text.
template <class T>
std::string Enc(const T& v) {
  auto text = MarshalJson(v);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().Message());
  return text ? *text : std::string();
}

// The target starts value-initialised, so members the JSON does not mention show the model's
// defaults. On a decode error the test carries on with whatever v then holds, which may cause
// further failures below the first one.
template <class T>
T Dec(std::string_view json) {
  T v{};
  auto st = UnmarshalJson(json, v);
  EXPECT_TRUE(st.has_value()) << json << ": " << (st ? "" : st.error().Message());
  return v;
}

// Looks at success or failure alone. The message is not checked, so a case passes whatever the
// reason for the refusal was; keep each input wrong in a single way.
template <class T>
bool DecodeFails(std::string_view json) {
  T v{};
  return !UnmarshalJson(json, v).has_value();
}

// ---------------------------------------------------------------------------
// Request bodies.

TEST(RestModelsTest, RequestBodiesFollowPresenceRules) {
  UpdateRecordingData folder7;
  folder7.FolderId = 7;
  CreateRecordingData only_name;
  only_name.SatelliteName = "desk";
  MoveRecordingsFoldersData move;
  move.TargetFolderId = 3;
  DocumentData doc;
  // The length is given because the literal starts with a NUL byte; without it the string would be
  // empty. The four bytes 00 01 FE FF encode to AAH+/w==, which takes in both "+" and "/" and so
  // pins the standard base64 alphabet, not the URL one, as well as the padding.
  doc.Content.Bytes = std::string("\x00\x01\xfe\xff", 4);
  doc.Name = "n";
  doc.Type = "t";
  SharedLinkData link;
  link.SharedId = "s";

  // Unset optional members are written as null, not left out, and the keys come in sorted order.
  // The comparison is on the exact text, so a change in key order or spacing fails here too.
  EXPECT_EQ(Enc(folder7), R"({"folder_id":7,"label":null,"recording_type":null,"satellite_name":null})");
  EXPECT_EQ(Enc(UpdateRecordingData{}),
            R"({"folder_id":null,"label":null,"recording_type":null,"satellite_name":null})");
  EXPECT_EQ(Enc(CreateSharedLinkData{42}), R"({"recording_id":42})");
  EXPECT_EQ(Enc(only_name), R"({"folder_id":null,"label":null,"satellite_name":"desk","start_time":null})");
  // Unlike the bodies above, an empty SpeakersCount writes no keys for its unset members.
  EXPECT_EQ(Enc(SpeakersCount{}), "{}");
  EXPECT_EQ(Enc(move), R"({"target_folder_id":3})");
  // account_id is not optional, so it is written as 0 although nothing set it, while the unset
  // optional members beside it are null.
  EXPECT_EQ(Enc(doc),
            R"({"account_id":0,"content":"AAH+/w==","created_at":null,"document_role":null,"id":null,)"
            R"("name":"n","recording_id":null,"type":"t","updated_at":null})");
  // created_at is a plain time in this model, so its unset value is written as the first instant
  // of year 1. In DocumentData the same key is optional and becomes null.
  EXPECT_EQ(Enc(link),
            R"({"account_id":0,"created_at":"0001-01-01T00:00:00Z","created_by_user_id":0,"folder_id":null,)"
            R"("shared_id":"s","source_account_id":0,"source_folder_id":null,"source_recording_id":null,"type":""})");
}

TEST(RestModelsTest, ReadingIsLenientOnPresenceAndStrictOnKinds) {
  // Leaf folders: no children, null children, empty children.
  auto leaf = Dec<FolderTreeNode>(R"({"folder_id":1,"name":"a"})");
  // A missing key and an explicit null must both leave the optional unset.
  EXPECT_FALSE(leaf.Children.has_value());
  EXPECT_FALSE(Dec<FolderTreeNode>(R"({"children":null})").Children.has_value());
  // An empty array is kept apart from absence: the optional is set and holds an empty list, and
  // encoding writes [] again instead of null.
  auto empty = Dec<FolderTreeNode>(R"({"children":[]})");
  ASSERT_TRUE(empty.Children.has_value());
  EXPECT_TRUE(empty.Children->empty());
  EXPECT_EQ(Enc(empty), R"({"children":[],"folder_id":0,"level":0,"name":"","path":""})");
  // FOLDER_ID has to match folder_id whatever its case, and the unknown key "extra" is skipped
  // together with its nested object.
  auto tree = Dec<FolderTreeNode>(
      R"({"FOLDER_ID":1,"children":[{"folder_id":2,"path":"/a","children":[{"folder_id":3}]}],"extra":{"x":1}})");
  EXPECT_EQ(tree.FolderId, 1);
  // The size is asserted, not just expected, because the next lines index into the list.
  ASSERT_EQ(tree.Children->size(), 1u);
  EXPECT_EQ((*tree.Children)[0].Path, "/a");
  EXPECT_EQ((*(*tree.Children)[0].Children)[0].FolderId, 3);

  // The status is kept as text, so a value outside the known names still decodes and can be read
  // back unchanged.
  auto rec = Dec<RecordingData>(R"({"label":null,"status":"no_such_status","shared_link":{"type":"personal_link"}})");
  EXPECT_FALSE(rec.Label.has_value());
  EXPECT_EQ(rec.RecordingId, 0);
  EXPECT_EQ(rec.Status, "no_such_status");
  EXPECT_EQ(rec.SharedLink->Type, SharedLinkTypePersonalLink);

  // The same split between an absent list and an empty one holds for the error model.
  auto no_detail = Dec<HTTPValidationError>("{}");
  EXPECT_FALSE(no_detail.Detail.has_value());
  EXPECT_TRUE(Dec<HTTPValidationError>(R"({"detail":[]})").Detail->empty());

  auto content = Dec<DocumentData>(R"({"content":"AAH+/w=="})");
  EXPECT_EQ(content.Content.Bytes, std::string("\x00\x01\xfe\xff", 4));
  // Null and a missing key both leave the bytes unset, which differs from a set but empty byte
  // string.
  EXPECT_FALSE(Dec<DocumentData>(R"({"content":null})").Content.Bytes.has_value());
  EXPECT_FALSE(Dec<DocumentData>("{}").Content.Bytes.has_value());

  // 0.1 must come back as 0.1, without digits added by a change of precision, and the keys of the
  // open emotion map are written sorted, a before z.
  auto seg = Dec<SpeechSegment>(R"({"start":0.1,"emotion":{"z":1,"a":0.5}})");
  EXPECT_EQ(Enc(seg),
            R"({"channel":null,"emotion":{"a":0.5,"z":1},"end":null,"speaker":null,"speech_prob":null,)"
            R"("start":0.1,"text":"","vad_prob":null,"volume_70":null,"words":null})");

  EXPECT_TRUE(DecodeFails<DocumentData>(R"({"content":"not base64!"})"));
  // An integer member takes plain integer text only. 1.5 has a fraction, 1e3 is refused for its
  // exponent although it equals 1000, "1" is a string, and the twenty-digit number is beyond 64
  // bits.
  EXPECT_TRUE(DecodeFails<AccountData>(R"({"account_id":1.5})"));
  EXPECT_TRUE(DecodeFails<AccountData>(R"({"account_id":1e3})"));
  EXPECT_TRUE(DecodeFails<AccountData>(R"({"account_id":"1"})"));
  EXPECT_TRUE(DecodeFails<AccountData>(R"({"account_id":99999999999999999999})"));
  // 1e39 fits a double but lies above the largest float, about 3.4e38, so the range check has to
  // use the narrower type.
  EXPECT_TRUE(DecodeFails<SpeechWord>(R"({"start":1e39})"));
  EXPECT_TRUE(DecodeFails<FolderData>(R"({"created_at":"yesterday"})"));
  EXPECT_TRUE(DecodeFails<FolderTreeNode>(R"({"children":{}})"));
  EXPECT_TRUE(DecodeFails<HTTPValidationError>(R"({"detail":{"loc":[]}})"));
  // Text after a complete value is an error, even though the object before it is well formed.
  EXPECT_TRUE(DecodeFails<FolderTreeNode>(R"({"folder_id":1} x)"));
  EXPECT_TRUE(DecodeFails<FolderTreeNode>(""));
}

TEST(RestModelsTest, TimesKeepTheirOffsetAndDropZeroFractions) {
  // Each input is parsed and written again. Trailing zeros of the fraction go, so .500 becomes .5
  // and .000 vanishes with its point, while nine digits survive in full. The offset is kept as
  // given, not turned into UTC, and the last row covers an instant before 1970.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-05-01T10:00:00.500+03:00", "2024-05-01T10:00:00.5+03:00"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"},
      {"2024-02-29T23:59:59.123456789-09:30", "2024-02-29T23:59:59.123456789-09:30"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(*t->Format(), c.out);
  }
  // A default Time is the start of year 1, not the 1970 epoch.
  EXPECT_EQ(*Time().Format(), "0001-01-01T00:00:00Z");
  auto a = Time::Parse("2024-05-01T10:00:00+03:00");
  auto b = Time::Parse("2024-05-01T07:00:00Z");
  // Seconds holds the instant without regard to the offset: 10:00 at +03:00 and 07:00 UTC give the
  // same number, although the two would be written differently.
  EXPECT_EQ(a->Seconds, b->Seconds);
  // In order: 2023 has no 29 February, a space stands where T belongs, the offset is missing, the
  // point has no digits after it, month 13 does not exist, and the offset lacks its colon.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-05-01 10:00:00Z", "2024-05-01T10:00:00",
                          "2024-05-01T10:00:00.Z", "2024-13-01T10:00:00Z", "2024-05-01T10:00:00+0300"}) {
    EXPECT_FALSE(Time::Parse(bad).has_value()) << bad;
  }
  Time far;
  // This is one second past 9999-12-31T23:59:59Z, the last instant that a four-digit year can
  // express.
  far.Seconds = 253402300800;  // year 10000
  EXPECT_FALSE(far.Format().has_value());
  FolderData f;
  f.CreatedAt = far;
  // One member that cannot be written must fail the whole object, so the caller never gets a body
  // with a wrong or missing time.
  EXPECT_FALSE(MarshalJson(f).has_value());
}

TEST(RestModelsTest, LocItemsKeepTheirJsonText) {
  auto err = Dec<HTTPValidationError>(R"({"detail":[{"loc":["body", 0, {"a":1}],"msg":"m","type":"t"}]})");
  const auto& loc = (*err.Detail)[0].Loc;
  // The three items are a string, an integer and an object. Each typed reader accepts its own kind
  // and fails on the others, and both fail on the object, whose text is still held.
  ASSERT_EQ(loc.size(), 3u);
  EXPECT_EQ(loc[0].MarshalJSON(), "\"body\"");
  EXPECT_EQ(*loc[0].AsValidationErrorLoc0(), "body");
  EXPECT_FALSE(loc[0].AsValidationErrorLoc1().has_value());
  EXPECT_EQ(*loc[1].AsValidationErrorLoc1(), 0);
  EXPECT_FALSE(loc[1].AsValidationErrorLoc0().has_value());
  EXPECT_FALSE(loc[2].AsValidationErrorLoc0().has_value());
  EXPECT_FALSE(loc[2].AsValidationErrorLoc1().has_value());

  ValidationError_Loc_Item item;
  // An item that was never filled writes null, yet null does not read as an empty string or as 0.
  EXPECT_EQ(item.MarshalJSON(), "null");
  EXPECT_FALSE(item.AsValidationErrorLoc0().has_value());
  EXPECT_FALSE(item.AsValidationErrorLoc1().has_value());
  // The raw literal passes the backslash escape on undecoded. The item has to give back the same
  // characters, with the outer spaces and the escape intact, so it must not parse and write the
  // text anew.
  ASSERT_TRUE(item.UnmarshalJSON(R"( "x\u0041" )").has_value());
  EXPECT_EQ(item.MarshalJSON(), R"( "x\u0041" )");
  // The From methods replace what is held. After the integer the text is -5, and after the string
  // below the integer reader fails again.
  ASSERT_TRUE(item.FromValidationErrorLoc1(-5).has_value());
  EXPECT_EQ(item.MarshalJSON(), "-5");
  ASSERT_TRUE(item.FromValidationErrorLoc0("a<b").has_value());
  EXPECT_EQ(*item.AsValidationErrorLoc0(), "a<b");
  EXPECT_FALSE(item.AsValidationErrorLoc1().has_value());
  // Merging a string or an integer leaves a held value as it was, and turns
  // an empty item into an empty object.
  ASSERT_TRUE(item.MergeValidationErrorLoc1(3).has_value());
  EXPECT_EQ(*item.AsValidationErrorLoc0(), "a<b");
  ValidationError_Loc_Item empty;
  ASSERT_TRUE(empty.MergeValidationErrorLoc0("x").has_value());
  EXPECT_EQ(empty.MarshalJSON(), "{}");
  ValidationError_Loc_Item broken;
  // Unmarshalling takes the broken text without complaint, because it stores it unread. The error
  // comes up in the merge, which has to parse what is held, and after that failure the item writes
  // null.
  ASSERT_TRUE(broken.UnmarshalJSON("{oops").has_value());
  EXPECT_FALSE(broken.MergeValidationErrorLoc1(1).has_value());
  EXPECT_EQ(broken.MarshalJSON(), "null");
  ValidationError_Loc_Item via_json;
  ASSERT_TRUE(via_json.AsValidationErrorLoc0().has_value() == false);
}

// ---------------------------------------------------------------------------
// Request building.

TEST(RestBuildersTest, PathsAreResolvedBelowTheServerAndEscaped) {
  // The request path is resolved as a relative reference, so whatever follows the last slash of
  // the server path is dropped: /gw/ keeps gw, /gw loses it. The server's query and fragment are
  // dropped, its user info and port stay, and x/../ folds away.
  struct Case {
    const char* server;
    const char* url;
  } cases[] = {
      {"https://h.example/gw/", "https://h.example/gw/api/v0/account/5/folder/tree"},
      {"https://h.example/gw", "https://h.example/api/v0/account/5/folder/tree"},
      {"https://h.example", "https://h.example/api/v0/account/5/folder/tree"},
      {"https://h.example/", "https://h.example/api/v0/account/5/folder/tree"},
      {"https://h.example:8443/a/b/?q=1#frag", "https://h.example:8443/a/b/api/v0/account/5/folder/tree"},
      {"http://u:p@127.0.0.1:9/x/../y/", "http://u:p@127.0.0.1:9/y/api/v0/account/5/folder/tree"},
  };
  for (const auto& c : cases) {
    auto req = NewGetFolderTreeRequest(c.server, 5);
    ASSERT_TRUE(req.has_value()) << c.server;
    EXPECT_EQ(req->URL, c.url);
    EXPECT_EQ(req->Method, "GET");
    EXPECT_FALSE(req->Body.has_value());
    // BuildRequest adds this header together with a body, so a GET without one must not carry it.
    EXPECT_FALSE(req->Headers.Has("Content-Type"));
  }
  // Numeric ids are printed as they are, with no range check, so negative and zero values reach
  // the path.
  EXPECT_EQ(NewGetRecordingRequest("https://h/", -3, 0)->URL, "https://h/api/v0/account/-3/recording/0");
  // The slash must become %2F or it would split the segment in two. The last letter before the "$"
  // is two UTF-8 bytes and gives two escapes, C3 and A9, while $&+:=@ may stand in a segment
  // unescaped.
  EXPECT_EQ(NewGetRecordingBySharedLinkRequest("https://h/", 1, "a/b c;?é$&+:=@")->URL,
            "https://h/api/v0/account/1/shared/a%2Fb%20c%3B%3F%C3%A9$&+:=@");
  // The check compares whole values, so a segment that merely starts with dots passes.
  EXPECT_EQ(NewRecognizeLargeFileResultRequest("https://h/", "..x")->URL, "https://h/api/v0/recognition/large/..x");
  // Segments that would change the path are refused before anything else.
  for (const char* bad : {"", ".", ".."}) {
    auto req = NewRecognizeLargeFileResultRequest("https://h/", bad);
    ASSERT_FALSE(req.has_value()) << bad;
    EXPECT_NE(req.error().Message().find("invalid path parameter task_id"), std::string::npos);
    EXPECT_FALSE(NewGetRecordingBySharedLinkRequest("https://h/", 1, bad).has_value());
  }
  // Without a scheme, the text up to the first slash holds a colon and ParseURL refuses it. The
  // next case fails on the space in the host name.
  EXPECT_FALSE(NewGetFolderTreeRequest("127.0.0.1:80", 1).has_value());
  EXPECT_FALSE(NewGetFolderTreeRequest("http://h /", 1).has_value());
}

TEST(RestBuildersTest, QueriesAreSortedFormEncodedAndOnlyForSetFields) {
  // Limit is declared after Query but comes first in the URL, because the parameters are sorted by
  // name. The space becomes "+" here, where a path segment would get %20.
  SearchParams search{.Query = "a b", .Limit = 5};
  EXPECT_EQ(NewSearchRequest("https://h/", 1, &search)->URL, "https://h/api/v0/account/1/search?limit=5&query=a+b");
  EXPECT_EQ(NewSearchRequest("https://h/", 1, nullptr)->URL, "https://h/api/v0/account/1/search");
  // These two members are not optional, so empty values are still sent by name. Passing no params
  // at all leaves out the question mark too.
  VerifyEmailCodeParams verify;
  EXPECT_EQ(NewVerifyEmailCodeRequest("https://h/", &verify)->URL, "https://h/api/v0/user/verify-email?code=&email=");
  EXPECT_EQ(NewVerifyEmailCodeRequest("https://h/", nullptr)->URL, "https://h/api/v0/user/verify-email");
  // What counts is whether the member is set, not whether it is true: an explicit false is sent,
  // and the unset one below is not.
  DeleteFolderParams del{.Recursive = false};
  EXPECT_EQ(NewDeleteFolderRequest("https://h/", 1, 2, &del)->URL, "https://h/api/v0/account/1/folder/2?recursive=false");
  DeleteFolderParams nothing;
  EXPECT_EQ(NewDeleteFolderRequest("https://h/", 1, 2, &nothing)->URL, "https://h/api/v0/account/1/folder/2");
  // The query that comes with the server address must not leak into the request. In the value, "&"
  // and "=" are escaped because they would otherwise end it or start a new pair.
  ListAnalyzerResultsParams list{.RecordingId = 4, .DataKey = "k&=é~"};
  EXPECT_EQ(NewListAnalyzerResultsRequest("https://h/?old=1", 1, &list)->URL,
            "https://h/api/v0/account/1/analyzer-result?data_key=k%26%3D%C3%A9~&recording_id=4");
  RecognizeShortFileParams pp{.Pp = std::string(TextEnhancementTypeLlm)};
  // The caller's bytes and content type go through untouched, since the boundary in the type has
  // to match the one in the body. The lookup below also shows that header names match without
  // regard to case.
  auto multipart = NewRecognizeShortFileRequestWithBody("https://h/", &pp, "multipart/form-data; boundary=x", "--x--");
  EXPECT_EQ(multipart->URL, "https://h/api/v0/recognition/short?pp=llm");
  EXPECT_EQ(multipart->Headers.Get("content-type"), "multipart/form-data; boundary=x");
  EXPECT_EQ(*multipart->Body, "--x--");
  // An empty content type still adds the header, so its presence is checked apart from its value.
  auto empty_type = NewUpdateRecordingRequestWithBody("https://h/", 1, 2, "", "{}");
  EXPECT_TRUE(empty_type->Headers.Has("Content-Type"));
  EXPECT_EQ(empty_type->Headers.Get("Content-Type"), "");
}

// ---------------------------------------------------------------------------
// Answers.

std::shared_ptr<HttpResponse> Answer(int status, std::vector<std::string> content_types, std::string body) {
  auto rsp = std::make_shared<HttpResponse>();
  rsp->StatusCode = status;
  // The made-up reason text shows that Status() passes on the status line it was given and does
  // not derive one from the number.
  rsp->Status = std::to_string(status) + " X";
  // Added one by one, in order, so a case can build an answer with several Content-Type headers or
  // with none.
  for (auto& ct : content_types) rsp->Headers.Add("Content-Type", ct);
  rsp->SetBody(std::move(body));
  return rsp;
}

TEST(RestParseTest, DecodesOnlyJsonAnswersWithDeclaredStatuses) {
  const std::string tree = R"({"folder_id":3,"name":"root"})";
  const std::string invalid = R"({"detail":[{"loc":["path","account_id"],"msg":"bad","type":"int"}]})";
  // The body is decoded when the first Content-Type holds "json" in lower case and the status is
  // 200 or 422. Otherwise the record just carries the bytes, which is why the 500 row with a
  // broken body is no error. A null body counts as decoded, an empty one does not.
  struct Case {
    int status;
    std::vector<std::string> types;
    std::string body;
    bool json200, json422, decode_error;
  } cases[] = {
      {200, {"application/json"}, tree, true, false, false},
      {200, {"text/json; charset=utf-8"}, tree, true, false, false},
      {200, {"application/problem+json"}, tree, true, false, false},
      {200, {"application/JSON"}, tree, false, false, false},
      {200, {"text/html"}, tree, false, false, false},
      {200, {}, "", false, false, false},
      {200, {"text/plain", "application/json"}, tree, false, false, false},
      {200, {"application/json"}, "null", true, false, false},
      {200, {"application/json"}, "", false, false, true},
      {200, {"application/json"}, tree + " trailing", false, false, true},
      {422, {"application/json"}, invalid, false, true, false},
      {422, {"text/plain"}, invalid, false, false, false},
      {422, {"application/json"}, R"({"detail":{}})", false, false, true},
      {404, {"application/json"}, tree, false, false, false},
      {201, {"application/json"}, tree, false, false, false},
      {500, {"application/json"}, "{", false, false, false},
  };
  for (const auto& c : cases) {
    // The answer is held here as well as handed to the parser, so that its closing can be checked
    // after the call, on success and failure alike.
    auto rsp = Answer(c.status, c.types, c.body);
    auto r = ParseGetFolderTreeResponse(rsp);
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_TRUE(rsp->Closed());
    // A JSON answer that does not decode: no record, the reader's error.
    ASSERT_EQ(r.has_value(), !c.decode_error);
    if (c.decode_error) {
      EXPECT_FALSE(r.error().Message().empty());
      continue;
    }
    // The raw bytes are kept whether or not a typed member was filled.
    EXPECT_EQ(r->Body, c.body);
    EXPECT_EQ(r->StatusCode(), c.status);
    EXPECT_EQ(r->JSON200.has_value(), c.json200);
    EXPECT_EQ(r->JSON422.has_value(), c.json422);
  }
  auto ok = ParseGetFolderTreeResponse(Answer(200, {"application/json"}, tree));
  EXPECT_EQ(ok->JSON200->FolderId, 3);
  EXPECT_EQ(ok->Status(), "200 X");
  auto v = ParseGetFolderTreeResponse(Answer(422, {"application/json"}, invalid));
  EXPECT_EQ(*(*v->JSON422->Detail)[0].Loc[1].AsValidationErrorLoc0(), "account_id");

  // No 422 case: the bytes alone.
  auto user = ParseGetCurrentUserResponse(Answer(422, {"application/json"}, invalid));
  EXPECT_EQ(user->Body, invalid);
  EXPECT_FALSE(user->JSON200.has_value());

  // Any JSON value, open objects, lists.
  auto del = ParseDeleteAccountResponse(Answer(200, {"application/json"}, "null"));
  // The optional is set and holds a JSON null, which is different from no decoded value.
  ASSERT_TRUE(del->JSON200.has_value());
  EXPECT_TRUE(del->JSON200->is_null());
  auto map = ParseDeleteUserResponse(Answer(200, {"application/json"}, R"({"b":[1],"a":"x"})"));
  // The values may be of mixed kinds, but the top level must be an object, so the list below is
  // refused.
  EXPECT_EQ(map->JSON200->size(), 2u);
  EXPECT_FALSE(ParseDeleteUserResponse(Answer(200, {"application/json"}, "[1]")).has_value());
  auto shares = ParseListRecordingSharesResponse(Answer(200, {"application/json"}, "[]"));
  ASSERT_TRUE(shares->JSON200.has_value());
  EXPECT_TRUE(shares->JSON200->empty());
  // The length is explicit because of the NUL in the middle; a C string would end after two bytes.
  auto file = ParseDownloadRecordingFileResponse(Answer(200, {"audio/ogg"}, std::string("Og\0gS", 5)));
  EXPECT_EQ(file->Body.size(), 5u);
  EXPECT_FALSE(file->JSON200.has_value());

  // A body that could not be read: no record, the body closed.
  auto cut = Answer(200, {"application/json"}, "");
  // The answer claims to be JSON with an empty body, so decoding it would give a different error.
  // The expected message shows that the read error wins and is passed on without a prefix.
  cut->SetBodyError(Error("unexpected EOF"));
  auto r = ParseGetFolderTreeResponse(cut);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unexpected EOF");
  EXPECT_TRUE(cut->Closed());

  // A record with no answer behind it must still give 0 and an empty text from its accessors.
  GetFolderTreeResponse none;
  EXPECT_EQ(none.StatusCode(), 0);
  EXPECT_EQ(none.Status(), "");
}

// Malformed bodies for the parsers: every answer gives a decoded record or
// the reader's error, never a crash.
TEST(RestParseTest, MalformedJsonNeverCrashesTheParsers) {
  const std::vector<std::string> seeds = {
      R"({"children":[{"children":[],"folder_id":2,"level":1,"name":"a","path":"/a"}],"folder_id":1,"level":0,"name":"r","path":"/"})",
      R"({"detail":[{"loc":["body",0],"msg":"m","type":"t"}]})",
      R"([{"account_id":1,"created_at":"2024-05-01T10:00:00Z","shared_id":"s","type":"public_link","folder_id":null}])",
      R"({"checks":{"db":{"critical":true,"status":"Ok"}},"status":"Ok","timestamp":"2024-05-01T10:00:00.5+03:00"})",
      R"({"content":"AAEC","account_id":1,"order":2,"created_at":null})",
  };
  // JSON punctuation, number characters and letters of the literals, so that many edits stay close
  // to valid JSON, plus two bytes that are not valid UTF-8 on their own.
  const std::string alphabet = "{}[]\",:0123456789.eE+-tfnul\\ \x80\xff";
  // A fixed seed repeats the same bodies on each run. The modulo keeps this true across standard
  // libraries, because the engine's output is standardised while that of the distributions is not.
  std::mt19937 rng(24);
  int decoded = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string body = seeds[i % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // The loop ends once the body is empty, because the modulo by its size would then divide by
    // zero.
    for (int e = 0; e < edits && !body.empty(); ++e) {
      const std::size_t at = rng() % body.size();
      switch (rng() % 4) {
        case 0: body.erase(at, 1 + rng() % 3); break;
        case 1: body.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 2: body[at] = alphabet[rng() % alphabet.size()]; break;
        default: body.resize(at); break;
      }
    }
    // The seeds repeat every five rounds and the status every three, so over fifteen rounds each
    // seed meets both statuses.
    const int status = i % 3 == 0 ? 422 : 200;
    // Generic, because each parser returns a result of its own type.
    auto check = [&](auto r) {
      if (!r) {
        ++refused;
        return;
      }
      EXPECT_EQ(r->Body, body);
      ++decoded;
    };
    check(ParseGetFolderTreeResponse(Answer(status, {"application/json"}, body)));
    check(ParseListRecordingSharesResponse(Answer(status, {"application/json"}, body)));
    check(ParseHealthResponse(Answer(200, {"application/json"}, body)));
    check(ParseGetDocumentResponse(Answer(200, {"application/json"}, body)));
    check(ParseDeleteAccountResponse(Answer(200, {"application/json"}, body)));
  }
  // Both outcomes occur, so the mutations reach past the first byte.
  EXPECT_GT(decoded, 100);
  EXPECT_GT(refused, 100);
}

TEST(RestParseTest, DeepOrHugeAnswersAreDecodeErrorsNotCrashes) {
  // Builds a chain of folders, each the sole child of the one before. The first closing pair ends
  // the innermost folder with an empty list, and the loop closes the other depth - 1. Each folder
  // adds two levels, an object and an array, so 100 folders nest 200 deep and stay below the limit
  // of 256.
  auto folders = [](int depth) {
    std::string body;
    for (int i = 0; i < depth; ++i) body += R"({"folder_id":1,"level":0,"name":"a","path":"/","children":[)";
    body += "]}";
    for (int i = 1; i < depth; ++i) body += "]}";
    return body;
  };
  struct Case {
    std::string body;
    const char* error;  // empty: decodes
  };
  // In the last row the brackets and quotes add four bytes to the limit, which gives the 16777220
  // in the message. The two deep rows must be stopped by the depth count, before recursion uses up
  // the stack.
  const Case cases[] = {
      {folders(100), ""},
      {folders(100000), "json: nesting deeper than 256 levels"},  // recursive folder records
      {"[" + std::string(100000, '[') + std::string(100000, ']') + "]", "json: nesting deeper than 256 levels"},
      {"[\"" + std::string(kJsonMaxBytes, 'x') + "\"]", "json: 16777220 bytes is more than the limit of 16777216"},
  };
  for (const auto& c : cases) {
    auto tree = ParseGetFolderTreeResponse(Answer(200, {"application/json"}, c.body));
    auto shares = ParseListRecordingSharesResponse(Answer(200, {"application/json"}, c.body));
    // The list parser is not checked in this branch, since the accepted body is an object and not
    // a list.
    if (*c.error == '\0') {
      ASSERT_TRUE(tree.has_value()) << tree.error().Message();
      EXPECT_TRUE(tree->JSON200);
    } else {
      // Refused by the reader: no record, its error.
      ASSERT_FALSE(tree.has_value());
      EXPECT_EQ(tree.error().Message(), c.error);
      ASSERT_FALSE(shares.has_value());
      EXPECT_EQ(shares.error().Message(), c.error);
    }
  }
}

// ---------------------------------------------------------------------------
// The embedded document.

TEST(RestSpecTest, EmbeddedDocumentDecodesToTheCatalogue) {
  const auto& spec = rawSpec()();
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(spec.has_value()) << spec.error().Message();
  EXPECT_EQ(&rawSpec()(), &spec);  // the one cached result, not a copy
  auto doc = nlohmann::json::parse(*spec);
  EXPECT_EQ(doc["openapi"], "3.0.3");
  EXPECT_EQ(doc["info"]["title"], "Tessaline API");
  // Compact, keys sorted: the text is its own canonical dump.
  EXPECT_EQ(doc.dump(), *spec);
  // The totals below pin the catalogue, so a changed document needs them updated together. The
  // four method counts add up to the operations: 11 + 37 + 40 + 9 = 97.
  std::map<std::string, int> methods;
  int ops = 0, with_path = 0, with_query = 0, bodies = 0, multipart = 0, with422 = 0;
  std::vector<std::string> tags;
  for (auto& [path, item] : doc["paths"].items()) {
    EXPECT_TRUE(path.starts_with("/api/v0/")) << path;
    for (auto& [method, op] : item.items()) {
      ++ops;
      ++methods[method];
      // Flags, not counters: an operation with two path parameters still adds one to with_path.
      bool p = false, q = false;
      for (auto& param : op.value("parameters", nlohmann::json::array())) {
        (param["in"] == "path" ? p : q) = true;
      }
      with_path += p;
      with_query += q;
      if (op.contains("requestBody")) {
        ++bodies;
        multipart += op["requestBody"]["content"].contains("multipart/form-data");
      }
      with422 += op["responses"].contains("422");
      // A vector with a search, not a set, because the expected list is in order of first
      // appearance over the sorted paths.
      for (auto& t : op["tags"]) {
        if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
      }
    }
  }
  EXPECT_EQ(doc["paths"].size(), 72u);
  EXPECT_EQ(ops, 97);
  EXPECT_EQ(methods, (std::map<std::string, int>{{"delete", 11}, {"get", 37}, {"post", 40}, {"put", 9}}));
  EXPECT_EQ(with_path, 60);
  EXPECT_EQ(with_query, 16);
  EXPECT_EQ(bodies, 44);
  EXPECT_EQ(multipart, 5);
  EXPECT_EQ(with422, 88);
  const auto& schemas = doc["components"]["schemas"];
  EXPECT_EQ(schemas.size(), 85u);
  int enums = 0;
  for (auto& s : schemas) enums += s.contains("enum");
  EXPECT_EQ(enums, 15);
  EXPECT_EQ(tags, (std::vector<std::string>{"Account", "AnalyzerResult", "Chat", "Document", "Folder", "Recording",
                                            "RecordingFile", "Sharing", "Transcription", "Satellite", "Search",
                                            "UserManagement", "System", "Notifications", "Recognition", "ApiTest",
                                            "Tools"}));
}

TEST(RestSpecTest, BrokenChunksGiveTheirErrorEveryTime) {
  // The first chunk is valid base64 and the second is not, so the failure belongs to the base64
  // step and carries its prefix.
  auto bad64 = decodeSpecCached({"H4sI", "!!!!"});
  ASSERT_FALSE(bad64().has_value());
  EXPECT_TRUE(bad64().error().Message().starts_with("error base64 decoding spec: ")) << bad64().error().Message();
  // The error is cached like a good result: both calls return the same object.
  EXPECT_EQ(&bad64(), &bad64());
  // The chunk views a temporary string that dies at the end of this statement. That works because
  // decoding is finished before decodeSpecCached returns and the function it returns holds the
  // result, not the views.
  auto not_gzip = decodeSpecCached({Base64Encode("plain text, no gzip here")});
  ASSERT_FALSE(not_gzip().has_value());
  EXPECT_TRUE(not_gzip().error().Message().starts_with("error decompressing spec: "));
  // A cut stream fails too (no end, no CRC).
  std::string gz = *Base64Decode(std::string(swaggerSpec()[0]) + std::string(swaggerSpec()[1]));
  // Encoding the cut bytes again gives well-formed base64, so the refusal comes from inflating.
  EXPECT_FALSE(decodeSpec({Base64Encode(gz)}).has_value());
}

}  // namespace
}  // namespace qv::rest
