// The attachment commands against private tables and a private spool
// folder: uploads in pieces and their content check, downloads and their
// statuses, list entries with references and totals, rights of friends,
// the 15-day cleanup and the spool folder's own safety.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/attachment_folder.h"
#include "config/settings_store.h"
#include "crypto/content_id.h"
#include "db/attachment_spool.h"
#include "foundation/state_folder.h"
#include "object_fixture.h"
#include "protocol/attachment_records.h"

namespace {

// Lasttime stamps on removal equal this value, and the cleanup test ages rows by subtracting from
// it.
constexpr uint32_t kNow = 2000000000;  // the fixture's command time

// Makes bytes seed + 7i + i/251, wrapping at 256: seed 1 gives 1, 8, 15 at the start. The i/251
// term shifts the pattern every 251 bytes, so it does not repeat every 256. Each test uses its own
// seeds, so its files differ from one another.
std::vector<uint8_t> Content(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 7 + i / 251);
  return bytes;
}

// Holds the outcome of one upload piece: the reply's param, and the header echoed when the reply
// body is exactly one header.
struct PieceResult {
  int32_t result = -99;  // -99: no reply
  tagAttaHead head{};
};
// Holds the outcome of one download: the reply's param, its 48-byte header and the bytes after it.
// Status stays -99 unless there is a single reply of at least a header.
struct Download {
  int32_t status = -99;
  tagAttaHead head{};
  std::vector<uint8_t> data;
};

// Wraps each attachment command of the object store in a helper that takes plain values, and reads
// the tables directly through Number for the checks.
class AttachmentTest : public ObjectStoreTest {
 protected:
  // One upload piece of `file` (whose content id is the oid unless given).
  PieceResult Piece(const std::vector<uint8_t>& file, int32_t offset, int32_t length, int64_t oid = 0,
                    int64_t my_id = kOwner, std::vector<uint8_t> bytes = {}) {
    // The header's oid defaults to ContentId63 of the file and datalen to its whole size, so a
    // piece can name the right file while carrying other bytes.
    tagAttaHead q{};
    q.oid = oid ? oid : ContentId63(file.data(), file.size());
    q.datalen = uint32_t(file.size());
    q.offset = offset;
    q.length = length;
    std::vector<uint8_t> body;
    Append(body, q);
    // With no bytes given and a range inside the file, the file's own bytes follow. A negative
    // offset, a length of 0 or less, or a range past the end sends no bytes unless the caller
    // gives some.
    if (bytes.empty() && offset >= 0 && length > 0 && size_t(offset) + size_t(length) <= file.size())
      bytes.assign(file.begin() + offset, file.begin() + offset + length);
    body.insert(body.end(), bytes.begin(), bytes.end());
    DbReply reply = Do(CMD_SET_OBJ_ATTA_DATA, body, 0, my_id);
    PieceResult out;
    // More or fewer than one packet leaves the result at -99.
    if (reply.packets.size() != 1) return out;
    EXPECT_EQ(reply.packets[0].cmd, CMD_SET_OBJ_ATTA_DATA_REPLY);
    out.result = reply.packets[0].param;
    // The header comes back only when the body is exactly one header long.
    if (reply.packets[0].body.size() == sizeof(tagAttaHead))
      std::memcpy(&out.head, reply.packets[0].body.data(), 48);
    return out;
  }
  // Every piece of `file`, `piece` bytes each; the last result.
  int32_t Upload(const std::vector<uint8_t>& file, size_t piece) {
    // Sends pieces of `piece` bytes, the last one shorter: 1200 bytes by 500 go as 500, 500 and
    // 200. Only the last result is returned, so an earlier refusal is not seen; an empty file
    // sends nothing and gives -99.
    int32_t result = -99;
    for (size_t at = 0; at < file.size(); at += piece)
      result = Piece(file, int32_t(at), int32_t(std::min(piece, file.size() - at))).result;
    return result;
  }
  Download Get(int64_t oid, int32_t offset, int32_t length, int64_t my_id = kOwner) {
    tagAttaHead q{};
    q.oid = oid;
    q.offset = offset;
    q.length = length;
    q.rcvok = 7;  // the server's value replaces it
    return Get(q, my_id);
  }
  // Sends the header as given; tests use it directly when they must set every field.
  Download Get(const tagAttaHead& q, int64_t my_id = kOwner) {
    std::vector<uint8_t> body;
    Append(body, q);
    DbReply reply = Do(CMD_GET_OBJ_ATTA_DATA, body, 0, my_id);
    Download out;
    if (reply.packets.size() != 1 || reply.packets[0].body.size() < 48) return out;
    out.status = reply.packets[0].param;
    std::memcpy(&out.head, reply.packets[0].body.data(), 48);
    out.data.assign(reply.packets[0].body.begin() + 48, reply.packets[0].body.end());
    if (!out.data.empty()) EXPECT_EQ(out.head.length, int32_t(out.data.size())) << "bytes as the header says";
    return out;
  }
  // Adds a list entry for oid. Owner 0 addresses the requester's own list, as the tests use it,
  // and client_size is the size the client claims, which the list must replace with the stored
  // size.
  int32_t AddToList(int64_t oid, const std::string& name, int64_t owner = 0, int64_t my_id = kOwner,
                    int32_t client_size = 1) {
    tagAttaItem item{};
    item.oid = oid;
    item.mtime = 0xF0000000u;  // all 32 bits in use
    item.datalen = client_size;
    item.owner = owner;
    std::memcpy(item.name, name.data(), std::min(name.size(), size_t(99)));
    std::memcpy(item.extname, "jpg", 3);
    std::vector<uint8_t> body;
    Append(body, item);
    DbReply reply = Do(CMD_SET_OBJ_ATTA_LIST, body, 0, my_id);
    // The reply's param is the list status (one of the kAttaList values), or -99 without a reply.
    return reply.packets.size() == 1 ? reply.packets[0].param : -99;
  }
  // 367 with an owner prefix (nParam 1); the reply's nParam, -99 without one.
  int32_t Remove(const std::vector<int64_t>& oids, int64_t owner = 0, int64_t my_id = kOwner) {
    std::vector<uint8_t> body;
    Append(body, owner);
    for (int64_t oid : oids) Append(body, oid);
    DbReply reply = Do(CMD_DEL_OBJ_ATTA, body, 1, my_id);
    return reply.packets.size() == 1 ? reply.packets[0].param : -99;
  }
  // Returns the owner's list as records; `param` receives the reply's param (0 when a friend is
  // refused) and is left untouched without a reply.
  std::vector<tagAttaItem> List(int64_t owner = 0, int64_t my_id = kOwner, int32_t* param = nullptr) {
    std::vector<uint8_t> body;
    Append(body, owner);
    DbReply reply = Do(CMD_GET_OBJ_ATTA_LIST, body, 0, my_id);
    if (reply.packets.size() != 1) return {};
    if (param) *param = reply.packets[0].param;
    return Records<tagAttaItem>(reply.packets[0]);
  }
  // Reads the usage figures from CMD_GET_SRV_OBJ_LIMIT with an empty body. Without a reply it
  // gives a zeroed record, and .at(0) throws when the reply holds no record.
  tagObjLimit Figures() {
    DbReply reply = Do(CMD_GET_SRV_OBJ_LIMIT, {});
    EXPECT_EQ(reply.packets.size(), 1u);
    return reply.packets.empty() ? tagObjLimit{} : Records<tagObjLimit>(reply.packets[0]).at(0);
  }
  // The figures match the owner's list rows.
  void ExpectTotalsMatchList() {
    // atta_cnt must equal kOwner's list rows, and atta_size the sum of their datalen (0 via
    // coalesce when the list is empty).
    tagObjLimit limit = Figures();
    EXPECT_EQ(limit.atta_cnt,
              Number("select count(*) from user_atta where userid=" + std::to_string(kOwner)));
    EXPECT_EQ(limit.atta_size, Number("select coalesce(sum(datalen),0) from user_atta where userid=" +
                                      std::to_string(kOwner)));
  }
  // Evaluates any SQL expression over the obj_atta row of oid, such as length(data) or count(*).
  int64_t Column(int64_t oid, const std::string& column) {
    return Number("select " + column + " from obj_atta where oid=" + std::to_string(oid));
  }
  bool RowExists(int64_t oid) { return Column(oid, "count(*)") == 1; }
  // Tells whether the spool still holds the pieces of oid.
  bool SpoolHas(int64_t oid) { return effects_.Attachments().Exists(oid); }
  // Reads oid back 1000 bytes at a time until size is reached: 2500 bytes come as 1000, 1000 and
  // 500. A status of 0 or below, or an empty piece, ends it early with what was read so far.
  std::vector<uint8_t> ReadBack(int64_t oid, size_t size) {
    std::vector<uint8_t> data;
    for (int32_t at = 0; at < int32_t(size);) {
      Download d = Get(oid, at, 1000);
      if (d.status <= 0 || d.data.empty()) break;
      data.insert(data.end(), d.data.begin(), d.data.end());
      at += int32_t(d.data.size());
    }
    return data;
  }
};

TEST_F(AttachmentTest, AThreePieceUploadIsAssembledCheckedAndStored) {
  const std::vector<uint8_t> file = Content(3000, 1);
  const int64_t oid = ContentId63(file.data(), file.size());
  // The first piece creates both the row and the spool file, with rcvok still 0.
  PieceResult first = Piece(file, 0, 1000);
  EXPECT_EQ(first.result, kAttaPieceTaken);
  EXPECT_EQ(first.head.rcvlen, 1000u);
  EXPECT_TRUE(SpoolHas(oid));
  EXPECT_EQ(Column(oid, "rcvok"), 0);
  EXPECT_EQ(Piece(file, 1000, 1000).result, kAttaPieceTaken);
  EXPECT_EQ(Column(oid, "rcvlen"), 2000);
  // The last piece completes the file: the row holds all 3000 bytes and rcvok becomes 1.
  PieceResult last = Piece(file, 2000, 1000);
  EXPECT_EQ(last.result, kAttaPieceTaken);
  EXPECT_EQ(last.head.rcvok, 1);
  EXPECT_EQ(Column(oid, "rcvok"), 1);
  EXPECT_EQ(Column(oid, "length(data)"), 3000);
  EXPECT_FALSE(SpoolHas(oid)) << "the spool file goes once the row holds the file";
  EXPECT_EQ(ReadBack(oid, file.size()), file);

  // A piece sent again changes nothing.
  EXPECT_EQ(Piece(file, 1000, 1000).result, kAttaPieceTaken);
  EXPECT_EQ(Column(oid, "rcvok"), 1);
  EXPECT_FALSE(SpoolHas(oid));
}

// The content check: a corrupted piece anywhere, or a file sent whole that
// is not what its id says, is refused and leaves neither row nor file.
TEST_F(AttachmentTest, AFileThatDoesNotMatchItsIdIsRefused) {
  const std::vector<uint8_t> file = Content(3000, 2);
  const int64_t oid = ContentId63(file.data(), file.size());
  std::vector<uint8_t> bad(file.begin() + 1000, file.begin() + 2000);
  bad[500] ^= 0x40;
  ASSERT_EQ(Piece(file, 0, 1000).result, kAttaPieceTaken);
  ASSERT_EQ(Piece(file, 1000, 1000, 0, kOwner, bad).result, kAttaPieceTaken)
      << "a middle piece is not checked yet";
  // Completion runs the check on the assembled bytes. The mismatch removes the row and the spool
  // file, and a download then finds nothing.
  EXPECT_EQ(Piece(file, 2000, 1000).result, kAttaPieceRefused);
  EXPECT_FALSE(RowExists(oid));
  EXPECT_FALSE(SpoolHas(oid));
  EXPECT_EQ(Get(oid, 0, 100).status, kAttaNothing);

  // One piece covering the whole file completes it at once, so a single flipped byte is refused
  // there; the true bytes are taken right after under the same id.
  std::vector<uint8_t> whole = file;
  whole[0] ^= 1;
  EXPECT_EQ(Piece(file, 0, 3000, 0, kOwner, whole).result, kAttaPieceRefused) << "one piece is checked too";
  EXPECT_FALSE(RowExists(oid));
  EXPECT_EQ(Piece(file, 0, 3000).result, kAttaPieceTaken);
  EXPECT_EQ(ReadBack(oid, file.size()), file);
}

TEST_F(AttachmentTest, PiecesOutOfPlaceAreRefused) {
  const std::vector<uint8_t> file = Content(3000, 3);
  const int64_t oid = ContentId63(file.data(), file.size());
  ASSERT_EQ(Piece(file, 0, 1000).result, kAttaPieceTaken);
  // Each case is sent after the first 1000 bytes arrived; sent 0 lets Piece supply the file's
  // bytes wherever the range lies inside the file.
  const struct {
    const char* what;
    int32_t offset, length;
    int64_t oid;
    size_t sent;  // bytes after the header (0: as the piece says)
  } cases[] = {
      {"a gap after what arrived", 2000, 1000, 0, 0},
      {"a negative offset", -1000, 1000, 0, 1000},
      {"a negative length", 1000, -5, 0, 0},
      {"more than the request carries", 1000, 1000, 0, 999},
      {"beyond the file's end", 2500, 1000, 0, 1000},
      {"the first piece of a new file not at 0", 1000, 1000, 424242, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes(c.sent, 0x5A);
    PieceResult r = Piece(file, c.offset, c.length, c.oid, kOwner, bytes);
    EXPECT_EQ(r.result, kAttaPieceRefused) << c.what;
  }
  // Oid 424242 had no upload, so a piece at offset 1000 created no row.
  EXPECT_FALSE(RowExists(424242));
  EXPECT_EQ(Column(oid, "rcvlen"), 1000) << "the upload in progress is untouched";
  // A file too large for one stored row is refused at its first piece.
  tagAttaHead q{};
  // The header is built by hand, since Piece would take the size from a real file.
  q.oid = 777;
  // datalen is one byte over kBlobMaxBytes, and the 4 bytes appended match length 4, so only the
  // size can cause the refusal.
  q.datalen = uint32_t(kBlobMaxBytes) + 1;
  q.length = 4;
  std::vector<uint8_t> body;
  Append(body, q);
  Append(body, int32_t(0));
  DbReply reply = Do(CMD_SET_OBJ_ATTA_DATA, body);
  ASSERT_EQ(reply.packets.size(), 1u);
  EXPECT_EQ(reply.packets[0].param, kAttaPieceRefused);
  EXPECT_FALSE(RowExists(777));
}

// Another total size starts the upload again from offset 0.
TEST_F(AttachmentTest, AnotherSizeRestartsTheUpload) {
  const std::vector<uint8_t> file = Content(2000, 4);
  const int64_t oid = ContentId63(file.data(), file.size());
  std::vector<uint8_t> longer = file;
  longer.resize(2500, 9);
  // The 2500-byte version starts under the 2000-byte file's oid, so the upload in progress is 2500
  // bytes long.
  ASSERT_EQ(Piece(longer, 0, 1000, oid).result, kAttaPieceTaken);
  EXPECT_EQ(Piece(file, 1000, 1000).result, kAttaPieceRefused) << "only offset 0 restarts";
  // At offset 0 the new size replaces the old one, datalen becomes 2000, and the upload goes on
  // from these 1000 bytes.
  ASSERT_EQ(Piece(file, 0, 1000).result, kAttaPieceTaken);
  EXPECT_EQ(Column(oid, "datalen"), 2000);
  EXPECT_EQ(Piece(file, 1000, 1000).result, kAttaPieceTaken);
  EXPECT_EQ(ReadBack(oid, file.size()), file);
}

// An unfinished upload is its uploader's: another user who knows the
// content id can neither add to it, restart it nor make it fail and go.
TEST_F(AttachmentTest, AnUnfinishedUploadBelongsToItsUploader) {
  const std::vector<uint8_t> file = Content(3000, 21);
  const int64_t oid = ContentId63(file.data(), file.size());
  ASSERT_EQ(Piece(file, 0, 1000).result, kAttaPieceTaken);
  ASSERT_EQ(Piece(file, 1000, 1000).result, kAttaPieceTaken);
  std::vector<uint8_t> corrupt(file.begin() + 2000, file.end());
  corrupt[10] ^= 1;
  std::vector<uint8_t> shorter(file.begin(), file.begin() + 1500);
  // Each attempt comes from kFriend and must leave rcvlen 2000, datalen 3000, rcvok 0 and the
  // spool file just as the uploader left them.
  const struct {
    const char* what;
    int32_t offset, length;
    uint32_t datalen;
    std::vector<uint8_t> bytes;  // empty: the file's own
  } attempts[] = {
      {"the next piece", 2000, 1000, 3000, {}},
      {"a piece held already", 0, 1000, 3000, {}},
      {"a corrupt last piece, which would end the upload", 2000, 1000, 3000, corrupt},
      {"the whole file in one piece", 0, 3000, 3000, {}},
      {"a restart with another size", 0, 1000, 1500, shorter},
  };
  for (const auto& a : attempts) {
    // The header's datalen comes from the resized copy, while oid stays the 3000-byte file's; for
    // 1500 the copy is the first 1500 bytes.
    std::vector<uint8_t> sized = file;
    sized.resize(a.datalen);
    EXPECT_EQ(Piece(sized, a.offset, a.length, oid, kFriend, a.bytes).result, kAttaPieceRefused) << a.what;
    EXPECT_EQ(Column(oid, "rcvlen"), 2000) << a.what;
    EXPECT_EQ(Column(oid, "datalen"), 3000) << a.what;
    EXPECT_EQ(Column(oid, "rcvok"), 0) << a.what;
    EXPECT_TRUE(SpoolHas(oid)) << a.what;
  }
  ASSERT_EQ(Piece(file, 2000, 1000).result, kAttaPieceTaken) << "the uploader goes on";
  EXPECT_EQ(ReadBack(oid, file.size()), file);
  EXPECT_EQ(Piece(file, 0, 1000, 0, kFriend).result, kAttaPieceTaken) << "a complete file is nobody's upload";

  // An upload whose owner record is gone (with its pieces) starts again
  // only from its first piece, and that makes the sender its owner.
  const std::vector<uint8_t> other = Content(2000, 22);
  const int64_t other_oid = ContentId63(other.data(), other.size());
  ASSERT_EQ(Piece(other, 0, 1000).result, kAttaPieceTaken);
  // Removing the entry from the spool takes the owner record along with the pieces, as the spool
  // test below also shows.
  effects_.Attachments().Remove(other_oid);
  EXPECT_EQ(Piece(other, 1000, 1000, 0, kFriend).result, kAttaPieceRefused);
  EXPECT_EQ(Piece(other, 0, 1000, 0, kFriend).result, kAttaPieceTaken);
  EXPECT_EQ(Piece(other, 1000, 1000).result, kAttaPieceRefused) << "the friend's upload now";
  EXPECT_EQ(Piece(other, 1000, 1000, 0, kFriend).result, kAttaPieceTaken);
  EXPECT_EQ(ReadBack(other_oid, other.size()), other);
}

// The header goes back as it was asked, piece length included, unless a
// complete file's end shortens the piece; bytes follow only a read.
TEST_F(AttachmentTest, DownloadStatusesSayWhatTheClientHas) {
  const std::vector<uint8_t> file = Content(2500, 5);
  const int64_t oid = ContentId63(file.data(), file.size());
  ASSERT_EQ(Piece(file, 0, 2500).result, kAttaPieceTaken);
  const std::vector<uint8_t> partial = Content(2000, 6);
  const int64_t partial_oid = ContentId63(partial.data(), partial.size());
  ASSERT_EQ(Piece(partial, 0, 700).result, kAttaPieceTaken);
  // head_length is the piece length in the reply header: the request's own, except that a complete
  // file's end cuts it to what remains. That gives 500 for 1000 asked at 2000 of 2500, and 0 at
  // exactly 2500. Beyond the end, or with a negative value, it stays as asked.
  const struct {
    const char* what;
    int64_t oid;
    int32_t offset, length;
    int32_t status;
    size_t bytes;
    int32_t head_length;  // the reply header's piece length
  } cases[] = {
      {"a piece from the middle", oid, 1000, 1000, kAttaMore, 1000, 1000},
      {"more than remains: the rest", oid, 2000, 1000, kAttaLastPiece, 500, 500},
      {"exactly what remains", oid, 1500, 1000, kAttaLastPiece, 1000, 1000},
      {"no bytes asked for", oid, 0, 0, kAttaMore, 0, 0},
      {"at the end", oid, 2500, 10, kAttaNothing, 0, 0},
      {"beyond the end", oid, 3000, 10, kAttaNothing, 0, 10},
      {"a negative offset", oid, -1, 10, kAttaNothing, 0, 10},
      {"a negative length", oid, 0, -10, kAttaNothing, 0, -10},
      {"an incomplete file", partial_oid, 0, 100, kAttaMore, 0, 100},
      {"an unknown file", 31337, 0, 100, kAttaNothing, 0, 100},
  };
  for (const auto& c : cases) {
    Download d = Get(c.oid, c.offset, c.length);
    EXPECT_EQ(d.status, c.status) << c.what;
    EXPECT_EQ(d.data.size(), c.bytes) << c.what;
    EXPECT_EQ(d.head.length, c.head_length) << c.what;
    EXPECT_EQ(d.head.offset, c.offset) << c.what;
    if (c.bytes) {
      EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), file.begin() + c.offset)) << c.what;
    }
  }
  // A download of an incomplete file sends no bytes, but its header tells the client how far the
  // upload got.
  Download progress = Get(partial_oid, 0, 100);
  EXPECT_EQ(progress.head.rcvlen, 700u) << "how much of an incomplete file arrived";
  EXPECT_EQ(progress.head.rcvok, 0);
  // rcvok is 1 for a complete file even when no bytes are asked for, replacing the 7 that Get
  // sends.
  EXPECT_EQ(Get(oid, 0, 0).head.rcvok, 1);

  // A file without a row: the request's header comes back as it stands
  // (rcvok cleared), every field the client sent included.
  tagAttaHead asked{};
  asked.oid = 31337;
  asked.ref = 3;
  asked.ctime = 111;
  asked.lasttime = 222;
  asked.datalen = 5000;
  asked.rcvlen = 4000;
  asked.offset = 1000;
  asked.length = 2000;
  asked.rcvok = 1;
  std::memcpy(asked.reserved, "reserved", 8);
  Download unknown = Get(asked);
  EXPECT_EQ(unknown.status, kAttaNothing);
  EXPECT_TRUE(unknown.data.empty());
  // The whole header must match byte for byte, reserved bytes included, with only rcvok cleared.
  tagAttaHead expected = asked;
  expected.rcvok = 0;
  EXPECT_EQ(std::memcmp(&unknown.head, &expected, sizeof expected), 0);
}

// A list entry references a complete file once, however often it is added;
// the totals of the usage figures always match the list rows.
TEST_F(AttachmentTest, ListEntriesCountOnceAndTotalsFollowTheList) {
  const std::vector<uint8_t> a = Content(1200, 7), b = Content(800, 8), partial = Content(900, 9);
  const int64_t oa = ContentId63(a.data(), a.size()), ob = ContentId63(b.data(), b.size()),
                op = ContentId63(partial.data(), partial.size());
  // a arrives in pieces of 500 and b in one piece, while only 300 of partial's 900 bytes arrive.
  ASSERT_EQ(Upload(a, 500), kAttaPieceTaken);
  ASSERT_EQ(Upload(b, 800), kAttaPieceTaken);
  ASSERT_EQ(Piece(partial, 0, 300).result, kAttaPieceTaken);

  EXPECT_EQ(AddToList(op, "partial"), kAttaListIncomplete);
  EXPECT_EQ(AddToList(4711, "absent"), kAttaListIncomplete);
  // Neither an incomplete nor an absent file makes a list row.
  EXPECT_EQ(Number("select count(*) from user_atta"), 0);

  // The second add of oa renames the entry instead of adding a row or a reference; 99999 is a
  // claimed size that the list ignores.
  EXPECT_EQ(AddToList(oa, "first name", 0, kOwner, 99999), kAttaListDone);
  EXPECT_EQ(AddToList(oa, "it's renamed"), kAttaListDone);
  EXPECT_EQ(AddToList(ob, "b"), kAttaListDone);
  EXPECT_EQ(Column(oa, "ref"), 1) << "added twice, referenced once";
  std::vector<tagAttaItem> items = List();
  ASSERT_EQ(items.size(), 2u);
  for (const tagAttaItem& item : items) {
    EXPECT_EQ(item.mtime, 0xF0000000u);
    EXPECT_STREQ(item.extname, "jpg");
    EXPECT_EQ(item.datalen, item.oid == oa ? 1200 : 800) << "the stored size, not the client's";
    if (item.oid == oa) {
      EXPECT_STREQ(item.name, "it's renamed");
    }
  }
  ExpectTotalsMatchList();
  // The total is 1200 + 800 = 2000, the stored sizes.
  EXPECT_EQ(Figures().atta_size, 2000);

  EXPECT_EQ(Remove({oa, oa, 999}), 1) << "an oid twice and one not listed";
  // The removal drops oa's reference to 0, stamps its lasttime with kNow, and leaves ob alone.
  EXPECT_EQ(Column(oa, "ref"), 0);
  EXPECT_EQ(Column(ob, "ref"), 1);
  EXPECT_EQ(Column(oa, "lasttime"), kNow);
  ExpectTotalsMatchList();
  EXPECT_EQ(Remove({ob}), 1);
  ExpectTotalsMatchList();
  EXPECT_EQ(Figures().atta_cnt, 0);
  EXPECT_TRUE(RowExists(oa)) << "an unreferenced file stays until the cleanup";

  // Counts outside 1 to 1000 and short entries end without a reply.
  EXPECT_EQ(Remove({}), -99);
  // This sends 1001 oids, one more than the 1000 allowed.
  EXPECT_EQ(Remove(std::vector<int64_t>(1001, oa)), -99);
  // A 135-byte body, shorter than one list entry, gets no reply either.
  std::vector<uint8_t> short_entry(135, 0);
  EXPECT_TRUE(Do(CMD_SET_OBJ_ATTA_LIST, short_entry).packets.empty());
}

// The list, the reference and the totals change together or not at all.
TEST_F(AttachmentTest, AListChangeThatFailsHalfWayChangesNothing) {
  const std::vector<uint8_t> file = Content(700, 17);
  const int64_t oid = ContentId63(file.data(), file.size());
  ASSERT_EQ(Upload(file, 700), kAttaPieceTaken);
  ASSERT_EQ(AddToList(oid, "listed"), kAttaListDone);
  // Breaking user_atta_info makes the add and remove below fail; whatever they changed before
  // failing must be undone.
  BreakTable("user_atta_info", "userid bigint primary key");

  const std::vector<uint8_t> other = Content(300, 18);
  const int64_t other_oid = ContentId63(other.data(), other.size());
  ASSERT_EQ(Upload(other, 300), kAttaPieceTaken);
  // The status is kAttaListFailed, yet neither a reference nor a list row remains.
  EXPECT_EQ(AddToList(other_oid, "not listed"), kAttaListFailed);
  EXPECT_EQ(Column(other_oid, "ref"), 0);
  EXPECT_EQ(Number("select count(*) from user_atta where oid=" + std::to_string(other_oid)), 0);

  // The remove reports 0, and the listed row and its reference stay.
  EXPECT_EQ(Remove({oid}), 0) << "not done";
  EXPECT_EQ(Column(oid, "ref"), 1);
  EXPECT_EQ(Number("select count(*) from user_atta where oid=" + std::to_string(oid)), 1);
}

// A friend reads, adds to or removes from another owner's list only as far
// as the owner's attachment grant goes.
TEST_F(AttachmentTest, AFriendIsLimitedToTheAttachmentGrant) {
  const std::vector<uint8_t> file = Content(600, 10);
  const int64_t oid = ContentId63(file.data(), file.size());
  ASSERT_EQ(Upload(file, 600), kAttaPieceTaken);
  ASSERT_EQ(AddToList(oid, "owner's"), kAttaListDone);
  // Stores one row of user_atta_share (owner, friend and the flag bits); replace into lets a later
  // call change it.
  auto grant = [&](int64_t friend_id, int32_t flag) {
    ASSERT_TRUE(db_.Query("replace into user_atta_share values (" + std::to_string(kOwner) + "," +
                          std::to_string(friend_id) + "," + std::to_string(flag) + ")"));
  };
  int32_t param = -1;
  // Without any grant, the friend's list read comes back empty with param 0, an add gives
  // kAttaListNoRight, and a remove gives 0.
  EXPECT_TRUE(List(kOwner, kFriend, &param).empty());
  EXPECT_EQ(param, 0) << "no grant: refused";
  EXPECT_EQ(AddToList(oid, "x", kOwner, kFriend), kAttaListNoRight);
  EXPECT_EQ(Remove({oid}, kOwner, kFriend), 0);

  grant(0, kShareRead | kShareWrite);  // every friend may read and add
  EXPECT_EQ(List(kOwner, kFriend, &param).size(), 1u);
  EXPECT_EQ(param, 1);
  EXPECT_EQ(AddToList(oid, "friend's name", kOwner, kFriend), kAttaListDone);
  EXPECT_EQ(Remove({oid}, kOwner, kFriend), 0) << "no delete bit";
  // A friend's own kShareDenied row outweighs the grant made for friend 0.
  grant(kFriend, kShareDenied);  // but not this friend
  EXPECT_TRUE(List(kOwner, kFriend, &param).empty());
  EXPECT_EQ(param, 0);
  // With read and delete but not write, the remove succeeds and drops both the list row and the
  // reference.
  grant(kFriend, kShareRead | kShareDelete);
  EXPECT_EQ(Remove({oid}, kOwner, kFriend), 1);
  EXPECT_EQ(Number("select count(*) from user_atta"), 0);
  EXPECT_EQ(Column(oid, "ref"), 0);
}

// 365 answers in steps: the right first (-4), then the file (-3 when it is
// absent or not complete, whatever the right), and writes only on 0.
TEST_F(AttachmentTest, AListChangeChecksTheRightThenTheFileThenWrites) {
  const std::vector<uint8_t> done = Content(500, 19), partial = Content(900, 20);
  const int64_t done_oid = ContentId63(done.data(), done.size()),
                partial_oid = ContentId63(partial.data(), partial.size()), absent_oid = 4242;
  ASSERT_EQ(Upload(done, 500), kAttaPieceTaken);
  ASSERT_EQ(Piece(partial, 0, 300).result, kAttaPieceTaken);
  // A second friend, granted read and write by kOwner.
  constexpr int64_t kWriter = kFriend + 1;
  ASSERT_TRUE(db_.Query("replace into user_atta_share values (" + std::to_string(kOwner) + "," +
                        std::to_string(kWriter) + "," + std::to_string(kShareRead | kShareWrite) + ")"));
  // As the cases show, an absent or incomplete file answers kAttaListIncomplete even to a friend
  // without the right. kAttaListNoRight comes only for a complete file, and only kAttaListDone
  // adds a row.
  const struct {
    const char* what;
    int64_t requester;
    int64_t oid;
    int32_t status;
  } cases[] = {
      {"a friend without a right, an incomplete file", kFriend, partial_oid, kAttaListIncomplete},
      {"a friend without a right, an absent file", kFriend, absent_oid, kAttaListIncomplete},
      {"a friend without a right, a complete file", kFriend, done_oid, kAttaListNoRight},
      {"a friend with the right, an incomplete file", kWriter, partial_oid, kAttaListIncomplete},
      {"the owner, an absent file", kOwner, absent_oid, kAttaListIncomplete},
      {"a friend with the right, a complete file", kWriter, done_oid, kAttaListDone},
  };
  for (const auto& c : cases) {
    // The count is taken before each case, so exactly one new row appears per kAttaListDone and
    // none otherwise.
    const int64_t listed = Number("select count(*) from user_atta");
    EXPECT_EQ(AddToList(c.oid, "entry", kOwner, c.requester), c.status) << c.what;
    EXPECT_EQ(Number("select count(*) from user_atta"), listed + (c.status == kAttaListDone ? 1 : 0))
        << c.what;
  }
  EXPECT_EQ(Column(done_oid, "ref"), 1);
  EXPECT_EQ(Column(partial_oid, "ref"), 0);
  ExpectTotalsMatchList();
}

// Files nobody has referenced for 15 days go at the next upload of anybody,
// with their spool files; referenced or younger ones stay.
TEST_F(AttachmentTest, UnreferencedFilesGoFifteenDaysLater) {
  const std::vector<uint8_t> old_done = Content(500, 11), old_partial = Content(900, 12),
                             old_listed = Content(400, 13), young = Content(300, 14), next = Content(200, 15);
  auto id = [](const std::vector<uint8_t>& f) { return ContentId63(f.data(), f.size()); };
  ASSERT_EQ(Upload(old_done, 500), kAttaPieceTaken);
  ASSERT_EQ(Piece(old_partial, 0, 300).result, kAttaPieceTaken);
  ASSERT_EQ(Upload(old_listed, 400), kAttaPieceTaken);
  ASSERT_EQ(AddToList(id(old_listed), "kept"), kAttaListDone);
  ASSERT_EQ(Upload(young, 300), kAttaPieceTaken);
  // Moves lasttime back from kNow by the given number of seconds.
  auto age = [&](int64_t oid, uint32_t seconds) {
    ASSERT_TRUE(db_.Query("update obj_atta set lasttime=" + std::to_string(kNow - seconds) +
                          " where oid=" + std::to_string(oid)));
  };
  // The three old files are one second past kAttaUnreferencedSeconds; young is one second short of
  // it.
  age(id(old_done), kAttaUnreferencedSeconds + 1);
  age(id(old_partial), kAttaUnreferencedSeconds + 1);
  age(id(old_listed), kAttaUnreferencedSeconds + 1);
  age(id(young), kAttaUnreferencedSeconds - 1);
  ASSERT_TRUE(SpoolHas(id(old_partial)));

  // The cleanup runs with an upload by kFriend, who owns none of these files.
  ASSERT_EQ(Piece(next, 0, 200, 0, kFriend).result, kAttaPieceTaken) << "anybody's upload cleans up";
  EXPECT_FALSE(RowExists(id(old_done)));
  EXPECT_FALSE(RowExists(id(old_partial)));
  EXPECT_FALSE(SpoolHas(id(old_partial)));
  EXPECT_TRUE(RowExists(id(old_listed))) << "still referenced";
  EXPECT_TRUE(RowExists(id(young)));
  EXPECT_EQ(Get(id(old_done), 0, 100).status, kAttaNothing);
}

// The cleanup's selection failing refuses the piece with -1.
TEST_F(AttachmentTest, AFailingCleanupRefusesThePiece) {
  // BreakTable on obj_atta is enough to make the cleanup's selection fail before any piece is
  // written.
  BreakTable("obj_atta", "oid bigint");
  const std::vector<uint8_t> file = Content(100, 16);
  EXPECT_EQ(Piece(file, 0, 100).result, kAttaCleanupFailed);
}

// The spool folder is the service's own: created private, made private
// when found open, never a link; its default lies in the state folder.
TEST(AttachmentSpoolFolder, IsPrivateAndNeverALink) {
  // Every folder in this test lies under its own mkdtemp folder, which is removed at the end.
  char pattern[] = "/tmp/kmap-spool-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string base = pattern;
  struct stat st;

  // The parent state folder does not exist yet; Prepare creates the path, and the folder ends with
  // mode 0700.
  AttachmentSpool fresh(base + "/state/atta_tmp");
  ASSERT_TRUE(fresh.Prepare());
  ASSERT_EQ(stat((base + "/state/atta_tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Piece files get mode 0600. With the last argument false and no file for 43 yet, a write at
  // offset 3 fails.
  ASSERT_TRUE(fresh.WritePiece(42, 0, reinterpret_cast<const uint8_t*>("abc"), 3, true));
  ASSERT_EQ(stat((base + "/state/atta_tmp/42").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fresh.WritePiece(43, 3, reinterpret_cast<const uint8_t*>("abc"), 3, false))
      << "a later piece needs the file of the first";
  // Claim records the uploader in a 42.owner file beside the pieces, also 0600; Owner reads it
  // back.
  ASSERT_TRUE(fresh.Claim(42, 1002));
  ASSERT_EQ(stat((base + "/state/atta_tmp/42.owner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fresh.Owner(42), std::optional<int64_t>(1002));
  fresh.Remove(42);
  EXPECT_FALSE(fresh.Owner(42)) << "the owner record goes with the pieces";
  EXPECT_FALSE(std::filesystem::exists(base + "/state/atta_tmp/42"));

  // chmod follows mkdir because the umask may clear bits of mkdir's mode; Prepare then tightens
  // the open folder to 0700.
  ASSERT_EQ(mkdir((base + "/open").c_str(), 0777), 0);
  ASSERT_EQ(chmod((base + "/open").c_str(), 0777), 0);
  AttachmentSpool opened(base + "/open");
  ASSERT_TRUE(opened.Prepare());
  ASSERT_EQ(stat((base + "/open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Prepare refuses a folder reached through a symlink, and WritePiece refuses to write there.
  ASSERT_EQ(symlink((base + "/open").c_str(), (base + "/link").c_str()), 0);
  AttachmentSpool linked(base + "/link");
  EXPECT_FALSE(linked.Prepare());
  EXPECT_FALSE(linked.WritePiece(42, 0, reinterpret_cast<const uint8_t*>("abc"), 3, true));
  // A link planted as a piece's file is not followed.
  ASSERT_EQ(symlink((base + "/outside").c_str(), (base + "/open/44").c_str()), 0);
  EXPECT_FALSE(opened.WritePiece(44, 0, reinterpret_cast<const uint8_t*>("abc"), 3, true));
  ASSERT_EQ(symlink((base + "/outside").c_str(), (base + "/open/44.owner").c_str()), 0);
  EXPECT_FALSE(opened.Claim(44, 1002));
  // The link target was never created, so neither the piece write nor the owner write went through
  // a link.
  EXPECT_FALSE(std::filesystem::exists(base + "/outside"));

  // A relative path is refused.
  EXPECT_FALSE(AttachmentSpool("relative/atta").Prepare());
  std::filesystem::remove_all(base);
}

TEST(AttachmentSpoolFolder, ComesFromTheSettingOrTheStateFolder) {
  char pattern[] = "/tmp/kmap-spool-settings-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/settings.json";
  // No AttaTmpPath is set at first.
  SettingsStore store(path);
  const std::string state = ServiceStateDirectory();
  ASSERT_FALSE(state.empty());
  // Without AttaTmpPath, the folder is atta_tmp under the service state folder.
  EXPECT_EQ(LoadAttachmentFolder(store), state + "/atta_tmp");
  // rfind from position 0 finds /tmp only as a prefix.
  EXPECT_EQ(state.rfind("/tmp", 0), std::string::npos) << "never under the shared temporary folder";
  // Once written, the setting replaces the default.
  ASSERT_TRUE(store.WriteString("AttaTmpPath", "/srv/kmap/uploads"));
  EXPECT_EQ(LoadAttachmentFolder(store), "/srv/kmap/uploads");
  std::filesystem::remove_all(pattern);
}

}  // namespace
