// The wire records of position reports and tracking settings: the live
// report a client sends (725), the point of every position reply, the
// tracking settings record of the console (139, 141, 143, 144), and the
// headers of the latest-positions (145) and history (147) queries.
#pragma once
#include <cstddef>
#include <cstdint>

#include "net/packet_header.h"

#pragma pack(push, 1)
// 725 from a client. The last 8 bytes belong to the client.
struct tagPositionReport {
  double lat;
  double lng;
  int32_t alt;
  int32_t diff;
  uint32_t time;
  uint8_t isgcj02;
  uint8_t unused[3];
  uint8_t client[8];
};

// One stored position in a reply.
struct tagPositionPoint {
  double lat;
  double lng;
  int32_t alt;
  int32_t diff;
  uint32_t lltime;
  uint8_t isgcj02;
  uint8_t zero[11];
};

// A user's tracking settings. The statistics fields (newest, oldest, count)
// are filled in replies only; in a write, llsaveday -1 asks to delete every
// stored position of the user.
struct tagStaSettings {
  int32_t id;
  uint8_t llgetday;
  uint8_t llshowflag;
  uint8_t llshownick;
  uint8_t zero1;
  int32_t llshowtrack;
  int32_t llgetinterval;
  int32_t llsaveday;
  uint32_t newest;
  uint32_t oldest;
  uint32_t llline;
  uint32_t llcircle;
  int32_t lllinealpha;
  int32_t count;
  uint8_t zero2[40];
};

// 145 request: the user and how many minutes before the newest position.
struct tagLatestStaRequest {
  int32_t id;
  int32_t minutes;
  uint8_t unused[8];
};

// Heads the points of the 145 reply.
struct tagLatestStaHeader {
  int64_t id;
  int32_t count;
  int32_t zero;
};

// 147 request, echoed whole at the head of its reply. Both bounds are
// exclusive.
struct tagHistoryStaRequest {
  int64_t id;
  uint32_t from;
  uint32_t to;
  uint8_t echoed[16];
};
#pragma pack(pop)

static_assert(sizeof(tagPositionReport) == 40 && offsetof(tagPositionReport, time) == 24 &&
                  offsetof(tagPositionReport, isgcj02) == 28,
              "position report layout");
static_assert(sizeof(tagPositionPoint) == 40 && offsetof(tagPositionPoint, lltime) == 24,
              "position point layout");
static_assert(sizeof(tagStaSettings) == 84 && offsetof(tagStaSettings, llshowtrack) == 8 &&
                  offsetof(tagStaSettings, newest) == 20 && offsetof(tagStaSettings, llline) == 28 &&
                  offsetof(tagStaSettings, count) == 40,
              "tracking settings record layout");
static_assert(sizeof(tagLatestStaRequest) == 16 && sizeof(tagLatestStaHeader) == 16,
              "latest positions layout");
static_assert(sizeof(tagHistoryStaRequest) == 32, "history request layout");

// The console asks for every user's settings with an id of 0 or less.
constexpr int32_t kAllUsers = 0;
// The llsaveday of a settings write that purges the user's positions.
constexpr int32_t kPurgePositions = -1;

// The most points one history reply carries: its body (the echoed request
// and the points) plus the digest must stay within the largest body a
// client accepts.
constexpr size_t kMaxHistoryPoints =
    (size_t(kMaxMsgLen) - size_t(kDigestSize) - sizeof(tagHistoryStaRequest)) / sizeof(tagPositionPoint);
static_assert(kMaxHistoryPoints == 157285, "history replies stop short of the largest body");
