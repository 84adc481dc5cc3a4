/*
 * Tests Fn_WebUp_Candidate, the web handler that lists, renames and deletes the candidates kept in
 * the candidates bucket, keyed by public key. The helpers write raw bytes straight into that
 * bucket and read every pair back, so tests can plant undecodable values or records stored under a
 * key other than their own. Each test gets a fresh TempNode and a WebSessions set of connections.
 * Requests are sent as from the first connection. List answers reach only that caller, while
 * rename and delete results are pushed to every connection.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "core/db/db.h"
#include "core/hashany/hashany.h"
#include "core/util/util.h"
#include "core/web/contacts.h"
#include "support/web_fixture.h"

namespace ferncask::core::web {
namespace {

using testsupport::TempNode;
using testsupport::WebSessions;

// Only the fill byte of the 32-byte key and the name vary; the other fields stay fixed so whole
// records can be compared.
types::Candidate MakeCandidate(uint8_t fill, const std::string& name) {
  return {.NetPort = 4004, .Ipv4Public = "198.51.100.1", .Name = name, .PublicKey = Bytes(32, fill), .Created = 1};
}

// Writes the bytes as given in one update transaction, with no encoding or key check.
Status PutRaw(const Bytes& key, const Bytes& value) {
  return db::Store()->Update([&](kv::Tx& tx) -> Status {
    return tx.Bucket(db::kCandidatesBucket)->Put(key, value);
  });
}

Status Store(const types::Candidate& c) { return PutRaw(c.PublicKey, types::Encode(c)); }

// Returns every key and value in bucket order; a value that fails to decode shows up as a default
// Candidate, and the View status is ignored.
std::vector<std::pair<Bytes, types::Candidate>> Stored() {
  std::vector<std::pair<Bytes, types::Candidate>> out;
  (void)db::Store()->View([&](kv::Tx& tx) -> Status {
    return tx.Bucket(db::kCandidatesBucket)->ForEach([&](kv::Bytes k, std::optional<kv::Bytes> v) {
      types::Candidate c;
      if (v) (void)types::Decode(*v, c);
      out.emplace_back(Bytes(k.begin(), k.end()), c);
      return Ok();
    });
  });
  return out;
}

class CandidateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(node.ok()); }

  // Encodes the request and runs it as if it came from connection 0.
  Status Call(const types::WebUp_Candidate& up) {
    return Fn_WebUp_Candidate(s.web, s.Conn(0), types::Encode(up));
  }

  TempNode node;
  WebSessions s;
};

TEST_F(CandidateTest, ListShowsNamesOnlyAndHonoursHash) {
  ASSERT_TRUE(Store(MakeCandidate(0xa1, "Ann")));
  ASSERT_TRUE(Store(MakeCandidate(0xb2, "Ben")));

  // An empty request asks for the list.
  ASSERT_TRUE(Call({}));
  auto answers = s.conns[0]->Records<types::WebDown_Candidate>(3);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(s.conns[1]->Count(), 0u);
  const auto& list = answers[0];
  // Keys are lowercase hex of the public key, and each value carries only the name.
  std::map<std::string, types::WebDown_Candidate__Data> want{
      {util::HexEncode(Bytes(32, 0xa1)), {"Ann"}},
      {util::HexEncode(Bytes(32, 0xb2)), {"Ben"}}};
  EXPECT_EQ(list.Data, want);
  EXPECT_EQ(list.H, hashany::Hash(want));

  s.ClearAll();
  // Sending back the hash of the current list gets no answer, since nothing has changed.
  ASSERT_TRUE(Call({.H = list.H}));
  EXPECT_EQ(s.conns[0]->Count(), 0u);
}

TEST_F(CandidateTest, ListStopsAtUndecodableRecordButAnswersWhatCameBefore) {
  ASSERT_TRUE(Store(MakeCandidate(0x01, "First")));
  // 0xc1 does not decode, and with keys ordered 01, 02, 03 the walk meets it second; the call
  // still succeeds, the answer holds only "First", and "Third" is left out.
  ASSERT_TRUE(PutRaw(Bytes(32, 0x02), Bytes{0xc1}));
  ASSERT_TRUE(Store(MakeCandidate(0x03, "Third")));

  ASSERT_TRUE(Call({}));
  auto answers = s.conns[0]->Records<types::WebDown_Candidate>(3);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_EQ(answers[0].Data.size(), 1u);
  EXPECT_EQ(answers[0].Data.begin()->second.Name, "First");
}

TEST_F(CandidateTest, RenameKeepsRecordAndEchoesKeyAsSent) {
  const types::Candidate c = MakeCandidate(0xcd, "Old");
  ASSERT_TRUE(Store(c));
  std::string upper;  // the app may send either case; the echo keeps what it sent
  for (char ch : util::HexEncode(c.PublicKey)) upper += char(std::toupper(static_cast<unsigned char>(ch)));

  // The uppercase key still finds the record stored under the raw bytes.
  ASSERT_TRUE(Call({.Update = {.PublicKey = upper, .Name = "New"}}));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  types::Candidate want = c;
  want.Name = "New";
  EXPECT_EQ(stored[0].first, c.PublicKey);
  // The key stays the same and only Name changes.
  EXPECT_EQ(stored[0].second, want);
  for (const auto& conn : s.conns) {
    auto pushed = conn->Records<types::WebDown_Candidate>(3);
    ASSERT_EQ(pushed.size(), 1u);
    // The push goes to every connection and echoes the key text exactly as sent, here uppercase.
    EXPECT_EQ(pushed[0], (types::WebDown_Candidate{.Data = {{upper, {"New"}}}}));
  }
}

TEST_F(CandidateTest, RenameOfRecordWhoseKeyFieldDisagreesAddsNoSecondEntry) {
  // A record stored under a key other than its own PublicKey stays under that key.
  types::Candidate c = MakeCandidate(0x44, "Odd");
  // A record whose PublicKey says 0x44 is stored under key 0x55; the rename finds and rewrites it
  // under 0x55 and adds no entry under 0x44.
  ASSERT_TRUE(PutRaw(Bytes(32, 0x55), types::Encode(c)));
  ASSERT_TRUE(Call({.Update = {.PublicKey = util::HexEncode(Bytes(32, 0x55)), .Name = "Even"}}));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, Bytes(32, 0x55));
  EXPECT_EQ(stored[0].second.Name, "Even");
}

TEST_F(CandidateTest, RenameOfUnknownOrBadKeyPushesEmptyRecord) {
  // A well-formed but unknown key and text that is not hex both succeed, push an all-default
  // record to every connection and store nothing.
  for (const std::string& key : {util::HexEncode(Bytes(32, 0x99)), std::string("nothex")}) {
    SCOPED_TRACE(key);
    s.ClearAll();
    ASSERT_TRUE(Call({.Update = {.PublicKey = key, .Name = "X"}}));
    for (const auto& conn : s.conns) {
      auto pushed = conn->Records<types::WebDown_Candidate>(3);
      ASSERT_EQ(pushed.size(), 1u);
      EXPECT_EQ(pushed[0], types::WebDown_Candidate{});
    }
  }
  EXPECT_TRUE(Stored().empty());
}

TEST_F(CandidateTest, DeleteRemovesCandidateAndPushes) {
  const types::Candidate keep = MakeCandidate(0x0a, "Keep");
  const types::Candidate drop = MakeCandidate(0x0b, "Drop");
  ASSERT_TRUE(Store(keep));
  ASSERT_TRUE(Store(drop));

  const std::string key = util::HexEncode(drop.PublicKey);
  // Deletes by lowercase hex key; the push echoes that text in Delete.
  ASSERT_TRUE(Call({.Delete = key}));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].second, keep);
  for (const auto& conn : s.conns) {
    auto pushed = conn->Records<types::WebDown_Candidate>(3);
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0], (types::WebDown_Candidate{.Delete = key}));
  }

  // Text that is not hexadecimal: pushed without "Delete", no error.
  s.ClearAll();
  ASSERT_TRUE(Call({.Delete = "q"}));
  // Reading the second connection shows the empty record is still pushed to others, not just
  // answered to the caller.
  auto pushed = s.conns[1]->Records<types::WebDown_Candidate>(3);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0], types::WebDown_Candidate{});
}

}  // namespace
}  // namespace ferncask::core::web
