// Cluster mode of the server: the link to the cluster's Redis, made at
// start when ClusterNodeId is set, and the console's settings writes shared
// between the nodes.
//
// Shared: the map-service settings (103) and the login map (107), which
// every node must answer alike. Not shared: the database settings (105),
// because each node talks to a database node of its own.
#include <cstring>

#include "config/setting_values.h"
#include "host/server.h"
#include "protocol/command_codes.h"

bool Server::StartCluster(std::string* error) {
  const int32_t node_id = ReadInt(store_, "ClusterNodeId");
  if (node_id <= 0) return true;  // a single server never touches Redis
  const std::string address = ReadText(store_, "RedisAddress");
  std::optional<RedisEndpoint> endpoint = ParseRedisAddress(address);
  if (!endpoint) {
    *error = "RedisAddress '" + address + "' is not host:port";
    return false;
  }
  cluster_ = std::make_unique<ClusterNode>(*endpoint, node_id, ReadInt(store_, "ClusterPresenceTtlSeconds"));
  std::string cause;
  if (!cluster_->Start([this](const ClusterPush& push) { OnClusterPush(push); }, &cause)) {
    cluster_.reset();
    *error = "cannot reach the cluster's Redis at RedisAddress " + address + ": " + cause;
    return false;
  }
  context_.pushes().SetCluster(cluster_.get());
  run_log_.Write("Cluster node %d, Redis %s", node_id, address.c_str());
  return true;
}

void Server::StopClusterPushes() {
  if (cluster_) cluster_->Stop();
}

void Server::EndCluster() {
  context_.pushes().SetCluster(nullptr);
  cluster_.reset();
}

void Server::OnClusterPush(const ClusterPush& push) {
  if (push.kind != PushKind::kSettingsChanged) {
    context_.pushes().Deliver(push);
    return;
  }
  tagServerState block;
  if (push.body.size() < sizeof block) return;
  std::memcpy(&block, push.body.data(), sizeof block);
  const size_t rest = push.body.size() - sizeof block;
  if (push.cmd == CMD_ADMIN_SET_MAP_SETTINGS && rest % sizeof(MapClientEntry) == 0) {
    std::vector<MapClientEntry> machines(rest / sizeof(MapClientEntry));
    if (rest) std::memcpy(machines.data(), push.body.data() + sizeof block, rest);
    run_log_.Write("Cluster: map service settings changed on node %d", push.from_node);
    ApplyMapServiceSettings(block, machines);
  } else if (push.cmd == CMD_ADMIN_SET_LOGIN_MAP && rest == 0) {
    run_log_.Write("Cluster: login map changed on node %d", push.from_node);
    ApplyLoginMap(block);
  }
}

void Server::PublishSettingsWrite(uint16_t cmd, std::vector<uint8_t> record) {
  if (!cluster_) return;
  ClusterPush push;
  push.kind = PushKind::kSettingsChanged;
  push.cmd = cmd;
  push.body = std::move(record);
  if (!cluster_->bus().PublishToAll(std::move(push)))
    run_log_.Write("Cluster: a settings change was not published to Redis");
}
