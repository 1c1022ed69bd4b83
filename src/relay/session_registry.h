#pragma once
// The live sessions of the relay, by ID, with the rules for joining one: password check,
// the lock after repeated wrong passwords, one helper per session, and the limit on failed
// joins per client address. Pure bookkeeping without sockets, so the rules are tested
// directly. One mutex guards the table; every connection strand calls in.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kv::relay {

class Peer;

enum class Side { ask, give };

// One session: what the relay issued and the two connections it pairs. The issued texts
// never change after creation; `forwarding` is set once by the helper's connection and
// read by both; the endpoints are guarded by their own mutex because either strand may
// look up the other side.
struct RelaySession {
  std::string id;
  std::string pwd;
  std::string token;         // token 6 of the ask answer and token 4 of the give answer
  std::string ask_channel;
  std::string give_channel;
  std::atomic<bool> forwarding{false};

  // Records a side's connection; false once the session has ended, so that a helper
  // admitted just as the ask side left learns at once that there is nobody to talk to.
  bool attach(Side side, std::weak_ptr<Peer> p);
  // The connection of the other side, or nullptr when it is gone or not there yet.
  std::shared_ptr<Peer> other(Side side) const;
  // Marks the session ended from this side's point of view and returns the other side,
  // which must now be told.
  std::shared_ptr<Peer> finish(Side side);

 private:
  mutable std::mutex peers_mutex_;
  bool ended_ = false;
  std::weak_ptr<Peer> ask_;
  std::weak_ptr<Peer> give_;
};

enum class JoinOutcome { accepted, not_found, wrong_password, rate_limited, full, expired };

// The text the helper gets for an outcome.
std::string_view join_answer_text(JoinOutcome outcome);
// A word for the log.
std::string_view join_outcome_name(JoinOutcome outcome);

class SessionRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t max_sessions = 10'000;
    int max_wrong_passwords = 5;
    int max_failures_per_minute = 10;
  };

  struct JoinResult {
    JoinOutcome outcome;
    std::shared_ptr<RelaySession> session;  // set when accepted
  };

  explicit SessionRegistry(Limits limits);

  // A new session with a unique ID and fresh secrets; nullptr when the table is full.
  std::shared_ptr<RelaySession> create();

  // Decides a helper's join. Unknown ID and wrong password look the same to the helper;
  // an address over its failure budget is refused without looking at the session at all.
  JoinResult join(std::string_view id, std::string_view pwd, const std::string& address,
                  Clock::time_point now = Clock::now());

  // Ends a session; a later record that happens to reuse the ID is left alone.
  void remove(const std::shared_ptr<RelaySession>& session);

  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<RelaySession> session;
    int wrong_passwords = 0;
    bool locked = false;
    bool has_helper = false;
  };
  // Failed joins from one address in the minute that started with the first of them.
  struct FailureWindow {
    Clock::time_point start;
    int count = 0;
  };

  void count_failure(const std::string& address, Clock::time_point now);
  bool over_failure_budget(const std::string& address, Clock::time_point now);

  const Limits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> sessions_;
  std::map<std::string, FailureWindow, std::less<>> failures_;
};

}  // namespace kv::relay
