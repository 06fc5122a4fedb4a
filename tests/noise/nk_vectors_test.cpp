// Both roles of Noise_NK_25519_AESGCM_SHA256 replayed against the public test vectors (fixed ephemerals).

#include "hex.hpp"
#include "scoped_key_source.hpp"

#include "noise/nk_initiator.hpp"
#include "noise/nk_responder.hpp"
#include "noise/x25519.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quill::noise {
namespace {

using test::hex;
using test::unhex;

// The first two messages of a vector are the handshake itself; those from index 2 on are transport
// messages.
struct Message {
  Bytes payload;
  Bytes ciphertext;
};

// Holds each role's own inputs. The ephemerals and respStatic are private keys, from which the
// pairs are built, while initRemoteStatic is the public key the initiator already knows.
struct Vector {
  std::string source;
  Bytes initPrologue, initEphemeral, initRemoteStatic;
  Bytes respPrologue, respStatic, respEphemeral;
  Bytes handshakeHash;  // empty where the vector gives none
  std::vector<Message> messages;
};

// Fields read with at() must be present, or loading throws. Those read through `field` may be
// missing.
std::vector<Vector> loadVectors() {
  std::ifstream file(QUILL_TEST_DATA "/noise_nk_25519_aesgcm_sha256.json");
  std::stringstream text;
  text << file.rdbuf();
  const auto root = boost::json::parse(text.str()).as_object();
  // A missing field becomes empty bytes, the same as a field with empty text. The role tests rely
  // on this to skip the handshake hash where there is none.
  auto field = [](const boost::json::object& entry, const char* name) {
    const auto* value = entry.if_contains(name);
    return value ? unhex(value->as_string()) : Bytes{};
  };
  std::vector<Vector> vectors;
  for (const auto& item : root.at("vectors").as_array()) {
    const auto& entry = item.as_object();
    // A vector for another protocol is recorded as a failure, but loading goes on, so the
    // remaining entries are still read.
    EXPECT_EQ(entry.at("protocol_name").as_string(), "Noise_NK_25519_AESGCM_SHA256");
    Vector v;
    v.source = boost::json::value_to<std::string>(entry.at("source").at("path"));
    v.initPrologue = field(entry, "init_prologue");
    v.initEphemeral = field(entry, "init_ephemeral");
    v.initRemoteStatic = field(entry, "init_remote_static");
    v.respPrologue = field(entry, "resp_prologue");
    v.respStatic = field(entry, "resp_static");
    v.respEphemeral = field(entry, "resp_ephemeral");
    v.handshakeHash = field(entry, "handshake_hash");
    for (const auto& message : entry.at("messages").as_array()) {
      v.messages.push_back({field(message.as_object(), "payload"), field(message.as_object(), "ciphertext")});
    }
    vectors.push_back(std::move(v));
  }
  return vectors;
}

// Returns an empty pair after a recorded failure, so the test carries on and its later comparisons
// fail as well.
KeyPair keyPair(ByteView privateKey) {
  auto pair = keyPairFromPrivate(privateKey);
  EXPECT_TRUE(pair) << pair.error().message();
  return pair ? *pair : KeyPair{};
}

// The vectors are parsed once for the whole suite and handed out as const, so no test can change
// what the next one sees.
class NkVectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vectors_ = new std::vector<Vector>(loadVectors()); }
  // The pointer is set to null before the vectors go, so it never refers to freed memory.
  static void TearDownTestSuite() { delete std::exchange(vectors_, nullptr); }
  static const std::vector<Vector>& vectors() { return *vectors_; }

 private:
  static inline std::vector<Vector>* vectors_ = nullptr;
};

TEST_F(NkVectors, AllThreeEntriesAreThere) {
  // The role tests loop over whatever was loaded, so missing entries would let them pass
  // unnoticed. Four messages mean the handshake and at least one transport message each way.
  ASSERT_EQ(vectors().size(), 3u);
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.source);
    EXPECT_GE(v.messages.size(), 4u);
  }
}

TEST_F(NkVectors, InitiatorRole) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.source);
    const KeyPair ephemeral = keyPair(v.initEphemeral);
    // nkInitiate takes its ephemeral from the shared source and not as an argument, so the source
    // is pinned. `ephemeral` is declared first because the lambda refers to it and must go before
    // it.
    test::ScopedKeySource fixed([&]() -> Result<KeyPair> { return ephemeral; });

    auto initiation = nkInitiate(v.initPrologue, v.initRemoteStatic, v.messages[0].payload);
    ASSERT_TRUE(initiation) << initiation.error().message();
    EXPECT_EQ(hex(initiation->message), hex(v.messages[0].ciphertext)) << "first handshake message";

    // The handshake reply is message 1. finish turns it into the two transport states and spends
    // the initiation.
    auto result = std::move(initiation->finish)(v.messages[1].ciphertext);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(hex(result->responderPayload), hex(v.messages[1].payload)) << "responder's payload";
    if (!v.handshakeHash.empty()) {
      EXPECT_EQ(hex(result->handshakeHash), hex(v.handshakeHash)) << "handshake hash";
    }

    // Transport messages alternate, the initiator first: it sends with the first state, receives with the second.
    for (std::size_t i = 2; i < v.messages.size(); ++i) {
      SCOPED_TRACE("transport message " + std::to_string(i));
      const Message& m = v.messages[i];
      // Order matters, as each state counts its own messages: message 2 is counter 0 of the first
      // state, message 3 counter 0 of the second, message 4 counter 1 of the first.
      if (i % 2 == 0) {
        EXPECT_EQ(hex(result->first.seal({}, m.payload)), hex(m.ciphertext));
      } else {
        auto opened = result->second.open({}, m.ciphertext);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(hex(*opened), hex(m.payload));
      }
    }
  }
}

TEST_F(NkVectors, ResponderRole) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.source);
    // The responder gets its ephemeral as an argument, so no key source is replaced here. It reads
    // message 0 and must produce message 1 exactly.
    auto result = nkRespond(v.respPrologue, keyPair(v.respStatic), keyPair(v.respEphemeral),
                            v.messages[0].ciphertext, v.messages[1].payload);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(hex(result->initiatorPayload), hex(v.messages[0].payload)) << "initiator's payload";
    EXPECT_EQ(hex(result->reply), hex(v.messages[1].ciphertext)) << "handshake reply";
    if (!v.handshakeHash.empty()) {
      EXPECT_EQ(hex(result->handshakeHash), hex(v.handshakeHash)) << "handshake hash";
    }

    for (std::size_t i = 2; i < v.messages.size(); ++i) {
      SCOPED_TRACE("transport message " + std::to_string(i));
      const Message& m = v.messages[i];
      // The mirror image of the initiator: what it sealed with the first state is opened with the
      // first here, and replies are sealed with the second.
      if (i % 2 == 0) {
        auto opened = result->first.open({}, m.ciphertext);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(hex(*opened), hex(m.payload));
      } else {
        EXPECT_EQ(hex(result->second.seal({}, m.payload)), hex(m.ciphertext));
      }
    }
  }
}

}  // namespace
}  // namespace quill::noise
