// The administration page's records: the wire records of the
// administrators' commands in and out of the JSON the page reads and sends.
// Pure functions, no I/O.
//
// Passwords never leave the console: a user record's passwd field is not
// part of any JSON made here, and a user write keeps the stored password
// when the page sends none.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/settings_codec.h"
#include "protocol/admin_records.h"
#include "protocol/message_records.h"
#include "protocol/position_records.h"
#include "protocol/user_records.h"

// Records of a reply body of `Record`s, whole ones only.
template <typename Record>
std::vector<Record> RecordsOf(std::span<const uint8_t> body, size_t skip = 0) {
  std::vector<Record> records;
  for (size_t at = skip; at + sizeof(Record) <= body.size(); at += sizeof(Record)) {
    Record record;
    std::memcpy(&record, body.data() + at, sizeof record);
    records.push_back(record);
  }
  return records;
}

nlohmann::json UserJson(const tagUserRecord& user);
nlohmann::json GroupJson(const tagGroupRecord& group);
nlohmann::json OnlineUserJson(const tagOnlineUser& entry);
nlohmann::json PointJson(const tagPositionPoint& point);
nlohmann::json StaSettingsJson(const tagStaSettings& settings);
// The settings the page may change, over `base` (the record as read).
tagStaSettings StaSettingsOf(const nlohmann::json& form, tagStaSettings base);
// The text of a message record (24), with its sender and time.
std::optional<nlohmann::json> ServerMessageJson(std::span<const uint8_t> body);

// A user write (131) from the page's form. The password is the form's when
// it has one, else `stored_password` (the account's, for a change that
// keeps it). Devices are machine codes in their 19-character text form.
struct UserForm {
  int64_t id = 0;
  int32_t group = 0;
  std::string name;
  std::string password;  // empty: keep the stored one
  std::vector<std::string> devices;
};
UserForm UserFormOf(const nlohmann::json& form);
// Why the form cannot be sent, as a text key; empty when it can.
std::string UserFormRefusal(const UserForm& form, bool new_account);
// The 131 body, or nullopt when a device is not a machine code.
std::optional<std::vector<uint8_t>> UserWriteBody(const UserForm& form, const std::string& stored_password,
                                                  const SettingsTextCodec& codec);
// The machine codes of a 138 reply in text form.
std::vector<std::string> DeviceTexts(std::span<const uint8_t> body, const SettingsTextCodec& codec);
