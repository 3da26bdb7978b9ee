/*
 * Checks how portal requests are read from parsed JSON and how uploads are prepared.
 * ApiReq::from_json and UploadReq::from_json must either fill their members, with defaults for
 * what is left out, or return one exact error message. upload_form checks an UploadReq's part
 * name, base64 data and total size, and returns either the decoded files or an error with a status
 * and detail. portal_answer_json renders that error as JSON. upload_of builds the requests the
 * upload tests use. held_timeout is tested on its own for how it clamps a requested timeout.
 */
#include <gtest/gtest.h>

#include "core/codec.hpp"
#include "portal/requests.hpp"
#include "portal/upload.hpp"

namespace vorn {
namespace {

// The full request also proves that unknown keys such as "extra" are ignored and that member order
// in the input does not matter.
TEST(PortalRequests, ApiReqReadsItsMembersAndRefusesWrongTypes) {
  auto full = ApiReq::from_json(Json::parse(
      R"({"extra":1,"timeout_ms":5000,"body":{"b":1,"a":2},"path":"/me?x=1","method":"post"})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->method, "post");
  EXPECT_EQ(full->path, "/me?x=1");
  // The body keeps its keys in input order ("b" before "a") rather than sorting them, and the
  // method keeps its case ("post").
  EXPECT_EQ(full->body->dump(), R"({"b":1,"a":2})");
  EXPECT_EQ(full->timeout_ms, 5000u);

  // A JSON null for an optional member gives the same empty optional as leaving the member out.
  auto nulls = ApiReq::from_json(Json::parse(R"({"method":"GET","path":"/me","body":null,"timeout_ms":null})"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->body.has_value());
  EXPECT_FALSE(nulls->timeout_ms.has_value());

  struct Case {
    const char* json;
    const char* error;
  };
  // Each bad input pairs with the exact error text, so any change to wording breaks these
  // expectations. A negative timeout is reported as an invalid value, while a float or a string is
  // an invalid type.
  const Case bad[] = {
      {R"({"path":"/me"})", "missing field `method`"},
      {R"({"method":"GET"})", "missing field `path`"},
      {R"({"method":1,"path":"/me"})", "invalid type: integer `1`, expected a string"},
      {R"({"method":"GET","path":"/me","timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"method":"GET","path":"/me","timeout_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"method":"GET","path":"/me","timeout_ms":"5"})", "invalid type: string \"5\", expected u64"},
      {R"(["GET","/me"])", "invalid type: a sequence, expected struct ApiReq"},
  };
  // SCOPED_TRACE puts the failing input in the report, so it is clear which row of the table
  // failed.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.json);
    auto r = ApiReq::from_json(Json::parse(c.json));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Only path and files are required. field defaults to "files", fields to empty and timeout_ms to
// absent.
TEST(PortalRequests, UploadReqDefaultsAndFieldRules) {
  auto minimal = UploadReq::from_json(Json::parse(R"({"path":"/apps","files":[]})"));
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_EQ(minimal->field, "files");
  EXPECT_TRUE(minimal->fields.empty());
  EXPECT_FALSE(minimal->timeout_ms.has_value());

  // An empty mime string and a null mime both end up absent; only a non-empty mime such as
  // "text/plain" is kept.
  auto full = UploadReq::from_json(Json::parse(
      R"({"path":"/apps","fields":[["a","1"],["b","2"]],"field":"audio",
          "files":[{"name":"x.txt","mime":"","data_b64":"eA=="},{"name":"y","mime":null,"data_b64":""},
                   {"name":"z","mime":"text/plain","data_b64":""}],"timeout_ms":1})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->fields, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(full->field, "audio");
  ASSERT_EQ(full->files.size(), 3u);
  EXPECT_FALSE(full->files[0].mime.has_value());
  EXPECT_FALSE(full->files[1].mime.has_value());
  EXPECT_EQ(full->files[2].mime, "text/plain");

  struct Case {
    const char* json;
    const char* error;
  };
  // fields must be exactly two strings per entry, and field, unlike mime, refuses null.
  const Case bad[] = {
      {R"({"path":"/apps"})", "missing field `files`"},
      {R"({"files":[]})", "missing field `path`"},
      {R"({"path":"/apps","files":[{"name":"x"}]})", "missing field `data_b64`"},
      {R"({"path":"/apps","files":[{"data_b64":""}]})", "missing field `name`"},
      {R"({"path":"/apps","files":{}})", "invalid type: a map, expected a sequence"},
      {R"({"path":"/apps","files":[],"fields":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"path":"/apps","files":[],"fields":[["a",1]]})", "invalid type: integer `1`, expected a string"},
      {R"({"path":"/apps","files":[],"field":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.json);
    auto r = UploadReq::from_json(Json::parse(c.json));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Builds an upload to "/apps" whose files are named f0, f1 and so on, with no mime type and each
// content base64-encoded. This way the upload tests start from data that is known to be valid.
UploadReq upload_of(std::vector<std::string> contents, std::string field = "files") {
  // Designated initializers leave fields, files and timeout_ms at their defaults.
  UploadReq req{.path = "/apps", .field = std::move(field)};
  for (std::size_t i = 0; i < contents.size(); ++i)
    req.files.push_back({"f" + std::to_string(i), std::nullopt, base64_encode(contents[i])});
  return req;
}

// Only the four part names listed are accepted, and the match is case-sensitive ("Files" fails).
// An empty file list is enough to pass with a good name.
TEST(PortalUpload, PartNameMustBeOneOfFour) {
  for (const char* name : {"files", "audio", "bundle", "file"}) EXPECT_TRUE(upload_form(upload_of({}, name))) << name;
  // With a bad name the error renders as status 400 with the detail "bad upload", through
  // portal_answer_json.
  for (const char* name : {"Files", "image", ""}) {
    auto form = upload_form(upload_of({"x"}, name));
    ASSERT_FALSE(form);
    EXPECT_EQ(portal_answer_json(form.error()).dump(), R"({"status":400,"detail":"bad upload"})");
  }
}

TEST(PortalUpload, Base64MustBeStrict) {
  // Each string is refused: missing padding, short padding, a trailing newline, an inner space,
  // data after the padding, and "eB==", which differs from the accepted "eA==" only in bits that
  // the padding drops.
  for (const char* bad : {"eA", "eA=", "eA==\n", "e A==", "eA==eA==", "eB=="}) {
    UploadReq req = upload_of({"ok"});
    req.files.push_back({"bad", std::nullopt, bad});
    // A further unreadable entry follows each bad one. The expected error is the same single
    // detail, whichever file fails.
    req.files.push_back({"never looked at", std::nullopt, "%%%"});
    auto form = upload_form(req);
    ASSERT_FALSE(form) << bad;
    EXPECT_EQ(form.error().status, 400);
    EXPECT_EQ(form.error().detail, "a file couldn't be read");
  }
  // Contents of zero, one and two bytes cover every padding length. The last one has an embedded
  // NUL and a high byte, so decoding must keep binary data byte for byte.
  auto form = upload_form(upload_of({"", "x", "xy", std::string("\0\xff", 2)}));
  ASSERT_TRUE(form);
  ASSERT_EQ(form->files.size(), 4u);
  EXPECT_EQ(form->files[3].data, std::string("\0\xff", 2));
}

// The limit is inclusive. Two halves of kUploadTotalLimit add up to exactly the limit and pass.
TEST(PortalUpload, TotalOfOneHundredMebibytesIsTheLimit) {
  const std::size_t half = kUploadTotalLimit / 2;
  auto exact = upload_form(upload_of({std::string(half, 'a'), std::string(half, 'b')}));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->files[0].data.size() + exact->files[1].data.size(), kUploadTotalLimit);

  // The third file is the one that crosses; a broken fourth is never decoded.
  UploadReq over = upload_of({std::string(half, 'a'), std::string(half, 'b'), "c"});
  over.files.push_back({"broken", std::nullopt, "!"});
  // Refusing the upload gives status 413 through the same portal_answer_json rendering as the 400
  // errors.
  auto refused = upload_form(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(portal_answer_json(refused.error()).dump(),
            R"({"status":413,"detail":"Those files are larger than 100 MB together"})");
}

// held_timeout takes an optional requested timeout and a default. A request is clamped to the
// range 1000 to 300000 ms.
TEST(PortalUpload, TimeoutIsHeldBetweenOneAndThreeHundredSeconds) {
  using std::chrono::milliseconds;
  // When no timeout is requested, the default comes back as given.
  EXPECT_EQ(held_timeout(std::nullopt, milliseconds(180000)), milliseconds(180000));
  // Both 0 and 999 are raised to the 1000 ms floor.
  EXPECT_EQ(held_timeout(0, milliseconds(30000)), milliseconds(1000));
  EXPECT_EQ(held_timeout(999, milliseconds(30000)), milliseconds(1000));
  EXPECT_EQ(held_timeout(45000, milliseconds(30000)), milliseconds(45000));
  // 900000 and UINT64_MAX both fall to the 300000 ms ceiling, so even the largest u64 value gives
  // no overflow.
  EXPECT_EQ(held_timeout(900000, milliseconds(30000)), milliseconds(300000));
  EXPECT_EQ(held_timeout(UINT64_MAX, milliseconds(30000)), milliseconds(300000));
}

}  // namespace
}  // namespace vorn
