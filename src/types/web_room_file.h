#pragma once
// Web records of room files: uploads, sharing and peer-to-peer download progress. File ids
// are the lower-case hexadecimal SHA-256 of the content.

#include "types/record.h"

namespace ferncask::types {

struct WebUp_FileUpload {
  static constexpr std::string_view kTypeName = "WebUp_FileUpload";
  std::string FileId;
  static constexpr auto Fields() { return std::tuple{Named("FileId", &WebUp_FileUpload::FileId)}; }
  bool operator==(const WebUp_FileUpload&) const = default;
};

struct WebDown_FileUpload {
  static constexpr std::string_view kTypeName = "WebDown_FileUpload";
  std::string FileId;
  uint64_t SizeTmp = 0;  // size of the partial file
  bool Done = false;     // the complete file exists and is not empty
  static constexpr auto Fields() {
    using R = WebDown_FileUpload;
    return std::tuple{Named("FileId", &R::FileId), Named("SizeTmp", &R::SizeTmp),
                      Named("Done", &R::Done)};
  }
  bool operator==(const WebDown_FileUpload&) const = default;
};

struct WebUp_FileUploadChunk {
  static constexpr std::string_view kTypeName = "WebUp_FileUploadChunk";
  std::string FileId;
  Bytes Data;
  uint64_t Offset = 0;  // where Data goes in the file
  static constexpr auto Fields() {
    using R = WebUp_FileUploadChunk;
    return std::tuple{Named("FileId", &R::FileId), Named("Data", &R::Data),
                      Named("Offset", &R::Offset)};
  }
  bool operator==(const WebUp_FileUploadChunk&) const = default;
};

// Share an uploaded file in the room.
struct WebUp_RoomFile__Create {
  static constexpr std::string_view kTypeName = "WebUp_RoomFile__Create";
  std::string FileId;
  std::string Name;
  uint32_t Lifetime = 0;  // seconds
  static constexpr auto Fields() {
    using R = WebUp_RoomFile__Create;
    return std::tuple{Named("FileId", &R::FileId), Named("Name", &R::Name),
                      Named("Lifetime", &R::Lifetime)};
  }
  bool operator==(const WebUp_RoomFile__Create&) const = default;
};

// Start or cancel fetching a file from its owner.
struct WebUp_RoomFile__Download {
  static constexpr std::string_view kTypeName = "WebUp_RoomFile__Download";
  std::string FileId;
  bool Begin = false;
  bool Cancel = false;
  static constexpr auto Fields() {
    using R = WebUp_RoomFile__Download;
    return std::tuple{Named("FileId", &R::FileId), Named("Begin", &R::Begin),
                      Named("Cancel", &R::Cancel)};
  }
  bool operator==(const WebUp_RoomFile__Download&) const = default;
};

struct WebUp_RoomFile {
  static constexpr std::string_view kTypeName = "WebUp_RoomFile";
  std::string RoomId;     // hexadecimal
  uint8_t Subscribe = 0;  // 1 watch the room's files, 2 stop, other values: no change
  bool GetAll = false;
  WebUp_RoomFile__Create Create;
  std::string Delete;  // file id
  WebUp_RoomFile__Download Download;
  static constexpr auto Fields() {
    using R = WebUp_RoomFile;
    return std::tuple{
        Named("RoomId", &R::RoomId),
        Named("Subscribe", &R::Subscribe),
        Named("GetAll", &R::GetAll),
        Named("Create", &R::Create),
        Named("Delete", &R::Delete),
        Named("Download", &R::Download),
    };
  }
  bool operator==(const WebUp_RoomFile&) const = default;
};

struct WebDown_RoomFile__Data {
  static constexpr std::string_view kTypeName = "WebDown_RoomFile__Data";
  std::string PeerId;  // the owner
  std::string Name;
  uint64_t Size = 0;
  std::string Mime;
  std::string Created;  // web time text
  std::string Expires;  // web time text
  bool Done = false;    // the complete content is on this node
  std::string MsgId;    // the room message that carries the file
  static constexpr auto Fields() {
    using R = WebDown_RoomFile__Data;
    return std::tuple{
        Named("PeerId", &R::PeerId),
        Named("Name", &R::Name),
        Named("Size", &R::Size),
        Named("Mime", &R::Mime),
        Named("Created", &R::Created),
        Named("Expires", &R::Expires),
        Named("Done", &R::Done),
        NamedOmit("MsgId", &R::MsgId),
    };
  }
  bool operator==(const WebDown_RoomFile__Data&) const = default;
};

// Changes of one room's files, keyed by file id. Clear: Data replaces the web app's list.
struct WebDown_RoomFile {
  static constexpr std::string_view kTypeName = "WebDown_RoomFile";
  std::string RoomId;
  std::map<std::string, WebDown_RoomFile__Data> Data;
  std::string Delete;
  bool Clear = false;
  static constexpr auto Fields() {
    using R = WebDown_RoomFile;
    return std::tuple{
        Named("RoomId", &R::RoomId),
        NamedOmit("Data", &R::Data),
        NamedOmit("Delete", &R::Delete),
        NamedOmit("Clear", &R::Clear),
    };
  }
  bool operator==(const WebDown_RoomFile&) const = default;
};

// Progress of one download. A running download shares its record between tasks; the record
// itself has no lock, so its owner guards Bytes and Canceled.
struct WebDown_P2pFileDownload {
  static constexpr std::string_view kTypeName = "WebDown_P2pFileDownload";
  std::string FileId;
  uint64_t Bytes = 0;  // offset of the chunk written last
  bool Canceled = false;
  static constexpr auto Fields() {
    using R = WebDown_P2pFileDownload;
    return std::tuple{Named("FileId", &R::FileId), Named("Bytes", &R::Bytes),
                      NamedOmit("Canceled", &R::Canceled)};
  }
  bool operator==(const WebDown_P2pFileDownload&) const = default;
};

}  // namespace ferncask::types
