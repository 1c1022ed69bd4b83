/*
 * Implements the scripted relay's message handling. Each incoming message is matched, under one
 * mutex, first against the service requests and then against each session's channels. An asking
 * connection is issued an ID, a password and two channel tokens, and a giving connection that
 * names that ID and password is attached to it. After the giver's CONNECTED message the relay
 * tells the asker, and from then on tagged binary data is forwarded between the pair.
 */
#include "tunnel/testing/mini_relay.h"

#include <random>

namespace kv::tunnel::testing {

namespace {
std::string random_token(std::mt19937& rng, const char* prefix) {
  static const char letters[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out = prefix;
  // Twelve characters from the alphabet; sizeof minus one leaves out the terminating NUL.
  for (int i = 0; i < 12; ++i) out += letters[rng() % (sizeof letters - 1)];
  return out;
}
}  // namespace

MiniRelay::MiniRelay(std::string cert_file, std::string key_file)
    : tls_(!cert_file.empty()), server_(std::move(cert_file), std::move(key_file)) {
  server_.set_handler([this](const auto& from, const auto& m) { handle(from, m); });
}

MiniRelay::~MiniRelay() {
  // The connections must go while the server's context still exists.
  server_.stop();
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

std::string MiniRelay::url(const std::string& host) const {
  return std::string(tls_ ? "wss" : "ws") + "://" + host + ":" + std::to_string(port()) + "/";
}

void MiniRelay::handle(const std::shared_ptr<WsTestServer::Connection>& from, const ReceivedMessage& m) {
  std::lock_guard lock(mutex_);
  const std::string& p = m.payload;
  if (m.text && p == "SERVICE - ASK HELP") {
    if (!answer) return;
    static thread_local std::mt19937 rng{std::random_device{}()};
    Pairing s;
    // IDs grow by 7919 per session: the first is 100007919 and the second is 100015838.
    s.id = std::to_string(100000000 + ++counter_ * 7919);
    s.pwd = random_token(rng, "pw");
    s.ask_channel = random_token(rng, "ca");
    s.give_channel = random_token(rng, "cg");
    s.ask = from;
    last_id_ = s.id;
    from->send("SERVICE - OK ASK " + s.id + " " + s.pwd + " unused " + s.ask_channel, true);
    sessions_[s.id] = std::move(s);
    return;
  }
  const std::string give_help = "SERVICE - GIVE HELP: ";
  if (m.text && p.rfind(give_help, 0) == 0) {
    if (!answer) return;
    std::string rest = p.substr(give_help.size());
    auto dash = rest.find('-');
    // The text after the prefix is split at the first dash into ID and password. The request is
    // refused when there is no dash, the ID is unknown, the password is wrong or the session
    // already has a giver.
    auto it = sessions_.find(rest.substr(0, dash));
    if (dash == std::string::npos || it == sessions_.end() || it->second.pwd != rest.substr(dash + 1) ||
        it->second.give) {
      from->send("SERVICE - SESSION NOT FOUND", true);
      return;
    }
    it->second.give = from;
    from->send("SERVICE - OK GIVE unused " + it->second.give_channel, true);
    return;
  }
  // Messages that match none of these cases are dropped without a reply.
  for (auto& [id, s] : sessions_) {
    if (m.text && s.give == from && p == "SERVICE - CONNECTED " + s.give_channel) {
      s.ask->send("SERVICE - CONNECTED", true);
      s.ask->send("SERVICE - OK FORWARDING", true);
      return;
    }
    // Data from the asker is forwarded only once a giver is attached.
    if (!m.text && s.ask == from && p.rfind(s.ask_channel, 0) == 0 && s.give) {
      s.give->send(p.substr(s.ask_channel.size()), false);
      return;
    }
    if (!m.text && s.give == from && p.rfind(s.give_channel, 0) == 0) {
      s.ask->send(p.substr(s.give_channel.size()), false);
      return;
    }
  }
}

void MiniRelay::send_to_ask(const std::string& text) {
  std::lock_guard lock(mutex_);
  // at() throws std::out_of_range when no session has been issued yet.
  sessions_.at(last_id_).ask->send(text, true);
}

void MiniRelay::send_to_give(const std::string& text) {
  std::lock_guard lock(mutex_);
  sessions_.at(last_id_).give->send(text, true);
}

std::vector<std::string> MiniRelay::secrets() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& [id, s] : sessions_) {
    out.push_back(s.pwd);
    out.push_back(s.ask_channel);
    out.push_back(s.give_channel);
  }
  return out;
}

}  // namespace kv::tunnel::testing
