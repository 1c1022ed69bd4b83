/*
 * Keeps the live relay sessions in a mutex-guarded map by ID and decides helper joins. create
 * fills a session with fresh secrets and a unique ID. join checks, in this order, the caller
 * address's failure window, the ID, the lock, the password and the helper slot, and counts each
 * failure against the address. remove drops the entry. RelaySession tracks its two connections
 * under its own mutex, and after finish has run, attach and other refuse further use.
 */
#include "relay/session_registry.h"

#include "protocol/relay_messages.h"
#include "relay/secrets.h"

namespace kv::relay {

namespace {
// The window runs from an address's first failure and does not slide: with the default limit of
// 10, ten failures block the address until that minute is over.
constexpr auto FAILURE_WINDOW = std::chrono::minutes(1);
// Above this many remembered addresses, expired windows are swept on the next failure.
constexpr std::size_t FAILURE_SWEEP_SIZE = 1024;
}  // namespace

bool RelaySession::attach(Side side, std::weak_ptr<Peer> p) {
  std::lock_guard lock(peers_mutex_);
  if (ended_) return false;
  (side == Side::ask ? ask_ : give_) = std::move(p);
  return true;
}

std::shared_ptr<Peer> RelaySession::other(Side side) const {
  std::lock_guard lock(peers_mutex_);
  if (ended_) return nullptr;
  return (side == Side::ask ? give_ : ask_).lock();
}

// ended_ is set whichever side calls, so both sides may call this. After that, other returns
// nullptr and attach returns false for either side.
std::shared_ptr<Peer> RelaySession::finish(Side side) {
  std::lock_guard lock(peers_mutex_);
  ended_ = true;
  return (side == Side::ask ? give_ : ask_).lock();
}

std::string_view join_answer_text(JoinOutcome outcome) {
  switch (outcome) {
    case JoinOutcome::accepted: return protocol::OK_GIVE;
    case JoinOutcome::full: return protocol::FULL;
    case JoinOutcome::expired: return protocol::SESSION_EXPIRED;
    case JoinOutcome::not_found:
    case JoinOutcome::wrong_password:
    case JoinOutcome::rate_limited: break;
  }
  return protocol::SESSION_NOT_FOUND;
}

std::string_view join_outcome_name(JoinOutcome outcome) {
  switch (outcome) {
    case JoinOutcome::accepted: return "accepted";
    case JoinOutcome::not_found: return "unknown session";
    case JoinOutcome::wrong_password: return "wrong password";
    case JoinOutcome::rate_limited: return "too many failed joins from this address";
    case JoinOutcome::full: return "session already has its helper";
    case JoinOutcome::expired: return "session locked";
  }
  return "?";
}

SessionRegistry::SessionRegistry(Limits limits) : limits_(limits) {}

std::shared_ptr<RelaySession> SessionRegistry::create() {
  auto s = std::make_shared<RelaySession>();
  s->pwd = random_secret(PASSWORD_LENGTH);
  s->token = random_secret(SESSION_TOKEN_LENGTH);
  s->ask_channel = random_secret(CHANNEL_LENGTH);
  s->give_channel = random_secret(CHANNEL_LENGTH);
  // The secrets are drawn outside the lock. Only the ID has to be chosen under it, because
  // uniqueness is checked against the table and the ID is drawn again on a collision.
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= limits_.max_sessions) return nullptr;
  do {
    s->id = random_session_id();
  } while (sessions_.contains(s->id));
  sessions_.emplace(s->id, Entry{s});
  return s;
}

bool SessionRegistry::over_failure_budget(const std::string& address, Clock::time_point now) {
  auto it = failures_.find(address);
  if (it == failures_.end()) return false;
  // An expired window is erased here, so the count_failure that follows starts a fresh one at now.
  if (now - it->second.start >= FAILURE_WINDOW) {
    failures_.erase(it);
    return false;
  }
  return it->second.count >= limits_.max_failures_per_minute;
}

void SessionRegistry::count_failure(const std::string& address, Clock::time_point now) {
  // The sweep only happens at a failure, and only once the table has grown this large.
  if (failures_.size() >= FAILURE_SWEEP_SIZE) {
    std::erase_if(failures_, [&](const auto& kv) { return now - kv.second.start >= FAILURE_WINDOW; });
  }
  auto [it, inserted] = failures_.try_emplace(address, FailureWindow{now, 0});
  ++it->second.count;
}

SessionRegistry::JoinResult SessionRegistry::join(std::string_view id, std::string_view pwd,
                                                  const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Rate-limited refusals are not counted themselves, so the window still ends one minute after
  // its first failure.
  if (over_failure_budget(address, now)) return {JoinOutcome::rate_limited, nullptr};
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    count_failure(address, now);
    return {JoinOutcome::not_found, nullptr};
  }
  Entry& e = it->second;
  if (e.locked) {
    count_failure(address, now);
    return {JoinOutcome::expired, nullptr};
  }
  if (!constant_time_equal(pwd, e.session->pwd)) {
    count_failure(address, now);
    // With the default limit of 5, the fifth wrong password locks the entry. That call still
    // returns wrong_password, and later attempts return expired even with the right password.
    if (++e.wrong_passwords >= limits_.max_wrong_passwords) e.locked = true;
    return {JoinOutcome::wrong_password, nullptr};
  }
  if (e.has_helper) return {JoinOutcome::full, nullptr};
  e.has_helper = true;
  return {JoinOutcome::accepted, e.session};
}

void SessionRegistry::remove(const std::shared_ptr<RelaySession>& session) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session->id);
  // Comparing the pointer leaves alone a newer session that drew the same ID after this one was
  // removed.
  if (it != sessions_.end() && it->second.session == session) sessions_.erase(it);
}

std::size_t SessionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace kv::relay
