/*
 * Handles the web app's settings request against one record in the server bucket. Save writes the
 * submitted settings and broadcasts them with their hash. Delete removes the record and broadcasts
 * an empty answer. Any other request reads the stored record and answers only the asking
 * connection, unless its hash matches the one the client already holds. ToWeb and ToStored copy
 * the same seven fields between the stored and the web forms.
 */
#include "core/db/db.h"
#include "core/hashany/hashany.h"
#include "core/web/actions.h"
#include "types/stored.h"
#include "types/web_server.h"

namespace ferncask::core::web {
namespace {

// Both conversions use positional aggregate initialization, so a field added to or reordered in
// either type must be mirrored in both braces.
types::WebDown_AppSettings__Data ToWeb(const types::AppSettings& s) {
  return {s.Locale, s.PageWidth, s.ColoredNames, s.RoomSort, s.UnreadCount, s.RoundCorners, s.AccentColor};
}

types::AppSettings ToStored(const types::WebDown_AppSettings__Data& s) {
  return {s.Locale, s.PageWidth, s.ColoredNames, s.RoomSort, s.UnreadCount, s.RoundCorners, s.AccentColor};
}

// Runs `change` inside one write transaction. A missing store or server bucket fails before
// `change` runs, and the status `change` returns becomes the transaction's status.
Status UpdateServerBucket(const std::function<Status(kv::Bucket&)>& change) {
  kv::Db* store = db::Store();
  if (store == nullptr) return Error("nil arg");
  return store->Update([&](kv::Tx& tx) -> Status {
    kv::Bucket* server = tx.Bucket(db::kServerBucket);
    if (server == nullptr) return Error("bucket path reached nil segment");
    return change(*server);
  });
}

// The stored settings; absent ones are all zero. A record that does not decode is not reported:
// the values read before the fault are kept.
types::AppSettings ReadSettings() {
  types::AppSettings settings;
  kv::Db* store = db::Store();
  if (store == nullptr) return settings;
  (void)store->View([&](kv::Tx& tx) -> Status {
    kv::Bucket* server = tx.Bucket(db::kServerBucket);
    // A missing bucket and a missing key both leave the default-constructed settings.
    auto value = server != nullptr ? server->Get(db::kAppSettingsKey) : std::nullopt;
    if (!value) return Ok();
    msgpack::Reader reader(*value);
    types::DecodePath path;
    (void)types::detail::DecodeValue(reader, settings, path);
    return Ok();
  });
  return settings;
}

}  // namespace

Status Fn_WebUp_AppSettings(WebContext& web, const ConnPtr& conn, std::span<const uint8_t> payload) {
  types::WebUp_AppSettings up;
  if (auto r = types::Decode(payload, up); !r) return r.error();

  types::WebDown_AppSettings down;
  // Save is checked before Delete, so a request setting both only saves.
  if (up.Save) {
    auto st = UpdateServerBucket([&](kv::Bucket& server) {
      return server.Put(db::kAppSettingsKey, types::Encode(ToStored(up.Settings)));
    });
    if (!st) return st;
    // The broadcast echoes the submitted settings rather than re-reading the store.
    down.Data = up.Settings;
    down.H = hashany::Hash(down.Data);
    return SendParcelToAll(web.sessions, 13, down);
  }
  if (up.Delete) {
    auto st = UpdateServerBucket([](kv::Bucket& server) { return server.Delete(db::kAppSettingsKey); });
    if (!st) return st;
    return SendParcelToAll(web.sessions, 13, down);  // no H, every value zero: the app's defaults
  }
  down.Data = ToWeb(ReadSettings());
  down.H = hashany::Hash(down.Data);
  // An empty client hash never matches, so a first request is always answered.
  if (!up.H.empty() && up.H == down.H) return Ok();
  return SendParcelToOne(conn, 13, down);
}

}  // namespace ferncask::core::web
