// The console frame target, with and without the debug option: one input is
// a selector byte and a frame. The frame goes through the hub's own decoder
// and dispatcher (Hub::handle_frame) into the real console action table, on a
// fresh connection that is either not logged in (selector bit 0 clear) or
// bound to a System Owner session (bit 0 set), against the fuzz store.
//
// With the debug option every debug line goes to a scratch file, the frame's
// own reader line is made as the network side makes it, and the lines of each
// input must not show the System Owner session's identifier or the initial
// password unless the input itself carries them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "console/all_actions.h"
#include "fuzz_support.h"
#include "kit/recording_link.h"
#include "server/hub.h"
#include "server/send.h"
#include "server/sessions.h"

namespace vo::fuzz {

class ConsoleFrames {
 public:
  explicit ConsoleFrames(bool debug) : debug_(debug) {
    FuzzStore& s = fuzz_store();
    admin_password_ = s.admin_password;
    InstallSessions();
    RegisterAllConsoleActions(tenant_operations());
    if (debug_) {
      debug_file_ = std::tmpfile();
      if (!debug_file_) std::abort();
      log::SetDebugOutput(debug_file_);
    }
    log::debug = debug_;
  }

  void Run(const uint8_t* data, size_t size) {
    if (size == 0) return;
    bool as_owner = data[0] & 1;
    std::string frame(text_of(data + 1, size - 1));
    auto client = std::make_shared<Client>(Util::CreateUUID(), "192.0.2.1", std::make_shared<testing::RecordingLink>());
    if (as_owner) {
      std::unique_lock lock(client->mutex);
      client->session_id = owner_session();
    }
    if (debug_) {
      std::rewind(debug_file_);
      log::Debug("ws.reader(%s)", masked_frame_text(frame));
    }
    hub().handle_frame(client, frame);
    if (debug_) check_debug_lines(frame);
  }

 private:
  // A System Owner session without a stored user, made again when an input
  // logged it out.
  std::string owner_session() {
    if (!owner_session_.empty() && GetSession(owner_session_)) return owner_session_;
    db->begin([&](Tx& tx) {
      Session s;
      s.id = make_session_id(tx);
      s.created = s.accessed = session_now();
      s.role = 1;
      s.username = s.displayname = "fuzz";
      put_session(tx, s);
      owner_session_ = s.id;
    });
    return owner_session_;
  }

  void check_debug_lines(const std::string& frame) {
    std::fflush(debug_file_);
    long end = std::ftell(debug_file_);
    std::string lines(end > 0 ? static_cast<size_t>(end) : 0, '\0');
    std::rewind(debug_file_);
    if (!lines.empty() && std::fread(lines.data(), 1, lines.size(), debug_file_) != lines.size()) std::abort();
    std::rewind(debug_file_);
    for (const std::string& secret : {owner_session_, admin_password_}) {
      if (secret.empty() || frame.find(secret) != std::string::npos) continue;
      if (lines.find(secret) != std::string::npos) {
        std::fprintf(stderr, "a secret reached the debug log:\n%s\n", lines.c_str());
        std::abort();
      }
    }
  }

  bool debug_;
  FILE* debug_file_ = nullptr;
  std::string owner_session_;
  std::string admin_password_;
};

}  // namespace vo::fuzz
