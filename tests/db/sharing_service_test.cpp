// Two clients of a real server and the private MariaDB: an owner shares a
// folder and its attachments with a friend. The friend reads the shared
// folder, writes where the grant allows and is refused where it does not;
// the owner's upload is interrupted, resumed on a new connection and
// completed; a corrupted piece is refused by the content check; and the
// usage figures follow the attachment list through uploads and removals.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "codec/object_codec.h"
#include "crypto/checksum31.h"
#include "crypto/content_id.h"
#include "db/object_tables.h"
#include "db/schema.h"
#include "db/sql_runner.h"
#include "db_server_helpers.h"
#include "object_wire_helpers.h"
#include "protocol/attachment_records.h"
#include "protocol/object_records.h"
#include "session_client.h"

namespace {

constexpr uint64_t kPc = 0x0202020202020202ull;
constexpr int32_t kPieceSize = 4000;

// What one client says to the server.
class Peer {
 public:
  explicit Peer(KmClient& client) : c_(client) {}

  std::optional<ClientPacket> Ask(uint16_t cmd, int32_t param, const std::vector<uint8_t>& body,
                                  int timeout = 5000) {
    if (!c_.Send(cmd, param, body.data(), body.size())) return std::nullopt;
    return c_.ReceiveCmd(uint16_t(cmd + 1), timeout);
  }
  // An object written as 337, or as 399 into `owner`'s tree; its id, 0 when refused.
  int64_t PutObject(int64_t id, int64_t parent, int type, const std::string& name,
                    const std::vector<uint8_t>& data, int64_t owner = 0) {
    const tagObjHead h = Head(id, parent, type, name, data);
    std::vector<uint8_t> body;
    if (owner) {
      Append(body, owner);
      Append(body, int64_t(0));
    }
    Append(body, h);
    body.insert(body.end(), data.begin(), data.end());
    auto reply = Ask(owner ? CMD_SET_OBJ_SHARE_DATA : CMD_SET_OBJ_DATA, 1, body, owner ? 1500 : 5000);
    return reply ? At<int64_t>(reply->body, 0) : 0;
  }
  // A group with its folder object; its id.
  int64_t MakeGroup(int64_t id, int64_t parent, const std::string& name) {
    std::vector<uint8_t> folder = Folder(name);
    int64_t written = PutObject(id, parent, kFolderObjectType, name, folder);
    const tagObjGroup g = Group(written, parent, name);
    std::vector<uint8_t> body;
    Append(body, g);
    auto reply = Ask(CMD_SET_OBJ_GROUP_DATA, 0, body);
    return reply && reply->body.size() == 12 ? written : 0;
  }
  // One upload piece of `file` with `bytes` (the file's own bytes unless
  // given), as the upload of `oid` (the file's content id unless given).
  std::pair<int32_t, tagAttaHead> Piece(const std::vector<uint8_t>& file, int32_t offset, int32_t length,
                                        std::vector<uint8_t> bytes = {}, int64_t oid = 0) {
    tagAttaHead q{};
    q.oid = oid ? oid : ContentId63(file.data(), file.size());
    q.datalen = uint32_t(file.size());
    q.offset = offset;
    q.length = length;
    if (bytes.empty()) bytes.assign(file.begin() + offset, file.begin() + offset + length);
    std::vector<uint8_t> body;
    Append(body, q);
    body.insert(body.end(), bytes.begin(), bytes.end());
    auto reply = Ask(CMD_SET_OBJ_ATTA_DATA, 0, body);
    if (!reply) return {-99, {}};
    return {reply->head.nParam, At<tagAttaHead>(reply->body, 0)};
  }
  // 359: status, header and bytes.
  std::tuple<int32_t, tagAttaHead, std::vector<uint8_t>> Get(int64_t oid, int32_t offset, int32_t length) {
    tagAttaHead q{};
    q.oid = oid;
    q.offset = offset;
    q.length = length;
    std::vector<uint8_t> body;
    Append(body, q);
    auto reply = Ask(CMD_GET_OBJ_ATTA_DATA, 0, body);
    if (!reply || reply->body.size() < sizeof q) return {-99, {}, {}};
    return {reply->head.nParam, At<tagAttaHead>(reply->body, 0),
            std::vector<uint8_t>(reply->body.begin() + sizeof q, reply->body.end())};
  }
  std::vector<uint8_t> Download(int64_t oid) {
    std::vector<uint8_t> file;
    for (;;) {
      auto [status, head, bytes] = Get(oid, int32_t(file.size()), kPieceSize);
      file.insert(file.end(), bytes.begin(), bytes.end());
      if (status != kAttaMore || bytes.empty()) return file;
    }
  }
  int32_t AddToList(int64_t oid, const std::string& name, int64_t owner = 0) {
    tagAttaItem item{};
    item.oid = oid;
    item.mtime = 1700000000;
    item.owner = owner;
    std::memcpy(item.name, name.data(), name.size());
    std::vector<uint8_t> body;
    Append(body, item);
    auto reply = Ask(CMD_SET_OBJ_ATTA_LIST, 0, body);
    return reply ? reply->head.nParam : -99;
  }
  tagObjLimit Figures() {
    auto reply = Ask(CMD_GET_SRV_OBJ_LIMIT, 0, {});
    return reply ? At<tagObjLimit>(reply->body, 0) : tagObjLimit{};
  }

 private:
  KmClient& c_;
};

class SharingServiceTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    base_ = 1000000 + (getpid() % 50000) * 10;
    spool_ = server_.dir() + "/atta_tmp";  // the test server's own
    server_.AddSettings(DatabaseSettingsJson(config_));
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
    ASSERT_TRUE(EnsureSchema(db_)) << db_.Error();
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(AddUserAccount(db_, base_ + i, "share" + std::to_string(base_ + i), kPc)) << db_.Error();
    LogInUser(owner_, 0);
    LogInUser(friend_, 1);
    Clean();
  }
  void TearDown() override {
    db_.Query("drop trigger if exists " + trigger_);
    Clean();
    db_.Query("delete from user where id in " + Users());
  }
  std::string Users() const { return "(" + std::to_string(base_) + "," + std::to_string(base_ + 1) + ")"; }
  void Clean() {
    for (const char* table : {"user_obj_0", "user_obj_group_0", "user_objgrp_share", "user_atta_share",
                              "user_atta", "user_atta_info"})
      db_.Query(std::string("delete from ") + table + " where userid in " + Users());
    for (int64_t oid : oids_) db_.Query("delete from obj_atta where oid=" + std::to_string(oid));
  }
  void LogInUser(KmClient& client, int offset) {
    ASSERT_TRUE(LogInUserWhenDatabaseIsUp(client, server_.port(), "share" + std::to_string(base_ + offset),
                                          base_ + offset, kPc))
        << "no user login";
  }
  // A file no other test run uploads.
  std::vector<uint8_t> UniqueFile(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed * 31 + i * 13 + i / 97);
    const int64_t stamp = base_ + std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(bytes.data(), &stamp, sizeof stamp);
    oids_.push_back(ContentId63(bytes.data(), bytes.size()));
    return bytes;
  }
  int64_t Number(const std::string& sql) {
    int64_t v = 0;
    DoAndGetSqlTowValue(db_, sql, &v, nullptr);
    return v;
  }
  void ExpectFiguresMatchList(Peer& owner) {
    tagObjLimit limit = owner.Figures();
    const std::string where = " from user_atta where userid=" + std::to_string(base_);
    EXPECT_EQ(limit.atta_cnt, Number("select count(*)" + where));
    EXPECT_EQ(limit.atta_size, Number("select coalesce(sum(datalen),0)" + where));
  }

  int base_ = 0;
  std::string trigger_ = "kmap_test_refuse_" + std::to_string(getpid());
  std::string spool_;
  std::vector<int64_t> oids_;
  ServerProcess server_;
  KmClient owner_, friend_;
};

TEST_F(SharingServiceTest, AnOwnerSharesAFolderAndAttachmentsWithAFriend) {
  Peer owner(owner_), fnd(friend_);
  const int64_t friend_id = base_ + 1;
  ASSERT_TRUE(owner.Ask(CMD_GET_SRV_OBJ_LIMIT, 0, {}));  // makes the object tables where missing
  ASSERT_EQ(owner.MakeGroup(kRootGroupId, 0, "Root"), kRootGroupId);
  const int64_t shared = owner.MakeGroup(0, kRootGroupId, "Shared");
  const int64_t kept = owner.MakeGroup(0, kRootGroupId, "Private");
  ASSERT_GE(shared, kFirstObjectId);
  ASSERT_GE(kept, kFirstObjectId);

  // The grants: the folder to read and write, the attachments to read.
  std::vector<uint8_t> grant;
  Append(grant, shared);
  Append(grant, friend_id);
  Append(grant, int32_t(kShareRead | kShareWrite));
  Append(grant, int32_t(0));
  ASSERT_TRUE(owner.Ask(CMD_SET_USER_OBJ_SHARE, 0, grant));
  std::vector<uint8_t> atta_grant;
  Append(atta_grant, tagAttaShare{friend_id, kShareRead, {}});
  ASSERT_TRUE(owner.Ask(CMD_SET_OBJ_ATTA_SHARE, 0, atta_grant));

  // The friend finds the shared folder and reads it.
  std::vector<uint8_t> who;
  Append(who, int64_t(base_));
  auto list = fnd.Ask(CMD_GET_OBJ_SHARE_LIST, 0, who);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->body.size(), sizeof(tagObjGroup));
  tagObjGroup listed = At<tagObjGroup>(list->body, 0);
  EXPECT_EQ(listed.uoid, shared);
  EXPECT_EQ(listed.shareflag, kShareRead | kShareWrite);
  EXPECT_STREQ(listed.name, "Shared");
  tagHdrListReq page{shared, 1, -1, 0, 100, base_};
  std::vector<uint8_t> page_body;
  Append(page_body, page);
  ASSERT_TRUE(fnd.Ask(CMD_GET_OBJ_DATA_HDR_LIST, 0, page_body));

  // It writes into the shared folder, not into the private one, and may not delete.
  const std::vector<uint8_t> mark(64, 7);
  const int64_t written = fnd.PutObject(0, shared, 7, "from the friend", mark, base_);
  EXPECT_GE(written, kFirstObjectId);
  EXPECT_EQ(Number("select count(*) from user_obj_0 where userid=" + std::to_string(base_) +
                   " and uoparentid=" + std::to_string(shared)),
            1);
  EXPECT_EQ(fnd.PutObject(0, kept, 7, "refused", mark, base_), 0);
  EXPECT_EQ(Number("select count(*) from user_obj_0 where userid=" + std::to_string(base_) +
                   " and uoparentid=" + std::to_string(kept)),
            0);
  tagObjRef ref{shared, written, 7, {}};
  std::vector<uint8_t> del;
  Append(del, ref);
  Append(del, int64_t(base_));
  EXPECT_FALSE(fnd.Ask(CMD_DEL_OBJ, 0, del, 1000)) << "no delete bit";

  // The owner uploads a file; the connection breaks after two of four pieces.
  const std::vector<uint8_t> photo = UniqueFile(4 * kPieceSize, 1);
  const int64_t photo_id = ContentId63(photo.data(), photo.size());
  EXPECT_EQ(owner.Piece(photo, 0, kPieceSize).first, kAttaPieceTaken);
  EXPECT_EQ(owner.Piece(photo, kPieceSize, kPieceSize).first, kAttaPieceTaken);
  struct stat st;
  ASSERT_EQ(stat((spool_ + "/" + std::to_string(photo_id)).c_str(), &st), 0)
      << "the pieces wait in the spool";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(spool_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  owner_.Close();
  LogInUser(owner_, 0);

  // Resumed where the server says it stands.
  auto [status, progress, none] = owner.Get(photo_id, 0, 0);
  EXPECT_EQ(status, kAttaMore);
  EXPECT_EQ(progress.rcvok, 0);
  ASSERT_EQ(progress.rcvlen, uint32_t(2 * kPieceSize));
  EXPECT_EQ(owner.Piece(photo, 2 * kPieceSize, kPieceSize).first, kAttaPieceTaken);
  auto done = owner.Piece(photo, 3 * kPieceSize, kPieceSize);
  EXPECT_EQ(done.first, kAttaPieceTaken);
  EXPECT_EQ(done.second.rcvok, 1);
  EXPECT_FALSE(std::filesystem::exists(spool_ + "/" + std::to_string(photo_id)));
  EXPECT_EQ(owner.AddToList(photo_id, "photo"), kAttaListDone);
  ExpectFiguresMatchList(owner);

  // A corrupted piece: the content check refuses the file.
  const std::vector<uint8_t> scan = UniqueFile(2 * kPieceSize, 2);
  std::vector<uint8_t> bad(scan.begin() + kPieceSize, scan.end());
  bad[100] ^= 0xFF;
  EXPECT_EQ(owner.Piece(scan, 0, kPieceSize).first, kAttaPieceTaken);
  EXPECT_EQ(owner.Piece(scan, kPieceSize, kPieceSize, bad).first, kAttaPieceRefused);
  const int64_t scan_id = ContentId63(scan.data(), scan.size());
  EXPECT_EQ(std::get<0>(owner.Get(scan_id, 0, 100)), kAttaNothing);
  EXPECT_EQ(owner.AddToList(scan_id, "scan"), kAttaListIncomplete);
  // Sent again, intact, in one piece.
  EXPECT_EQ(owner.Piece(scan, 0, int32_t(scan.size())).first, kAttaPieceTaken);
  EXPECT_EQ(owner.AddToList(scan_id, "scan"), kAttaListDone);
  ExpectFiguresMatchList(owner);

  // The friend reads the owner's attachments, but may not change the list.
  std::vector<uint8_t> owner_id;
  Append(owner_id, int64_t(base_));
  auto atta_list = fnd.Ask(CMD_GET_OBJ_ATTA_LIST, 0, owner_id);
  ASSERT_TRUE(atta_list);
  EXPECT_EQ(atta_list->head.nParam, 1);
  EXPECT_EQ(atta_list->body.size(), 2 * sizeof(tagAttaItem));
  EXPECT_EQ(fnd.Download(photo_id), photo);
  EXPECT_EQ(fnd.AddToList(photo_id, "mine now", base_), kAttaListNoRight);
  std::vector<uint8_t> remove = owner_id;
  Append(remove, photo_id);
  auto refused = fnd.Ask(CMD_DEL_OBJ_ATTA, 1, remove);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->head.nParam, 0);

  // The owner removes one; the figures follow and the file stays unreferenced.
  auto removed = owner.Ask(CMD_DEL_OBJ_ATTA, 1, remove);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->head.nParam, 1);
  ExpectFiguresMatchList(owner);
  EXPECT_EQ(owner.Figures().atta_cnt, 1);
  EXPECT_EQ(Number("select ref from obj_atta where oid=" + std::to_string(photo_id)), 0);
}

// An unfinished upload is its uploader's, before and after a restart of
// the server: the friend, knowing the file's content id, can neither add
// to it, restart it nor make it fail, and the owner completes it.
TEST_F(SharingServiceTest, AnUnfinishedUploadStaysItsUploadersAcrossARestart) {
  Peer owner(owner_), fnd(friend_);
  const std::vector<uint8_t> photo = UniqueFile(3 * kPieceSize, 3);
  const int64_t photo_id = ContentId63(photo.data(), photo.size());
  ASSERT_EQ(owner.Piece(photo, 0, kPieceSize).first, kAttaPieceTaken);
  ASSERT_EQ(owner.Piece(photo, kPieceSize, kPieceSize).first, kAttaPieceTaken);
  std::vector<uint8_t> corrupt(photo.begin() + 2 * kPieceSize, photo.end());
  corrupt[0] ^= 0xFF;
  const std::vector<uint8_t> shorter(photo.begin(), photo.begin() + kPieceSize + 10);
  const struct {
    const char* what;
    const std::vector<uint8_t>& file;
    int32_t offset, length;
    std::vector<uint8_t> bytes;
  } attempts[] = {
      {"the next piece", photo, 2 * kPieceSize, kPieceSize, {}},
      {"a corrupt last piece", photo, 2 * kPieceSize, kPieceSize, corrupt},
      {"the whole file at once", photo, 0, 3 * kPieceSize, {}},
      {"a restart with another size", shorter, 0, kPieceSize, {}},
  };
  auto expect_untouched = [&](Peer& asker, const char* what) {
    for (const auto& a : attempts)
      EXPECT_EQ(asker.Piece(a.file, a.offset, a.length, a.bytes, photo_id).first, kAttaPieceRefused)
          << what << ": " << a.what;
    auto [status, progress, none] = owner.Get(photo_id, 0, 0);
    EXPECT_EQ(status, kAttaMore) << what;
    EXPECT_EQ(progress.rcvok, 0) << what;
    EXPECT_EQ(progress.rcvlen, uint32_t(2 * kPieceSize)) << what;
    EXPECT_EQ(progress.datalen, uint32_t(3 * kPieceSize)) << what;
  };
  expect_untouched(fnd, "before the restart");

  owner_.Close();
  friend_.Close();
  ASSERT_EQ(server_.Stop(), 0);
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  LogInUser(owner_, 0);
  LogInUser(friend_, 1);
  expect_untouched(fnd, "after the restart");

  auto done = owner.Piece(photo, 2 * kPieceSize, kPieceSize);
  EXPECT_EQ(done.first, kAttaPieceTaken) << "the owner resumes where it stood";
  EXPECT_EQ(done.second.rcvok, 1);
  EXPECT_EQ(fnd.Download(photo_id), photo) << "a complete file is anybody's to read by its id";
  EXPECT_FALSE(std::filesystem::exists(spool_ + "/" + std::to_string(photo_id) + ".owner"));
}

// A list change is all or nothing: when its second statement fails (a
// trigger refuses it), what the first wrote does not stay.
TEST_F(SharingServiceTest, AListChangeWhoseSecondStatementFailsLeavesNothing) {
  Peer owner(owner_);
  const std::vector<uint8_t> file = UniqueFile(kPieceSize, 7);
  const int64_t oid = ContentId63(file.data(), file.size());
  ASSERT_EQ(owner.Piece(file, 0, kPieceSize).first, kAttaPieceTaken);
  const std::string user = std::to_string(base_), id = std::to_string(oid);
  // Everything the list changes touch, as text.
  auto state = [&] {
    std::string text;
    for (const std::string& sql : {"select oid,name,mtime from user_atta where userid=" + user,
                                   "select ref,lasttime from obj_atta where oid=" + id,
                                   "select atta_cnt,atta_size from user_atta_info where userid=" + user})
      for (const SqlRow& row : SqlRows(db_, sql))
        for (unsigned column = 0; column < 3; ++column) text += row.Str(column) + ";";
    return text + "|";
  };
  auto remove = [&] {
    std::vector<uint8_t> body;
    Append(body, int64_t(0));
    Append(body, oid);
    auto reply = owner.Ask(CMD_DEL_OBJ_ATTA, 1, body);
    return reply ? reply->head.nParam : -99;
  };
  const struct {
    const char* what;
    const char* refused;  // the second statement's table and event, refused by a trigger
    std::function<int32_t()> change;
    int32_t refused_answer, answer;
  } cases[] = {
      {"adding an entry (then the reference)", "update on obj_atta",
       [&] { return owner.AddToList(oid, "first"); }, kAttaListFailed, kAttaListDone},
      {"renaming it (then the file's time)", "update on obj_atta",
       [&] { return owner.AddToList(oid, "second"); }, kAttaListFailed, kAttaListDone},
      {"removing it (after the reference)", "delete on user_atta", remove, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = state();
    ASSERT_TRUE(db_.Query(
        "create trigger " + trigger_ + " before " + c.refused + " for each row begin if old.oid=" + id +
        " then signal sqlstate '45000' set message_text='refused by the test'; end if; end"))
        << db_.Error();
    EXPECT_EQ(c.change(), c.refused_answer);
    EXPECT_EQ(state(), before) << "the first statement's change stayed";
    ASSERT_TRUE(db_.Query("drop trigger " + trigger_)) << db_.Error();
    EXPECT_EQ(c.change(), c.answer) << "done once the statement may run";
    EXPECT_NE(state(), before);
  }
}

// 359 of a file without a row answers the request's header as it stands
// with status 0; 365 by a friend without a right answers -3 for a file not
// completely uploaded and -4 for a complete one.
TEST_F(SharingServiceTest, DownloadAndListAnswersFollowTheirSteps) {
  Peer owner(owner_), fnd(friend_);
  tagAttaHead asked{};
  asked.oid = ContentId63(UniqueFile(100, 4).data(), 100);  // never uploaded
  asked.ref = 3;
  asked.datalen = 5000;
  asked.rcvlen = 4000;
  asked.offset = 1000;
  asked.length = 2000;
  asked.rcvok = 1;
  std::vector<uint8_t> request;
  Append(request, asked);
  auto unknown = owner.Ask(CMD_GET_OBJ_ATTA_DATA, 0, request);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->head.nParam, kAttaNothing);
  ASSERT_EQ(unknown->body.size(), sizeof asked) << "no bytes without a read";
  tagAttaHead expected = asked;
  expected.rcvok = 0;
  EXPECT_EQ(std::memcmp(unknown->body.data(), &expected, sizeof expected), 0);

  const std::vector<uint8_t> partial = UniqueFile(2 * kPieceSize, 5), whole = UniqueFile(kPieceSize, 6);
  ASSERT_EQ(owner.Piece(partial, 0, kPieceSize).first, kAttaPieceTaken);
  ASSERT_EQ(owner.Piece(whole, 0, kPieceSize).first, kAttaPieceTaken);
  EXPECT_EQ(fnd.AddToList(ContentId63(partial.data(), partial.size()), "x", base_), kAttaListIncomplete);
  EXPECT_EQ(fnd.AddToList(ContentId63(whole.data(), whole.size()), "x", base_), kAttaListNoRight);
  EXPECT_EQ(Number("select count(*) from user_atta where userid=" + std::to_string(base_)), 0);
}

// An upload started on one node and finished, after a reconnect, on
// another node of the same database: the node whose upload folder is the
// one the first node wrote to (a cluster's shared folder) completes it and
// serves the whole file; a node with a folder of its own cannot find the
// pieces and refuses the last one, so the client starts again.
TEST_F(SharingServiceTest, AnUploadStartedOnOneNodeIsFinishedOnAnotherThatSharesItsFolder) {
  const std::vector<uint8_t> shared_file = UniqueFile(3 * kPieceSize, 7),
                             own_file = UniqueFile(3 * kPieceSize, 8);
  Peer first_node(owner_);
  for (const auto* file : {&shared_file, &own_file}) {
    ASSERT_EQ(first_node.Piece(*file, 0, kPieceSize).first, kAttaPieceTaken);
    ASSERT_EQ(first_node.Piece(*file, kPieceSize, kPieceSize).first, kAttaPieceTaken);
  }
  owner_.Close();  // the client loses its node

  struct Case {
    const char* name;
    bool shares_folder;
    const std::vector<uint8_t>* file;
    int32_t last_piece;
  };
  for (const Case& c : {Case{"shared folder", true, &shared_file, kAttaPieceTaken},
                        Case{"own folder", false, &own_file, kAttaPieceRefused}}) {
    SCOPED_TRACE(c.name);
    ServerProcess other;
    other.AddSettings(DatabaseSettingsJson(config_));
    if (c.shares_folder) other.AddSettings("\"AttaTmpPath\": \"" + spool_ + "\"");
    ASSERT_TRUE(other.Start()) << other.Stderr();
    KmClient client;
    ASSERT_TRUE(LogInUserWhenDatabaseIsUp(client, other.port(), "share" + std::to_string(base_), base_, kPc));
    Peer second_node(client);
    auto [status, head] = second_node.Piece(*c.file, 2 * kPieceSize, kPieceSize);
    EXPECT_EQ(status, c.last_piece);
    if (c.last_piece == kAttaPieceTaken) {
      EXPECT_EQ(head.rcvok, 1);
      EXPECT_EQ(second_node.Download(head.oid), *c.file);
    }
  }
}

}  // namespace
