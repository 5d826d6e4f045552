/*
 * Checks the server's side of the WebSocket handshake and framing on plain strings, with no socket
 * involved. The handshake cases start from one acceptable request built by Upgrade, change a
 * header or two, and compare the refusal that CheckHandshake returns. The writing side is compared
 * with expected bytes spelled out by hand. The reading side goes the other way: ClientFrame
 * encodes what a client would send, Read feeds it to a ClientFrameReader in small pieces, and the
 * kinds of the results are compared.
 */
#include "app/web/ws_protocol.h"

#include <gtest/gtest.h>

namespace web {
namespace {

// Starts from a request that passes the handshake, so a case names only what differs. Removals run
// before overrides: a header listed in both ends up present, with the value from `extra`.
http::Request Upgrade(std::initializer_list<std::pair<const char*, const char*>> extra,
                      std::initializer_list<const char*> without = {}) {
  http::Request r;
  r.method = "GET";
  r.path = "/ws";
  r.headers.Add("Host", "127.0.0.1:8080");
  r.headers.Add("Upgrade", "websocket");
  r.headers.Add("Connection", "Upgrade");
  r.headers.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  r.headers.Add("Sec-WebSocket-Version", "13");
  r.headers.Add("Origin", "http://127.0.0.1:8080");
  for (const char* name : without) r.headers.Del(name);
  for (const auto& [name, value] : extra) r.headers.Set(name, value);
  return r;
}

TEST(HandshakeTest, RefusalsInOrder) {
  struct Case {
    const char* what;
    http::Request req;
    int status;  // 0: accepted
    std::string_view text;
    bool originPasses = true;  // The server's Origin policy lets it through.
  };
  // These two requests are built apart because the lists of Upgrade cannot express them: the
  // version is a field and not a header, and an override replaces a value where this case needs a
  // second one.
  http::Request http10 = Upgrade({});
  http10.version = 10;
  http::Request twoOrigins = Upgrade({});
  // The first Origin stays acceptable, so the expected 403 comes only if the values after the
  // first are looked at too.
  twoOrigins.headers.Add("Origin", "null");
  const Case cases[] = {
      {"good", Upgrade({}), 0, ""},
      {"tokens in any case", Upgrade({{"Upgrade", "WebSocket"}, {"Connection", "keep-alive, UPGRADE"}}), 0, ""},
      {"no Upgrade", Upgrade({}, {"Upgrade"}), 400, kErrNotWebSocket},
      {"Upgrade h2c", Upgrade({{"Upgrade", "h2c"}}), 400, kErrNotWebSocket},
      {"Connection keep-alive", Upgrade({{"Connection", "keep-alive"}}), 400, kErrNotWebSocket},
      {"Connection upgrades", Upgrade({{"Connection", "upgrades"}}), 400, kErrNotWebSocket},
      {"HTTP/1.0", http10, 400, kErrNotWebSocket},
      // Each check runs before the later ones: no key and no Origin is a key error.
      {"no key", Upgrade({}, {"Sec-WebSocket-Key", "Origin"}), 400, kErrBadChallenge},
      {"blank key", Upgrade({{"Sec-WebSocket-Key", "  "}}), 400, kErrBadChallenge},
      {"version 8", Upgrade({{"Sec-WebSocket-Version", "8"}}), 400, kErrBadVersion},
      {"no version", Upgrade({}, {"Sec-WebSocket-Version", "Origin"}), 400, kErrBadVersion},
      {"no Origin", Upgrade({}, {"Origin"}), 403, ""},
      {"Origin null", Upgrade({{"Origin", "null"}}), 403, ""},
      {"Origin not a URI", Upgrade({{"Origin", "example.org"}}), 403, ""},
      {"Origin not a URI either", Upgrade({{"Origin", "1a:b"}}), 403, ""},
      {"second Origin null", twoOrigins, 403, ""},
      {"two sub-protocols", Upgrade({{"Sec-WebSocket-Protocol", "a, b"}}), 400, ""},
      // The policy's refusal is step 4's: before the sub-protocol count.
      {"refused Origin", Upgrade({{"Origin", "http://evil.example"}}), 403, "", false},
      {"refused Origin, two sub-protocols",
       Upgrade({{"Origin", "http://evil.example"}, {"Sec-WebSocket-Protocol", "a, b"}}), 403, "", false},
      {"refused Origin after a version error", Upgrade({{"Sec-WebSocket-Version", "8"}}), 400, kErrBadVersion, false},
      {"app scheme let through", Upgrade({{"Origin", "app://bundle"}}), 0, ""},
  };
  for (const Case& c : cases) {
    // The old value must be gone after an accepted request that offers no sub-protocol, so a
    // caller can reuse its string. After a refusal the string is not checked.
    std::string protocol = "stale";
    auto refusal = CheckHandshake(c.req, c.originPasses, &protocol);
    if (c.status == 0) {
      EXPECT_FALSE(refusal) << c.what;
      EXPECT_EQ("", protocol) << c.what;
      continue;
    }
    // Stops the test here, since the lines below dereference the refusal.
    ASSERT_TRUE(refusal) << c.what;
    EXPECT_EQ(c.status, refusal->status) << c.what;
    EXPECT_EQ(c.text, refusal->text) << c.what;
    // Only the version refusal carries an extra header, which tells the client the version to use.
    // The cases are told apart by their text, so the 403 rows expect an empty header.
    EXPECT_EQ(c.text == kErrBadVersion ? "Sec-WebSocket-Version: 13" : "", refusal->extraHeader) << c.what;
  }
}

TEST(HandshakeTest, OneSubProtocolIsEchoed) {
  std::string protocol;
  // Spaces around the offered name are trimmed before it is stored: " events " comes back as
  // "events".
  EXPECT_FALSE(CheckHandshake(Upgrade({{"Sec-WebSocket-Protocol", " events "}}), true, &protocol));
  EXPECT_EQ("events", protocol);
  // The accept value is passed in ready-made, so this pins only the header order, the sub-protocol
  // line and the closing blank line.
  EXPECT_EQ(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: events\r\n\r\n",
      SwitchingProtocolsBytes("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", protocol));
}

TEST(HandshakeTest, RefusalBytes) {
  // The text becomes the body after the blank line. With an empty extra header no line is written
  // for it, and with an empty text the reply ends at the blank line, as the 403 below shows.
  EXPECT_EQ("HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\nmissing or bad WebSocket Version",
            RefusalBytes({400, "Sec-WebSocket-Version: 13", kErrBadVersion}));
  EXPECT_EQ("HTTP/1.1 403 Forbidden\r\n\r\n", RefusalBytes({403, "", ""}));
}

TEST(FrameTest, ServerFramesUseTheShortestLength) {
  struct Case {
    size_t size;
    std::string head;
  };
  // Sizes sit on both sides of each change of form: up to 125 the second byte is the length, 126
  // there announces two length bytes, and 127 announces eight, highest byte first. So 65536
  // (0x10000) ends in 01 00 00. Heads that contain zero bytes need an explicit string length, or
  // they would be cut at the first zero.
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendFrame(out, Opcode::kText, std::string(c.size, 'x'));
    EXPECT_EQ(c.head, out.substr(0, c.head.size())) << c.size;
    EXPECT_EQ(c.head.size() + c.size, out.size()) << c.size;
  }
  std::string close;
  AppendCloseFrame(close, kCloseTooBig);
  // The code travels as two bytes, high byte first: 0x03f1 is 1009. Code 0 stands for no code and
  // gives an empty payload, as checked next.
  EXPECT_EQ("\x88\x02\x03\xf1", close);
  close.clear();
  AppendCloseFrame(close, 0);
  EXPECT_EQ(std::string("\x88\x00", 2), close);
}

// A frame as a client sends it: masked unless told otherwise.
std::string ClientFrame(uint8_t first, std::string_view payload, bool masked = true, int lengthBytes = -1) {
  // The first byte holds the final-fragment bit (0x80) and the opcode: 0x81 is a whole text
  // message, 0x01 opens a fragmented one, 0x00 continues it and 0x80 ends it.
  std::string f(1, static_cast<char>(first));
  const uint64_t n = payload.size();
  // A negative value picks the shortest form: 125 bytes need no extra length bytes, 126 need two,
  // 65536 need eight. Passing 8 with an empty payload gives a header whose length bytes a test can
  // then overwrite.
  if (lengthBytes < 0) lengthBytes = n < 126 ? 0 : n <= 0xffff ? 2 : 8;
  const char maskBit = masked ? '\x80' : '\0';
  if (lengthBytes == 0) {
    f += static_cast<char>(maskBit | static_cast<char>(n));
  } else {
    f += static_cast<char>(maskBit | (lengthBytes == 2 ? 126 : 127));
    // Highest byte first: a length of 300 (0x012c) is written as 01 2c.
    for (int i = lengthBytes - 1; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  if (masked) f.append(key, 4);
  // The key repeats every four payload bytes, counted from the start of the payload, so a reader
  // fed in pieces has to keep its place in the key.
  for (size_t i = 0; i < n; ++i) f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

using Kind = ClientFrameReader::Kind;

// Feeds `bytes` in pieces of `step` and collects every result but kNeedMore,
// stopping after a violation.
std::vector<ClientFrameReader::Result> Read(const std::string& bytes, size_t step, uint64_t max = 1 << 20) {
  ClientFrameReader reader(max);
  std::vector<ClientFrameReader::Result> out;
  std::string held;
  for (size_t pos = 0; pos < bytes.size(); pos += step) {
    held += bytes.substr(pos, step);
    std::string_view in(held);
    // One piece can complete several frames, so the reader is asked again until it wants more
    // bytes.
    for (;;) {
      auto r = reader.Next(&in);
      if (r.kind == Kind::kNeedMore) break;
      out.push_back(r);
      if (r.kind == Kind::kProtocolError || r.kind == Kind::kTooBig) return out;
    }
    // Next moves the front of `in` past what it used, and the rest must be offered again with the
    // next piece. With 10 bytes held and 3 left in the view, 7 are erased. The view points into
    // `held`, so the erase has to wait until the loop is done with it.
    held.erase(0, held.size() - in.size());
  }
  return out;
}

std::vector<Kind> Kinds(const std::vector<ClientFrameReader::Result>& results) {
  std::vector<Kind> kinds;
  for (const auto& r : results) kinds.push_back(r.kind);
  return kinds;
}

TEST(FrameTest, ReadsFramesFedInAnyPieces) {
  // A ping, a pong, a message in three fragments with a ping between them,
  // then a one-frame binary message.
  const std::string stream = ClientFrame(0x89, "hello") + ClientFrame(0x8a, "") + ClientFrame(0x01, "ab") +
                             ClientFrame(0x89, std::string(125, 'p')) + ClientFrame(0x00, std::string(300, 'c')) +
                             ClientFrame(0x80, "d") + ClientFrame(0x82, std::string(70000, 'b'));
  // Step 1 splits every header, length and key. At 4096 the first piece holds the six small frames
  // and the start of the 70000-byte one.
  for (size_t step : {size_t{1}, size_t{3}, size_t{7}, size_t{4096}, stream.size()}) {
    auto results = Read(stream, step);
    // The three fragments yield one kMessage, after the ping that arrived between them.
    EXPECT_EQ((std::vector<Kind>{Kind::kPing, Kind::kPong, Kind::kPing, Kind::kMessage, Kind::kMessage}),
              Kinds(results))
        << step;
    if (results.size() == 5) {
      EXPECT_EQ("hello", results[0].payload);
      EXPECT_EQ(std::string(125, 'p'), results[2].payload);
    }
  }
}

TEST(FrameTest, CloseFrames) {
  struct Case {
    const char* what;
    std::string payload;
    Kind kind;
    uint16_t code;
  };
  // Codes are two bytes, high byte first: 0x03e8 is 1000 and 0x0fa0 is 4000. An empty payload is
  // valid and reads as code 0, but a single byte cannot hold a code and is an error.
  const Case cases[] = {
      {"no code", "", Kind::kClose, 0},
      {"normal", std::string("\x03\xe8", 2), Kind::kClose, 1000},
      {"with a reason", std::string("\x03\xe9") + "bye", Kind::kClose, 1001},
      {"application code", std::string("\x0f\xa0", 2), Kind::kClose, 4000},
      {"one byte", std::string("\x03", 1), Kind::kProtocolError, 0},
      {"1005 is never sent", std::string("\x03\xed", 2), Kind::kProtocolError, 0},
      {"999", std::string("\x03\xe7", 2), Kind::kProtocolError, 0},
      {"5000", std::string("\x13\x88", 2), Kind::kProtocolError, 0},
  };
  for (const Case& c : cases) {
    auto results = Read(ClientFrame(0x88, c.payload), 1);
    ASSERT_EQ(1u, results.size()) << c.what;
    EXPECT_EQ(c.kind, results[0].kind) << c.what;
    EXPECT_EQ(c.code, results[0].code) << c.what;
  }
}

TEST(FrameTest, Violations) {
  struct Case {
    const char* what;
    std::string bytes;
    // Set for a missing mask alone, so that this violation can be told from the others, which
    // share its kind.
    bool unmasked;
  };
  // In the last row, offset 2 is the highest of the eight length bytes, after the opcode byte and
  // the byte holding 127.
  const Case cases[] = {
      {"unmasked", ClientFrame(0x81, "hi", false), true},
      {"reserved bit", ClientFrame(0xc1, "hi"), false},
      {"unknown data opcode", ClientFrame(0x83, "hi"), false},
      {"unknown control opcode", ClientFrame(0x8b, "hi"), false},
      {"fragmented ping", ClientFrame(0x09, "hi"), false},
      {"ping over 125 bytes", ClientFrame(0x89, std::string(126, 'x')), false},
      {"continuation first", ClientFrame(0x80, "hi"), false},
      {"new message inside a fragmented one", ClientFrame(0x01, "a") + ClientFrame(0x81, "b"), false},
      {"length with its top bit set", ClientFrame(0x82, "", true, 8).replace(2, 1, "\x80"), false},
  };
  for (const Case& c : cases) {
    auto results = Read(c.bytes, 1);
    ASSERT_FALSE(results.empty()) << c.what;
    EXPECT_EQ(Kind::kProtocolError, results.back().kind) << c.what;
    EXPECT_EQ(c.unmasked, results.back().unmasked) << c.what;
  }
}

TEST(FrameTest, MessageSizeLimitCountsEveryFragment) {
  // The limit is inclusive: 1000 bytes pass and 1001 do not. The fragments of 600 and 401 bytes
  // each fit, but their sum of 1001 is refused.
  constexpr uint64_t kMax = 1000;
  EXPECT_EQ(std::vector<Kind>{Kind::kMessage}, Kinds(Read(ClientFrame(0x81, std::string(kMax, 'x')), 4096, kMax)));
  EXPECT_EQ(std::vector<Kind>{Kind::kTooBig}, Kinds(Read(ClientFrame(0x81, std::string(kMax + 1, 'x')), 4096, kMax)));
  EXPECT_EQ(std::vector<Kind>{Kind::kTooBig},
            Kinds(Read(ClientFrame(0x01, std::string(600, 'x')) + ClientFrame(0x80, std::string(401, 'x')), 4096,
                       kMax)));
  // A huge message is refused on its header alone, before its payload.
  std::string header = ClientFrame(0x82, "", true, 8);
  // The length fills bytes 2 to 9, so byte 6 counts units of 2^24, and 0x10 of them make the
  // announced size.
  header[6] = '\x10';  // 2^28 bytes announced
  EXPECT_EQ(std::vector<Kind>{Kind::kTooBig}, Kinds(Read(header, 1, kMax)));
}

}  // namespace
}  // namespace web
