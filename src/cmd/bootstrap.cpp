// The settings bootstrap: the persistent pre-run step of `start` and
// `control`. It rebuilds Globals from the defaults, from the defaults with the
// --addr address, or from the project's settings file.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/log.h"
#include "base/text.h"
#include "cmd/actions.h"
#include "cmd/cli_config.h"
#include "config/config.h"
#include "config/keys.h"
#include "project/project.h"
#include "vornax/http_client.h"

namespace vesk::cmd {
namespace {
// "http://host:port/" names the address "host:port": the scheme is the only
// one spoken, and a second one must not be put before it. Each address of a
// comma-separated list is taken so. An https:// address keeps its scheme: the
// client then speaks TLS.
std::string WithoutScheme(const std::string& addrs) {
  constexpr std::string_view kScheme = "http://";
  std::string out;
  size_t start = 0;
  while (true) {
    size_t comma = addrs.find(',', start);
    std::string addr = addrs.substr(start, comma == std::string::npos ? comma : comma - start);
    if (addr.size() > kScheme.size() &&
        text::EqualFoldASCII(addr.substr(0, kScheme.size()), kScheme)) {
      addr.erase(0, kScheme.size());
      if (!addr.empty() && addr.back() == '/') addr.pop_back();
    }
    out += addr;
    if (comma == std::string::npos) return out;
    out += ',';
    start = comma + 1;
  }
}

std::chrono::milliseconds Millis(double seconds) {
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds, 1e9) * 1000));
}

void ReadSettings() {
  config::SetGlobals(config::DefaultConfig());
  const CLIConfig& cli = CLIGlobals();
  if (cli.StartQuickly) return;

  Result<std::string> path = project::GetConfigPath();
  if (!path && cli.BBOverride.empty()) {
    log::Warn("no configuration found: " + path.error().message());
    log::Warn("using default configuration");
    log::Info("to silence these warnings see `vesk init --help`");
    return;
  }
  if (!cli.BBOverride.empty()) {
    log::Info("using default configuration with blackboard override: " + cli.BBOverride);
    auto c = config::DefaultConfig();
    c->BlackboardHTTPAddress = WithoutScheme(cli.BBOverride);
    config::SetGlobals(std::move(c));
    return;
  }
  project::ReadConfig(*path);
  // A value that does not convert still gives the field's zero value, as every
  // reader of the record expects; say so, since it is almost surely a typo.
  for (const config::InvalidSetting& bad : config::InvalidSettings())
    log::Warnf("setting {} is not {}: {:?}; using the zero value", bad.key, bad.kind, bad.value);
  std::shared_ptr<config::Config> c = config::ConfigFromSettings();
  c->BlackboardHTTPAddress = WithoutScheme(c->BlackboardHTTPAddress);
  // A relative data directory is the project's, wherever in it the command
  // runs: <project>/<dir>, the project being the folder that holds .vesk.
  if (!c->ServerDataDir.empty() && c->ServerDataDir[0] != '/')
    c->ServerDataDir =
        project::CleanPath(project::DirPath(project::DirPath(*path)) + "/" + c->ServerDataDir);
  config::SetGlobals(std::move(c));
}

}  // namespace

void SettingsBootstrap(const Args&) {
  ReadSettings();
  const config::Config& c = config::Globals();
  vornax::SetClientTimeouts({Millis(c.ClientConnectTimeout), Millis(c.ClientReadTimeout)});
  // Tokens may come from the environment also where the settings file is not
  // read (--addr): a script's client, the child server of `start monitor`.
  if (c.ServerToken.empty()) {
    if (const char* env = std::getenv("VESK_SERVER_TOKEN")) config::GlobalsPtr()->ServerToken = env;
  }
  std::string token = c.BlackboardToken;
  if (token.empty()) {
    if (const char* env = std::getenv("VESK_BLACKBOARD_TOKEN")) token = env;
  }
  vornax::SetClientSecurity({std::move(token), c.ClientCAFile});
}

}  // namespace vesk::cmd
