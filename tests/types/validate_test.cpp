/*
 * Table-driven tests of Validate, where each case copies a valid record, applies one change and
 * compares the resulting error text with the expected one. An ok Status counts as the empty
 * string, so a case that expects "" asserts success. A failure reads as the type's prefix followed
 * by the labels of the failing checks, joined by ", ". The valid records sit exactly at each
 * limit, so one extra character or byte crosses it: names of 128, file names of 255, file data of
 * 8388608 bytes, reactions of 16, actions 1 to 3, and non-empty ids.
 */
#include "types/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ferncask::types {
namespace {

template <class R>
struct Case {
  const char* name;
  std::function<void(R&)> change;  // applied to a valid record
  std::string want;                // the error text, or "" for none
};

template <class R>
void RunCases(const R& valid, const std::vector<Case<R>>& cases) {
  // Every case starts from its own copy of valid, so changes never carry over from one case to the
  // next.
  for (const auto& c : cases) {
    R r = valid;
    c.change(r);
    Status st = Validate(r);
    // The case name is attached to any mismatch, so a failing row can be identified within the
    // table.
    EXPECT_EQ(st.ok() ? "" : st.error().text(), c.want) << c.name;
  }
}

std::string Long(size_t n) { return std::string(n, 'x'); }

TEST(Validate, WebUpDevice) {
  const std::string fail = "WebUp_Device validation failed: ";
  // A default WebUp_Device is already valid. Two overlong names produce "name, name", so each
  // failing field adds its own label even when the labels repeat.
  RunCases<WebUp_Device>({}, {
      {"empty", [](auto&) {}, ""},
      {"longest names", [](auto& r) { r.Create.Name = r.Update.Name = Long(128); }, ""},
      {"create name", [](auto& r) { r.Create.Name = Long(129); }, fail + "name"},
      {"update name", [](auto& r) { r.Update.Name = Long(129); }, fail + "name"},
      {"both", [](auto& r) { r.Create.Name = r.Update.Name = Long(129); }, fail + "name, name"},
  });
}

TEST(Validate, WebUpRoomMessage) {
  const std::string fail = "WebUp_RoomMessage validation failed: ";
  WebUp_RoomMessage valid;
  valid.RoomId = "ab";
  valid.Create.FileName = Long(255);
  valid.Create.FileData = Bytes(8388608);
  valid.React.Text = Long(16);
  RunCases<WebUp_RoomMessage>(valid, {
      {"at every limit", [](auto&) {}, ""},
      {"room id", [](auto& r) { r.RoomId.clear(); }, fail + "room id"},
      {"image name", [](auto& r) { r.Create.FileName += 'x'; }, fail + "image name"},
      {"image size", [](auto& r) { r.Create.FileData.push_back(0); }, fail + "image size"},
      {"reaction", [](auto& r) { r.React.Text += 'x'; }, fail + "reaction"},
      {"room id and reaction",
       [](auto& r) {
         r.RoomId.clear();
         // Long(20) goes past the 16-character limit. The labels appear in the order Validate
         // checks them, not the order in which the changes were made.
         r.React.Text = Long(20);
       },
       fail + "room id, reaction"},
      {"all",
       [](auto& r) {
         r.RoomId.clear();
         r.Create.FileName += 'x';
         r.Create.FileData.push_back(0);
         r.React.Text += 'x';
       },
       fail + "room id, image name, image size, reaction"},
  });
}

TEST(Validate, NetRoomMessage) {
  const std::string fail = "Net_RoomMessage validation failed: ";
  Net_RoomMessage valid;
  // Ac 1, 2 and 3 are accepted. 0 and 4 are the rejected values on either side.
  valid.Ac = 1;
  valid.RoomId = {1};
  valid.Id = {2};
  valid.React = Long(16);
  valid.FileName = Long(255);
  valid.FileData = Bytes(8388608);
  RunCases<Net_RoomMessage>(valid, {
      {"at every limit", [](auto&) {}, ""},
      {"edit", [](auto& r) { r.Ac = 2; }, ""},
      {"delete", [](auto& r) { r.Ac = 3; }, ""},
      {"action 0", [](auto& r) { r.Ac = 0; }, fail + "action"},
      {"action 4", [](auto& r) { r.Ac = 4; }, fail + "action"},
      {"room id", [](auto& r) { r.RoomId.clear(); }, fail + "room id"},
      {"message id", [](auto& r) { r.Id.clear(); }, fail + "message id"},
      {"reaction", [](auto& r) { r.React += 'x'; }, fail + "reaction"},
      {"image name", [](auto& r) { r.FileName += 'x'; }, fail + "image name"},
      {"image size", [](auto& r) { r.FileData.push_back(0); }, fail + "image size"},
      {"action, room id and reaction",
       [](auto& r) {
         r.Ac = 4;
         r.RoomId.clear();
         r.React = Long(17);
       },
       fail + "action, room id, reaction"},
      {"all",
       [](auto& r) {
         // The designated initializer resets every other field, so Ac becomes 0 and both ids
         // become empty, and all six checks fail. 8388609 bytes is one past the file size limit.
         r = Net_RoomMessage{.React = Long(17), .FileName = Long(256)};
         r.FileData = Bytes(8388609);
       },
       fail + "action, room id, message id, reaction, image name, image size"},
  });
}

}  // namespace
}  // namespace ferncask::types
