#pragma once
// The encrypted messages of the version 1 handshake. Its first two messages, the ML-KEM-1024
// encapsulation key and the ciphertext, are bare bin objects and have no record.

#include "types/record.h"

namespace ferncask::types {

struct Handshake_V1_Step1 {
  static constexpr std::string_view kTypeName = "Handshake_V1_Step1";
  Bytes HashOfPlaintext;  // SHA-256 of the encoded version offer and answer
  static constexpr auto Fields() {
    return std::tuple{Num("0", "HashOfPlaintext", &Handshake_V1_Step1::HashOfPlaintext)};
  }
  bool operator==(const Handshake_V1_Step1&) const = default;
};

struct Handshake_V1_Step2 {
  static constexpr std::string_view kTypeName = "Handshake_V1_Step2";
  Bytes ReceiverPublicKey;              // as the sender's candidate holds it
  std::vector<Bytes> SenderPublicKeys;  // every key pair of the sender, oldest first
  Bytes Token;                          // for the receiver to sign
  static constexpr auto Fields() {
    return std::tuple{
        Num("0", "ReceiverPublicKey", &Handshake_V1_Step2::ReceiverPublicKey),
        Num("1", "SenderPublicKeys", &Handshake_V1_Step2::SenderPublicKeys),
        Num("2", "Token", &Handshake_V1_Step2::Token),
    };
  }
  bool operator==(const Handshake_V1_Step2&) const = default;
};

struct Handshake_V1_Step3 {
  static constexpr std::string_view kTypeName = "Handshake_V1_Step3";
  Bytes SenderPublicKey;  // as the receiver's candidate holds it
  Bytes SignedToken;      // the receiver's signature of the sender's token
  Bytes Token;            // for the sender to sign
  static constexpr auto Fields() {
    return std::tuple{
        Num("0", "SenderPublicKey", &Handshake_V1_Step3::SenderPublicKey),
        Num("1", "SignedToken", &Handshake_V1_Step3::SignedToken),
        Num("2", "Token", &Handshake_V1_Step3::Token),
    };
  }
  bool operator==(const Handshake_V1_Step3&) const = default;
};

struct Handshake_V1_Step4 {
  static constexpr std::string_view kTypeName = "Handshake_V1_Step4";
  Bytes SenderPeerId;
  Bytes SignedToken;  // the sender's signature of the receiver's token
  static constexpr auto Fields() {
    return std::tuple{Num("0", "SenderPeerId", &Handshake_V1_Step4::SenderPeerId),
                      Num("1", "SignedToken", &Handshake_V1_Step4::SignedToken)};
  }
  bool operator==(const Handshake_V1_Step4&) const = default;
};

struct Handshake_V1_Step5 {
  static constexpr std::string_view kTypeName = "Handshake_V1_Step5";
  Bytes ReceiverPeerId;
  static constexpr auto Fields() {
    return std::tuple{Num("0", "ReceiverPeerId", &Handshake_V1_Step5::ReceiverPeerId)};
  }
  bool operator==(const Handshake_V1_Step5&) const = default;
};

}  // namespace ferncask::types
