#pragma once
// Every record type, for code that handles all of them alike (round-trip tests, fuzzing).

#include <tuple>

#include "types/handshake.h"
#include "types/net_file.h"
#include "types/net_parcel.h"
#include "types/net_peer.h"
#include "types/net_room.h"
#include "types/stored.h"
#include "types/web_device.h"
#include "types/web_parcel.h"
#include "types/web_peer.h"
#include "types/web_room.h"
#include "types/web_room_file.h"
#include "types/web_room_message.h"
#include "types/web_server.h"

namespace ferncask::types {

using AllRecords = std::tuple<
    // stored
    PeerMeta, PeerNet, PeerReplay, PeerPing, Candidate, Device, AppSettings, RoomMeta,
    RoomMessage__Reacts, RoomMessage, RoomFile, Ed25519KeyPair,
    // between peers
    Net_SupParcel, Net_Parcel, Net_Bytes, Net_RoomMessage, Net_RoomFile, Net_UpdatePeerInfo,
    NetAsk_NegotiateProtocol, NetAns_NegotiateProtocol, NetAsk_FileChunk, NetAns_FileChunk,
    Handshake_V1_Step1, Handshake_V1_Step2, Handshake_V1_Step3, Handshake_V1_Step4,
    Handshake_V1_Step5,
    // web parcel
    Web_Parcel,
    // server meta, settings, notepad, ping
    WebUp_ServerMeta, WebDown_ServerMeta__Data, WebDown_ServerMeta, WebDown_AppSettings__Data,
    WebUp_AppSettings, WebDown_AppSettings, WebUp_Notepad, WebDown_Notepad, WebUp_Ping,
    WebDown_Ping,
    // peers, candidates, contact codes, ping history
    WebUp_Peer__Create, WebUp_Peer__Update, WebUp_Peer, WebDown_Peer__Data, WebDown_Peer,
    WebUp_Candidate__Update, WebUp_Candidate, WebDown_Candidate__Data, WebDown_Candidate,
    WebUp_ContactCode, WebDown_ContactCode__Decoded, WebDown_ContactCode, WebUp_PeerPing,
    WebDown_PeerPing__Macro, WebDown_PeerPing__Micro, WebDown_PeerPing,
    // rooms
    WebUp_Room__Create, WebUp_Room__Update, WebUp_Room, WebDown_Room__Data, WebDown_Room,
    WebDown_RoomUnread__Data, WebDown_RoomUnread,
    // room messages
    WebUp_RoomMessage__GetRange, WebUp_RoomMessage__Create, WebUp_RoomMessage__Update,
    WebUp_RoomMessage__React, WebUp_RoomMessage, WebDown_RoomMessage__Data__Reacts,
    WebDown_RoomMessage__Data, WebDown_RoomMessage,
    // room files
    WebUp_FileUpload, WebDown_FileUpload, WebUp_FileUploadChunk, WebUp_RoomFile__Create,
    WebUp_RoomFile__Download, WebUp_RoomFile, WebDown_RoomFile__Data, WebDown_RoomFile,
    WebDown_P2pFileDownload,
    // devices and notifications
    WebUp_Device__Create, WebUp_Device__Update, WebUp_Device, WebDown_Device__Data,
    WebDown_Device, WebUp_IdentifyDevice, WebDown_IdentifyDevice, WebUp_DeviceLastActive,
    WebDown_DeviceLastActive, WebDown_Notification>;

}  // namespace ferncask::types
