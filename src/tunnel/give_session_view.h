#pragma once
// An outgoing session as the viewer sees it: where the viewer's stream comes from (the
// give tunnel then accepts only that connection) and the stop posted when the viewer
// window closes. Holds the supervisor alive until the viewer lets go of it.
#include <memory>
#include <string>

#include "tunnel/processes.h"
#include "viewer/give_session.h"

namespace kv::tunnel {

class GiveSessionView final : public viewer::GiveSession {
 public:
  explicit GiveSessionView(std::shared_ptr<Give> give) : give_(std::move(give)) {}

  void viewer_address(const std::string& ip, int port) override { give_->set_viewer_address({ip, port}); }
  void stop() override { give_->stop(); }

 private:
  std::shared_ptr<Give> give_;
};

}  // namespace kv::tunnel
