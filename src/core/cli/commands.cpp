// The maintenance commands that work on the database and exit.
#include <filesystem>
#include <ostream>

#include "core/cli/cli.h"
#include "core/datadir/datadir.h"
#include "core/db/db.h"
#include "core/log/log.h"
#include "core/util/util.h"

namespace ferncask::core::cli {
namespace {

// Prints the peer id and the public key of every stored signing key pair, oldest first.
Status PrintIdentity(kv::Db& store, std::ostream& out) {
  return store.View([&](kv::Tx& tx) -> Status {
    kv::Bucket* server = tx.Bucket(db::kServerBucket);
    auto peerId = server != nullptr ? server->Get(db::kPeerIdKey) : std::nullopt;
    if (!peerId || peerId->empty()) {
      out << "missing identity information\n";
      return Ok();
    }
    out << "ID: " << util::HexEncode(*peerId) << '\n';
    kv::Bucket* keyPairs = tx.Bucket(db::kKeyPairsBucket);
    if (keyPairs == nullptr) return Ok();
    auto cursor = keyPairs->Cursor();
    for (auto e = cursor.First(); e; e = cursor.Next()) {
      types::Ed25519KeyPair pair;
      if (e->bucket || !types::Decode(e->value, pair).ok()) break;  // ends the listing silently
      out << "PublicKey: " << util::HexEncode(pair.PublicKey) << '\n';
    }
    return Ok();
  });
}

// Deletes the web keys and certificates and the push signing key; the peer id stays. The next
// start makes new ones.
Status DeleteCertificates(kv::Db& store) {
  auto st = store.Update([](kv::Tx& tx) -> Status {
    kv::Bucket* server = tx.Bucket(db::kServerBucket);
    if (server == nullptr) return Error("bucket path reached nil segment");
    for (db::Name key : {db::Name(db::kWebCaKeyKey), db::Name(db::kWebCaCertKey),
                         db::Name(db::kWebServerKeyKey), db::Name(db::kWebServerCertKey),
                         db::Name(db::kWebClientKeyKey), db::Name(db::kWebClientCertKey),
                         db::Name(db::kVapidKeyKey)}) {
      if (auto deleted = server->Delete(key); !deleted) return deleted;
    }
    return Ok();
  });
  if (!st) return st;
  for (const char* file : {"certificate-authority.pem", "client-certificate.p12"}) {
    if (auto path = datadir::Path({file})) {
      std::error_code ignored;
      std::filesystem::remove(*path, ignored);
    }
  }
  return Ok();
}

// Deletes every room's messages bucket; the next start makes them again, empty.
Status DeleteMessages(kv::Db& store) {
  return store.Update([](kv::Tx& tx) -> Status {
    kv::Bucket* rooms = tx.Bucket(db::kRoomsBucket);
    if (rooms == nullptr) return Ok();
    std::vector<Bytes> roomIds;
    auto walk = rooms->ForEachBucket([&](kv::Bytes id, kv::Bucket&) -> Status {
      roomIds.emplace_back(id.begin(), id.end());
      return Ok();
    });
    if (!walk) return walk;
    for (const Bytes& id : roomIds) {
      kv::Bucket* room = rooms->Nested(kv::Bytes(id));
      if (room == nullptr || room->Nested(db::kMessagesBucket) == nullptr) continue;
      if (auto st = room->DeleteBucket(db::kMessagesBucket); !st) return st;
    }
    return Ok();
  });
}

}  // namespace

int RunDataCommand(std::string_view command, std::ostream& out) {
  if (auto st = db::InitDb(); !st) {
    log::Error("db", {{"err", st.error()}});
    return 1;
  }
  kv::Db& store = *db::Store();
  Status st;
  if (command == "identity") st = PrintIdentity(store, out);
  else if (command == "delete-certificates") st = DeleteCertificates(store);
  else st = DeleteMessages(store);
  db::CloseDb();
  if (!st) {
    log::Error("", {{"err", st.error()}});
    return 1;
  }
  return 0;
}

}  // namespace ferncask::core::cli
