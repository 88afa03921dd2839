// The control panel's HTTP server on the loopback listen address.
#pragma once
#include <memory>
#include <string>

#include "core/error.h"

namespace tl {

class PanelServer;

// Opens the listener on "host:port"; fails when the port is taken (another instance runs).
Result<std::shared_ptr<PanelServer>> openListener(const std::string& addr);
// Serves the panel on the listener; returns only when serving ends.
Error serve(PanelServer& srv);

}  // namespace tl
