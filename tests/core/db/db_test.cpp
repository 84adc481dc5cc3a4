/*
 * Tests the store layer against a real database file, in a fresh temporary data directory for each
 * test. The fixture points the data directory there and opens the store, and afterwards it closes
 * the store and deletes the directory. Writes go through Store()->Update and reads through
 * Store()->View, and BucketPath resolves nested bucket paths. Several tests close the store and
 * call InitDb again to check what the next start restores. The data-command tests run the
 * command-line entry point while the store is closed, then reopen the store to inspect the result.
 */
#include "core/db/db.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/cli/cli.h"
#include "core/datadir/datadir.h"
#include "core/util/util.h"

namespace ferncask::core::db {
namespace {

// Each test gets its own data directory with the store open in it.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferncask-db-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why it gets the string's own buffer.
    // A failed ASSERT here skips the test body before any store is opened.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    datadir::SetDataDir(dir_);
    ASSERT_TRUE(InitDb().ok());
  }
  void TearDown() override {
    // CloseDb is reached even when a test left the store closed, as IdentityWithoutPeerId does.
    CloseDb();
    std::filesystem::remove_all(dir_);
  }

  // Lists the top-level bucket names in the order ForEachBucket visits them. EXPECT is used
  // because ASSERT cannot return from a function that returns a value.
  std::vector<Bytes> TopLevelBuckets() {
    std::vector<Bytes> names;
    EXPECT_TRUE(Store()->View([&](kv::Tx& tx) {
      return tx.ForEachBucket([&](kv::Bytes name, kv::Bucket&) -> Status {
        names.emplace_back(name.begin(), name.end());
        return Ok();
      });
    }).ok());
    return names;
  }

  std::string dir_;
};

// Three 64-byte ids, each filled with one repeated byte, so they sort as kUs, kPeerA, kPeerB.
const Bytes kUs(64, 0x01), kPeerA(64, 0x0a), kPeerB(64, 0x0b);

TEST_F(DbTest, FreshFileHasExactlyTheSixTopLevelBuckets) {
  // Exactly six names, in this byte order, with nothing else at the top level.
  EXPECT_EQ(TopLevelBuckets(), (std::vector<Bytes>{{0x00}, {0x0e}, {0x0f}, {0x12}, {0x16}, {0x18}}));
  // Only owner read and write may be set on the database file; masking with perms::all drops any
  // bits that are not permissions.
  EXPECT_EQ(std::filesystem::status(dir_ + "/database").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(DbTest, CreateRoomIsOrderIndependentAndKeepsMessages) {
  Bytes first, second;
  ASSERT_TRUE(Store()->Update([&](kv::Tx& tx) -> Status {
    // The members are given unsorted here and in another order below; both calls must yield the
    // same room id.
    auto room = CreateRoom(tx, {.Name = "one", .UnreadCount = 4}, {kUs, kPeerB, kPeerA});
    first = room.roomId;
    if (!room.status) return room.status;
    auto messages = BucketPath(tx, {kRoomsBucket, first, kMessagesBucket});
    if (!messages) return messages.error();
    // A message goes into the first room so the second CreateRoom can be shown to keep it.
    return (*messages)->Put(Bytes{1, 2, 3}, Bytes{0x80});
  }).ok());
  ASSERT_TRUE(Store()->Update([&](kv::Tx& tx) -> Status {
    auto room = CreateRoom(tx, {.Name = "two"}, {kUs, kPeerA, kPeerB});
    second = room.roomId;
    return room.status;
  }).ok());
  EXPECT_EQ(first, second);
  // The id equals util::RoomId over the sorted ids, so the order CreateRoom received them in makes
  // no difference.
  EXPECT_EQ(first, util::RoomId({kPeerA, kPeerB, kUs}).id);

  ASSERT_TRUE(Store()->View([&](kv::Tx& tx) -> Status {
    auto room = BucketPath(tx, {kRoomsBucket, first});
    EXPECT_TRUE(room.ok());
    types::RoomMeta meta;
    EXPECT_TRUE(types::Decode(*(*room)->Get(kRoomMetaKey), meta).ok());
    EXPECT_EQ(meta, (types::RoomMeta{.Name = "two"}));  // renamed, count reset
    // The message stored before the second CreateRoom survives, and the files bucket exists next
    // to messages and members.
    EXPECT_TRUE((*room)->Nested(kMessagesBucket)->Get(Bytes{1, 2, 3}).has_value());
    EXPECT_TRUE((*room)->Nested(kFilesBucket) != nullptr);
    // Each member is a key in the members bucket, holding the one-byte value checked here.
    auto member = (*room)->Nested(kMembersBucket)->Get(kPeerA);
    EXPECT_EQ(Bytes(member->begin(), member->end()), Bytes{0x80});

    // Passes for a member; for an id outside the room, the error names the peer rather than us.
    EXPECT_TRUE(CheckUsAndPeerInRoom(tx, kPeerA, first).ok());
    EXPECT_EQ(CheckUsAndPeerInRoom(tx, Bytes(64, 0x77), first).error().text(),
              "peer is not participating in given room");
    return Ok();
  }).ok());
}

TEST_F(DbTest, PathErrors) {
  ASSERT_TRUE(Store()->View([&](kv::Tx& tx) -> Status {
    // A 32-byte id that no room was created under.
    const Bytes missingRoom(32, 0x42);
    EXPECT_EQ(BucketPath(tx, {}).error().text(), "no given bucket path segments");
    EXPECT_EQ(BucketPath(tx, {kRoomsBucket, missingRoom, kMembersBucket}).error().text(),
              "bucket path reached nil segment");
    // With the room missing, the check fails on our own membership before it looks at the peer.
    EXPECT_EQ(CheckUsAndPeerInRoom(tx, kPeerA, missingRoom).error().text(),
              "we are not participating in given room");
    // A View transaction is read-only, so creating the nested buckets is refused.
    EXPECT_EQ(CreateNestedBuckets(tx).error().text(), "transaction not writable");
    return Ok();
  }).ok());
  ASSERT_TRUE(Store()->Update([&](kv::Tx& tx) -> Status {
    // An empty member list is rejected as a missing argument.
    EXPECT_EQ(CreateRoom(tx, {}, {}).status.error().text(), "nil arg");
    return Ok();
  }).ok());
}

TEST_F(DbTest, DeletedFixedBucketsComeBackAtTheNextStart) {
  Bytes roomId;
  ASSERT_TRUE(Store()->Update([&](kv::Tx& tx) -> Status {
    // The peer bucket is made directly, with no replays or pings buckets inside it.
    auto peer = tx.Bucket(kPeersBucket)->CreateBucketIfNotExists(kPeerA);
    if (!peer) return peer.error();
    auto room = CreateRoom(tx, {.Name = "r"}, {kUs, kPeerA});
    roomId = room.roomId;
    return room.status;
  }).ok());
  ASSERT_TRUE(Store()->Update([&](kv::Tx& tx) -> Status {
    // One committed transaction removes a fixed top-level bucket and two of the room's nested
    // buckets.
    EXPECT_TRUE(tx.DeleteBucket(kDevicesBucket).ok());
    auto room = BucketPath(tx, {kRoomsBucket, roomId});
    EXPECT_TRUE((*room)->DeleteBucket(kMessagesBucket).ok());
    EXPECT_TRUE((*room)->DeleteBucket(kMembersBucket).ok());
    return Ok();
  }).ok());
  // The store is closed and opened again, as at the next start.
  CloseDb();
  ASSERT_TRUE(InitDb().ok());
  ASSERT_TRUE(Store()->View([&](kv::Tx& tx) -> Status {
    EXPECT_TRUE(tx.Bucket(kDevicesBucket) != nullptr);
    EXPECT_TRUE(BucketPath(tx, {kRoomsBucket, roomId, kMessagesBucket}).ok());
    EXPECT_TRUE(BucketPath(tx, {kRoomsBucket, roomId, kMembersBucket}).ok());
    // The peer's replays and pings buckets were never created above, so InitDb makes them inside
    // the existing peer bucket.
    EXPECT_TRUE(BucketPath(tx, {kPeersBucket, kPeerA, kReplaysBucket}).ok());
    EXPECT_TRUE(BucketPath(tx, {kPeersBucket, kPeerA, kPingsBucket}).ok());
    return Ok();
  }).ok());
}

TEST_F(DbTest, PeerListingsSkipMissingAndBrokenRecords) {
  ASSERT_TRUE(Store()->Update([&](kv::Tx& tx) -> Status {
    kv::Bucket* peers = tx.Bucket(kPeersBucket);
    auto a = peers->CreateBucketIfNotExists(kPeerA);
    auto b = peers->CreateBucketIfNotExists(kPeerB);
    // The third peer gets only a meta record that does not decode.
    auto c = peers->CreateBucketIfNotExists(Bytes(64, 0x0c));
    EXPECT_TRUE((*a)->Put(kPeerMetaKey, types::Encode(types::PeerMeta{.Name = "Ann"})).ok());
    EXPECT_TRUE((*c)->Put(kPeerMetaKey, Bytes{0x81, 0xa1, '0', 0x05}).ok());  // Name is no text
    EXPECT_TRUE((*b)->Put(kPeerNetKey, types::Encode(types::PeerNet{.NetPort = 4004})).ok());
    return Ok();
  }).ok());
  // Only A's meta record exists and decodes: B has none and C's fails to decode, and neither one
  // stops the listing.
  auto metas = GetAllPeerMeta();
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].Key, kPeerA);
  EXPECT_EQ(metas[0].Val.Name, "Ann");
  // Only B has a net record.
  auto nets = GetAllPeerNet();
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(nets[0].Key, kPeerB);
  EXPECT_EQ(nets[0].Val.NetPort, 4004);
}

TEST_F(DbTest, DataCommands) {
  const Bytes peerId(64, 0xab);
  Bytes roomId;
  ASSERT_TRUE(Store()->Update([&](kv::Tx& tx) -> Status {
    kv::Bucket* server = tx.Bucket(kServerBucket);
    EXPECT_TRUE(server->Put(kPeerIdKey, peerId).ok());
    // Keys 0x03 through 0x09 each hold their own byte, to be checked after the commands.
    for (uint8_t key = 0x03; key <= 0x09; ++key) EXPECT_TRUE(server->Put(Bytes{key}, Bytes{key}).ok());
    kv::Bucket* pairs = tx.Bucket(kKeyPairsBucket);
    // The key pairs are put out of key order, but the listing follows key order, so aa prints
    // before bb.
    EXPECT_TRUE(pairs->Put(Bytes{2}, types::Encode(types::Ed25519KeyPair{.PublicKey = {0xbb}})).ok());
    EXPECT_TRUE(pairs->Put(Bytes{1}, types::Encode(types::Ed25519KeyPair{.PublicKey = {0xaa}})).ok());
    EXPECT_TRUE(pairs->Put(Bytes{3}, Bytes{0x90}).ok());  // undecodable: ends the listing
    // This pair comes after the undecodable record, so its key never appears in the output.
    EXPECT_TRUE(pairs->Put(Bytes{4}, types::Encode(types::Ed25519KeyPair{.PublicKey = {0xcc}})).ok());
    // The room includes the peer id stored above.
    auto room = CreateRoom(tx, {.Name = "r"}, {peerId, kPeerA});
    roomId = room.roomId;
    auto messages = BucketPath(tx, {kRoomsBucket, roomId, kMessagesBucket});
    EXPECT_TRUE((*messages)->Put(Bytes{9}, Bytes{0x80}).ok());
    return room.status;
  }).ok());
  // The data commands run with the store closed; the two certificate files are created in the data
  // directory for delete-certificates to remove.
  CloseDb();
  for (const char* f : {"certificate-authority.pem", "client-certificate.p12"}) std::ofstream(dir_ + "/" + f) << "x";

  std::ostringstream out;
  EXPECT_EQ(cli::RunDataCommand("identity", out), 0);
  // The id in hex comes first, then only the public keys that were read before the undecodable
  // record.
  EXPECT_EQ(out.str(), "ID: " + util::HexEncode(peerId) + "\nPublicKey: aa\nPublicKey: bb\n");

  EXPECT_EQ(cli::RunDataCommand("delete-certificates", out), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/certificate-authority.pem"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/client-certificate.p12"));
  // The same stream also collects the later commands' output, which is not checked.
  EXPECT_EQ(cli::RunDataCommand("delete-messages", out), 0);

  ASSERT_TRUE(InitDb().ok());  // the next start: messages buckets come back empty
  ASSERT_TRUE(Store()->View([&](kv::Tx& tx) -> Status {
    kv::Bucket* server = tx.Bucket(kServerBucket);
    EXPECT_TRUE(server->Get(kPeerIdKey).has_value());
    // After both commands, the peer id remains while keys 0x03 through 0x09 are gone.
    for (uint8_t key = 0x03; key <= 0x09; ++key) EXPECT_FALSE(server->Get(Bytes{key}).has_value());
    auto messages = BucketPath(tx, {kRoomsBucket, roomId, kMessagesBucket});
    EXPECT_TRUE(messages.ok());
    // The message put earlier is gone: the cursor finds no first entry.
    EXPECT_FALSE((*messages)->Cursor().First().has_value());
    return Ok();
  }).ok());
}

TEST_F(DbTest, IdentityWithoutPeerId) {
  CloseDb();
  std::ostringstream out;
  // With no peer id stored, identity prints a notice and still exits with 0.
  EXPECT_EQ(cli::RunDataCommand("identity", out), 0);
  EXPECT_EQ(out.str(), "missing identity information\n");
}

}  // namespace
}  // namespace ferncask::core::db
