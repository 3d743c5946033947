// Friend messages: the send request decoder, and the message handlers
// against the private test database.
#include <gtest/gtest.h>

#include "client/messages.h"
#include "codec/testing/record_encoder.h"
#include "codec/testing/sample_records.h"
#include "db/friend_messages.h"
#include "handler_fixture.h"
#include "protocol/command_codes.h"

namespace {

using codec::testing::ChunkList;

// The string's bytes, without a terminating zero.
std::vector<uint8_t> TextBytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// ---- DecodeFndMsg ----

TEST(DecodeFndMsg, SplitFormFromVersion300) {
  // Version 300 reads the split form: every field comes back as sent, with extzip true returned as
  // 1.
  FndMsgRequest request;
  request.recipient = 42;
  request.text = "hello";
  request.ext = {1, 2, 3, 4};
  request.exttype = 8;
  request.extzip = true;
  request.extorgsize = 99;
  request.client_key = 0x1122334455667788;
  std::optional<FndMsg> msg = DecodeFndMsg(MakeSendFndMsg(request), 300);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->recipient, 42);
  EXPECT_EQ(msg->text, "hello");
  EXPECT_EQ(msg->ext, request.ext);
  EXPECT_EQ(msg->exttype, 8);
  EXPECT_EQ(msg->extzip, 1);
  EXPECT_EQ(msg->extorgsize, 99);
  EXPECT_EQ(msg->client_key, 0x1122334455667788);
}

TEST(DecodeFndMsg, SplitFormRefusals) {
  // Builds a split-form body in which only the text, extorgsize and extension are set.
  auto with = [](std::string text, int32_t extorgsize, std::vector<uint8_t> ext = {}) {
    FndMsgRequest r;
    r.text = std::move(text);
    r.extorgsize = extorgsize;
    r.ext = std::move(ext);
    return MakeSendFndMsg(r);
  };
  std::vector<uint8_t> cut = with("hello", 0);
  // 16 head bytes plus 5 text bytes plus 7 gives 28, one byte short of the 8-byte key that should
  // follow.
  cut.resize(16 + 5 + 7);  // the key is one byte short
  const struct {
    const char* what;
    std::vector<uint8_t> body;
    bool accepted;
  } cases[] = {
      {"text of 4095 bytes", with(std::string(4095, 'x'), 0), true},
      {"text of 4096 bytes", with(std::string(4096, 'x'), 0), false},
      {"negative extorgsize", with("a", -1 - 1), false},
      {"extorgsize 67,108,863", with("a", 67108863, {1}), true},
      {"extorgsize 67,108,864", with("a", 67108864, {1}), false},
      {"body shorter than its text and key", cut, false},
      {"shorter than the head", std::vector<uint8_t>(15), false},
  };
  // Text is accepted up to 4095 bytes, and extorgsize must be non-negative and below 67,108,864
  // (64 MiB); the cases probe -2 and both sides of each limit.
  for (const auto& c : cases) EXPECT_EQ(DecodeFndMsg(c.body, 300).has_value(), c.accepted) << c.what;
}

TEST(DecodeFndMsg, ExtensionBytesOnlyWithAnOriginalSize) {
  // With extorgsize 0 the decoder keeps the message but drops its three extension bytes.
  FndMsgRequest r;
  r.text = "t";
  r.ext = {9, 9, 9};
  r.extorgsize = 0;
  std::optional<FndMsg> msg = DecodeFndMsg(MakeSendFndMsg(r), 300);
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg->ext.empty());
}

TEST(DecodeFndMsg, OlderClientsCarryTheTextInTheContainer) {
  // Versions below 300 send a typed container. A type-6 chunk at the front becomes the text; one
  // remaining chunk becomes the extension with its own type, several stay together as a type-100
  // chunk list, and when the text is not first the whole container is the extension and the text
  // is empty.
  const std::vector<uint8_t> text = TextBytes("hi there");
  const std::vector<uint8_t> mark = codec::testing::SampleRecord(codec::kTypeMark);
  const std::vector<uint8_t> label = codec::testing::SampleRecord(codec::kTypeLabel);
  const struct {
    const char* what;
    int32_t type;
    std::vector<uint8_t> container;
    std::string text;
    int32_t exttype;
    std::vector<uint8_t> ext;
  } cases[] = {
      {"the text alone", codec::kTypeText, text, "hi there", 0, {}},
      {"text and one object", 100, ChunkList({{6, text}, {7, mark}}), "hi there", 7, mark},
      {"text and two objects", 100, ChunkList({{6, text}, {7, mark}, {26, label}}), "hi there", 100,
       ChunkList({{7, mark}, {26, label}})},
      {"no text first: the container stays", 100, ChunkList({{7, mark}, {6, text}}), "", 100,
       ChunkList({{7, mark}, {6, text}})},
      {"a long text is cut",
       codec::kTypeText,
       TextBytes(std::string(5000, 'y')),
       std::string(4095, 'y'),
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In every legacy case the extension's original size is its own length, and extzip is 0.
    std::optional<FndMsg> msg = DecodeFndMsg(MakeLegacySendFndMsg(7, c.type, c.container, 1234), 299);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->recipient, 7);
    EXPECT_EQ(msg->text, c.text);
    EXPECT_EQ(msg->exttype, c.exttype);
    EXPECT_EQ(msg->ext, c.ext);
    EXPECT_EQ(msg->extorgsize, int32_t(c.ext.size()));
    EXPECT_EQ(msg->extzip, 0);
    EXPECT_EQ(msg->client_key, 1234);
  }
  std::vector<uint8_t> body = MakeLegacySendFndMsg(7, 42, TextBytes("x"), 0);
  EXPECT_FALSE(DecodeFndMsg(body, 0)) << "a first object that does not decode refuses the message";
  body = MakeLegacySendFndMsg(7, 6, TextBytes("x"), 0);
  body[12] = 100;  // a container longer than the body
  EXPECT_FALSE(DecodeFndMsg(body, 0));
}

// ---- handlers ----

constexpr int64_t kAlice = 501, kBob = 502;

// Adds private copies of msgnew and msgext to the base fixture's account tables, so stored
// messages are also seen only by this test.
class MessageHandlers : public DbHandlerTest {
 protected:
  void SetUp() override {
    DbHandlerTest::SetUp();
    if (HasFatalFailure()) return;
    // The same head swap as the base SetUp, applied to the two message tables only.
    for (const SchemaTable& table : SchemaTables()) {
      const std::string_view name = table.name;  // compare the text, not the pointer
      if (name != "msgnew" && name != "msgext") continue;
      for (std::string statement : table.statements) {
        if (statement.rfind("create table ", 0) == 0) statement.replace(0, 13, "create temporary table ");
        ASSERT_TRUE(db_.Query(statement)) << statement << ": " << db_.Error();
      }
    }
  }

  // Sends a version-300 split-form request; the admin id logs in as a console, and every other id
  // logs in as a user.
  DbReply Send(int64_t from, const FndMsgRequest& request, uint32_t now = 2000000000) {
    std::vector<uint8_t> body = MakeSendFndMsg(request);
    DbRequest r = Request(CMD_SEND_FND_MSG, body.data(), body.size(), from,
                          from == kAdminMyId ? kLoginAdmin : kLoginUser);
    r.client_version = 300;
    r.now = now;
    return Run(r);
  }
  int64_t SendText(int64_t from, int64_t to, const std::string& text, uint32_t now = 2000000000) {
    FndMsgRequest request;
    request.recipient = to;
    request.text = text;
    DbReply reply = Send(from, request, now);
    EXPECT_EQ(reply.packets.size(), 1u);
    // The reply holds three int64 values, and the third is the new message id; a missing packet
    // gives 0.
    return reply.packets.empty() ? 0 : Records<int64_t>(reply.packets[0]).at(2);
  }
  DbReply As(int64_t me, uint16_t cmd, const std::vector<uint8_t>& body, int32_t param = 0) {
    // `param` carries each command's extra number, such as the since time of CMD_GET_SRV_MSG.
    DbRequest r = Request(cmd, body.data(), body.size(), me, me == kAdminMyId ? kLoginAdmin : kLoginUser);
    r.param = param;
    return Run(r);
  }
  std::vector<MessageRecord> Messages(const DbReply& reply, uint16_t cmd) {
    std::vector<MessageRecord> out;
    for (const ReplyPacket& p : reply.packets) {
      EXPECT_EQ(p.cmd, cmd);
      // Every message packet must be enciphered and compressed; a body that does not parse fails
      // the test and is left out.
      EXPECT_EQ(p.flags, kFlagEnciphered | kFlagCompressed);
      std::optional<MessageRecord> record = ParseMessageRecord(p.body);
      EXPECT_TRUE(record);
      if (record) out.push_back(*record);
    }
    return out;
  }
  template <typename T>
  static std::vector<uint8_t> Bytes(const T& value) {
    // The value's raw bytes: an int64_t gives 8 and an int32_t gives 4, which the console
    // read-marking check relies on.
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    return {p, p + sizeof value};
  }
};

TEST_F(MessageHandlers, MessageToOneselfIsStoredReadAndNotPushed) {
  // Alice is online, yet a message to herself is neither pushed nor broadcast, and it is stored
  // already read. The quote and backslash check that the text is escaped on the way in and read
  // back as sent.
  effects_.online = {kAlice};
  FndMsgRequest request;
  request.recipient = kAlice;
  request.text = "note to self 'quoted' \\";
  request.client_key = 77;
  DbReply reply = Send(kAlice, request);
  ASSERT_EQ(reply.packets.size(), 1u);
  EXPECT_EQ(reply.packets[0].cmd, CMD_SEND_FND_MSG_REPLY);
  EXPECT_EQ(reply.packets[0].param, 1);
  // The answer is the recipient, the client key, then the new message id.
  std::vector<int64_t> answer = Records<int64_t>(reply.packets[0]);
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0], kAlice);
  EXPECT_EQ(answer[1], 77);
  EXPECT_GT(answer[2], 0);
  EXPECT_TRUE(effects_.pushed.empty());
  EXPECT_TRUE(effects_.broadcasts.empty());
  const std::string id = std::to_string(answer[2]);
  EXPECT_EQ(Number("select readflag from msgnew where msgid=" + id), 1);
  EXPECT_EQ(Number("select type from msgnew where msgid=" + id), kFriendMsgType);
  SqlRows rows(db_, "select msg from msgnew where msgid=" + id);
  for (const SqlRow& row : rows) EXPECT_EQ(row.Str(0), request.text);
}

TEST_F(MessageHandlers, OnlineRecipientGetsItAtOnceAndOfflineOneFetchesLater) {
  // Bob is online, so the message is pushed at once with Alice as sender and its send time, unread
  // and with inline_ext set.
  effects_.online = {kBob};
  int64_t first = SendText(kAlice, kBob, "are you there?", 2000000001);
  ASSERT_EQ(effects_.pushed.size(), 1u);
  const auto& pushed = effects_.pushed[0];
  EXPECT_EQ(pushed.to, kBob);
  EXPECT_EQ(pushed.cmd, CMD_SRV_MSG);
  EXPECT_EQ(pushed.flags, kFlagEnciphered | kFlagCompressed);
  std::optional<MessageRecord> record = ParseMessageRecord(pushed.body);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->head.msgid, first);
  EXPECT_EQ(record->head.other, kAlice);
  EXPECT_EQ(record->head.time, 2000000001u);
  EXPECT_EQ(record->head.readflag, 0);
  EXPECT_EQ(record->head.sent_by_me, 0);
  EXPECT_EQ(record->head.inline_ext, 1);
  EXPECT_EQ(record->text, "are you there?");

  // With nobody online, the second message is only stored.
  effects_.online.clear();
  int64_t second = SendText(kAlice, kBob, "later then", 2000000002);
  EXPECT_EQ(effects_.pushed.size(), 1u) << "an offline recipient gets nothing now";

  // Bob fetches: both unread, oldest first, and Alice's own view shows them as sent.
  std::vector<MessageRecord> bob = Messages(As(kBob, CMD_GET_SRV_MSG, {}, 2000000000), CMD_SRV_MSG);
  ASSERT_EQ(bob.size(), 2u);
  EXPECT_EQ(bob[0].head.msgid, first);
  EXPECT_EQ(bob[1].head.msgid, second);
  EXPECT_EQ(bob[1].text, "later then");
  EXPECT_EQ(bob[1].head.readflag, 0);
  // A since of 0 also returns the sender's own copies, marked as sent and read.
  std::vector<MessageRecord> alice = Messages(As(kAlice, CMD_GET_SRV_MSG, {}, 0), CMD_SRV_MSG);
  ASSERT_EQ(alice.size(), 2u);
  EXPECT_EQ(alice[0].head.msgid, second) << "sent messages come newest first";
  EXPECT_EQ(alice[0].head.other, kBob);
  EXPECT_EQ(alice[0].head.sent_by_me, 1);
  EXPECT_EQ(alice[0].head.readflag, 1);
  EXPECT_TRUE(Messages(As(kBob, CMD_GET_SRV_MSG, {}, 2000000002), CMD_SRV_MSG).empty())
      << "since is exclusive";

  // Only the owner can mark a message read; then it comes back as read.
  As(kAlice, CMD_COMP_SET_SRV_MSG_READ, Bytes(first));
  // Alice is only the sender, so her request leaves readflag at 0.
  EXPECT_EQ(Number("select readflag from msgnew where msgid=" + std::to_string(first)), 0);
  As(kBob, CMD_COMP_SET_SRV_MSG_READ, Bytes(first));
  EXPECT_EQ(Number("select readflag from msgnew where msgid=" + std::to_string(first)), 1);
  // After the mark, unread messages sort before read ones, so the second message now leads.
  bob = Messages(As(kBob, CMD_GET_SRV_MSG, {}, 0), CMD_SRV_MSG);
  ASSERT_EQ(bob.size(), 2u);
  EXPECT_EQ(bob[0].head.msgid, second) << "unread first";
  EXPECT_EQ(bob[1].head.msgid, first);
  EXPECT_EQ(bob[1].head.readflag, 1);
}

TEST_F(MessageHandlers, MessageToTheServerReachesTheConsolesAndIsCounted) {
  // Messages to kServerMsgOwner reach the consoles as broadcasts, one per send, whoever sends
  // them.
  FndMsgRequest request;
  request.recipient = kServerMsgOwner;
  request.text = "help";
  request.client_key = 0x5A5A;
  ASSERT_EQ(Send(kAlice, request).packets.size(), 1u);
  ASSERT_EQ(Send(kAlice, request).packets.size(), 1u);
  ASSERT_EQ(Send(kBob, request).packets.size(), 1u);
  ASSERT_EQ(effects_.broadcasts.size(), 3u);
  const auto& broadcast = effects_.broadcasts[0];
  EXPECT_EQ(broadcast.cmd, CMD_SRV_MSG);
  EXPECT_EQ(broadcast.flags, kFlagEnciphered | kFlagCompressed);
  std::optional<MessageRecord> record = ParseMessageRecord(broadcast.body);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->head.msgid, 0x5A5A) << "the consoles' copy carries the client key";
  EXPECT_EQ(record->head.other, kAlice);

  // Reads the console's unread count per sender; the reply param must equal the number of senders
  // listed.
  auto counts = [&] {
    DbReply reply = As(kAdminMyId, CMD_ADMIN_UNREAD_MSGS, {});
    EXPECT_EQ(reply.packets.size(), 1u);
    std::map<int64_t, int32_t> out;
    if (reply.packets.empty()) return out;
    EXPECT_EQ(reply.packets[0].cmd, CMD_ADMIN_UNREAD_MSGS_REPLY);
    for (const tagUnreadCount& c : Records<tagUnreadCount>(reply.packets[0])) out[c.sender] = c.unread;
    EXPECT_EQ(reply.packets[0].param, int32_t(out.size()));
    return out;
  };
  // Alice sent two and Bob one; marking Alice's messages read with a 4-byte id leaves only Bob's
  // count.
  EXPECT_EQ(counts(), (std::map<int64_t, int32_t>{{kAlice, 2}, {kBob, 1}}));
  As(kAdminMyId, CMD_ADMIN_SET_MSGS_READ, Bytes(int32_t(kAlice)));
  EXPECT_EQ(counts(), (std::map<int64_t, int32_t>{{kBob, 1}}));
  As(kAdminMyId, CMD_ADMIN_SET_MSGS_READ, Bytes(int64_t(kBob)));  // not 4 bytes: nothing happens
  EXPECT_EQ(counts(), (std::map<int64_t, int32_t>{{kBob, 1}}));
}

TEST_F(MessageHandlers, ExtensionInlineBelow4196Bytes) {
  const struct {
    size_t ext_bytes;
    bool inline_ext;
  } cases[] = {{4195 - 3, true}, {4196 - 3, false}};  // with the 3-byte text
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext_bytes + 3);
    FndMsgRequest request;
    request.recipient = kBob;
    request.text = "map";
    request.ext.assign(c.ext_bytes, 0x3C);
    request.exttype = 8;
    request.extorgsize = 12345;
    ASSERT_EQ(Send(kAlice, request).packets.size(), 1u);
    std::vector<MessageRecord> got = Messages(As(kBob, CMD_GET_SRV_MSG, {}, 0), CMD_SRV_MSG);
    ASSERT_FALSE(got.empty());
    const MessageRecord& m = got.front();  // the only unread one
    EXPECT_EQ(m.head.extid, m.head.msgid);
    EXPECT_EQ(m.head.exttype, 8);
    EXPECT_EQ(m.head.extsize, int32_t(c.ext_bytes));
    EXPECT_EQ(m.head.extorgsize, 12345);
    EXPECT_EQ(m.head.inline_ext, c.inline_ext ? 1 : 0);
    EXPECT_EQ(m.ext, c.inline_ext ? request.ext : std::vector<uint8_t>{});
    // Marking each message read keeps the next case's message at the front of Bob's unread list.
    As(kBob, CMD_COMP_SET_SRV_MSG_READ, Bytes(m.head.msgid));
  }
  // exttype 0 with extension bytes: their length is kept, no msgext row.
  FndMsgRequest untyped;
  untyped.recipient = kBob;
  untyped.text = "x";
  untyped.ext = {1, 2, 3};
  DbReply reply = Send(kAlice, untyped);
  ASSERT_EQ(reply.packets.size(), 1u);
  const std::string id = std::to_string(Records<int64_t>(reply.packets[0]).at(2));
  EXPECT_EQ(Number("select extsize from msgnew where msgid=" + id), 3);
  EXPECT_EQ(Number("select count(*) from msgext where msgid=" + id), 0);
}

TEST_F(MessageHandlers, ExtensionDownload) {
  // 300000 zipped bytes are sent, then downloaded by both the recipient and the sender.
  FndMsgRequest request;
  request.recipient = kBob;
  request.text = "big";
  request.extzip = true;
  request.exttype = 20;
  request.extorgsize = 900000;
  // i * 7 wraps within a byte, so the bytes vary and a shifted copy would not compare equal.
  for (int i = 0; i < 300000; ++i) request.ext.push_back(uint8_t(i * 7));
  DbReply sent = Send(kAlice, request);
  ASSERT_EQ(sent.packets.size(), 1u);
  const int64_t msgid = Records<int64_t>(sent.packets[0]).at(2);
  const int32_t length = int32_t(request.ext.size());

  for (int64_t who : {kBob, kAlice}) {
    // Request id 31 comes back as both param and request_id; the reply is enciphered but not
    // compressed, and its body is the request head followed by every extension byte.
    DbReply reply = As(who, CMD_GET_FND_EXT_MSG, MakeExtRequest(msgid, 31, length));
    ASSERT_EQ(reply.packets.size(), 1u) << who;
    const ReplyPacket& p = reply.packets[0];
    EXPECT_EQ(p.cmd, CMD_GET_FND_EXT_MSG_REPLY);
    EXPECT_EQ(p.flags, kFlagEnciphered);
    EXPECT_EQ(p.part_mode, 1);
    EXPECT_EQ(p.param, 31);
    EXPECT_EQ(p.request_id, 31);
    tagExtMsgRequest head;
    ASSERT_EQ(p.body.size(), sizeof head + request.ext.size());
    std::memcpy(&head, p.body.data(), sizeof head);
    EXPECT_EQ(head.msgid, msgid);
    EXPECT_EQ(head.ext_length, length);
    EXPECT_EQ(head.extorgsize, 900000);
    EXPECT_EQ(head.extzip, 1);
    EXPECT_TRUE(std::equal(request.ext.begin(), request.ext.end(), p.body.begin() + sizeof head));
  }
  const struct {
    const char* what;
    int64_t who;
    int64_t msgid;
    int32_t length;
  } refused[] = {
      {"a length that differs from the stored one", kBob, msgid, length - 1},
      {"length 0", kBob, msgid, 0},
      {"length above 6 MiB", kBob, msgid, kMaxExtDownload + 1},
      {"no such message", kBob, msgid + 1000, length},
      {"neither recipient nor sender", 777, msgid, length},
  };
  // Each refusal gives no packet at all rather than an error reply.
  for (const auto& c : refused)
    EXPECT_TRUE(As(c.who, CMD_GET_FND_EXT_MSG, MakeExtRequest(c.msgid, 1, c.length)).packets.empty())
        << c.what;
}

TEST_F(MessageHandlers, HistoryCountIsClampedAndOldestComesFirst) {
  // 105 messages at times 1000 to 1104, alternating: an odd i is sent by Alice, so an odd time
  // means sent by her. The message to 999 must not appear in Alice's history with Bob.
  for (int i = 0; i < 105; ++i)
    SendText(i % 2 ? kAlice : kBob, i % 2 ? kBob : kAlice, "m" + std::to_string(i), 1000 + i);
  SendText(kAlice, 999, "to someone else", 5000);
  const struct {
    int32_t count;
    size_t expected;
  } cases[] = {{0, 100}, {-1, 100}, {101, 100}, {100, 100}, {1, 1}, {3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<MessageRecord> got =
        Messages(As(kAlice, CMD_COMP_GET_HISTORY_FND_MSG, MakeHistoryMsgRequest(kBob, 0, c.count)),
                 CMD_COMP_GET_HISTORY_FND_MSG_REPLY);
    ASSERT_EQ(got.size(), c.expected);
    EXPECT_EQ(got.back().text, "m104") << "the newest is sent last";
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].head.time, got[i].head.time);
    for (const MessageRecord& m : got) {
      EXPECT_EQ(m.head.other, kBob);
      EXPECT_EQ(m.head.sent_by_me, m.head.time % 2 ? 1 : 0);
    }
  }
  // A since of 1100 leaves the times 1101 to 1104, which is four messages.
  EXPECT_EQ(Messages(As(kAlice, CMD_COMP_GET_HISTORY_FND_MSG, MakeHistoryMsgRequest(kBob, 1100, 0)),
                     CMD_COMP_GET_HISTORY_FND_MSG_REPLY)
                .size(),
            4u)
      << "since is exclusive";
}

}  // namespace
